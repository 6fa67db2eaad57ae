#pragma once

#include <QObject>
#include <QPointer>

// "Go on only if the object is still there." A coroutine of an object resumes after each co_await
// whether or not the object still exists (a window closed, a service disposed while a reply was on its
// way), and a signal's receiver may destroy the object that emitted it. Made at the start, before
// anything that may destroy the object runs, it reads false once the object is gone, so the code after
// the suspension touches nothing of it:
//
//     const Alive self(this);
//     co_await scan(folder);
//     if (!self)
//         co_return;
template <typename T> class Alive {
    static_assert(std::is_base_of_v<QObject, T>, "only a QObject tells when it is destroyed");

public:
    explicit Alive(T *object) : watched(object) {}

    explicit operator bool() const { return !watched.isNull(); }
    // The object, or null once it is gone.
    T *get() const { return watched.data(); }
    T *operator->() const { return watched.data(); }

private:
    QPointer<T> watched;
};
template <typename T> Alive(T *) -> Alive<T>;
