/*
 * Fills in the table of function pointers through which Avahi asks for descriptor watches and
 * timeouts, and backs each one with Qt objects. A watch holds two socket notifiers and a timeout
 * holds one timer, all children of the AvahiQtPoll that the table's userdata points to. Their
 * signals lead to the stored Avahi callbacks, which may free the very watch or timeout that fired.
 * The structs are therefore deleted at once, while their Qt objects live on until the event loop
 * deletes them.
 */
#include "avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimer>
#include <sys/time.h>

// Avahi declares these two types opaque and leaves their contents to the poll implementation.
struct AvahiWatch {
    AvahiQtPoll *owner = nullptr;
    int fd = -1;
    int wanted = 0;
    int happened = 0; // valid only while the callback runs
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *readable = nullptr;
    QSocketNotifier *writable = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    QTimer *timer = nullptr;
};

namespace {

// Notifiers and timers may be freed from inside their own signal, so they are disabled at once and
// deleted once control is back in the event loop.
void retire(QObject *object) {
    if (!object)
        return;
    // Cuts the lambda that captured the watch or timeout, since the caller deletes that struct as
    // soon as this returns.
    object->disconnect();
    if (auto *notifier = qobject_cast<QSocketNotifier *>(object))
        notifier->setEnabled(false);
    if (auto *timer = qobject_cast<QTimer *>(object))
        timer->stop();
    object->deleteLater();
}

void dispatch(AvahiWatch *w, int event) {
    // Set before the call so that watchGetEvents, asked from inside the callback, gives the same
    // event.
    w->happened = event;
    // The callback may free w; nothing may touch it afterwards.
    const AvahiWatchCallback callback = w->callback;
    callback(w, w->fd, AvahiWatchEvent(event), w->userdata);
}

void applyEvents(AvahiWatch *w) {
    // Interest in hang-up or error alone also turns on the read notifier; the callback then
    // receives AVAHI_WATCH_IN.
    w->readable->setEnabled(w->wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR));
    w->writable->setEnabled(w->wanted & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void *userdata) {
    auto *owner = static_cast<AvahiQtPoll *>(api->userdata);
    auto *w = new AvahiWatch;
    w->owner = owner;
    w->fd = fd;
    w->wanted = event;
    w->callback = callback;
    w->userdata = userdata;
    w->readable = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    w->writable = new QSocketNotifier(fd, QSocketNotifier::Write, owner);
    QObject::connect(w->readable, &QSocketNotifier::activated, w->readable,
                     [w] { dispatch(w, AVAHI_WATCH_IN); });
    QObject::connect(w->writable, &QSocketNotifier::activated, w->writable,
                     [w] { dispatch(w, AVAHI_WATCH_OUT); });
    // New notifiers start out enabled, so the unwanted ones must be switched off here. An idle
    // socket is usually writable and would otherwise wake the loop over and over.
    applyEvents(w);
    return w;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event) {
    w->wanted = event;
    applyEvents(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) {
    return AvahiWatchEvent(w->happened);
}

void watchFree(AvahiWatch *w) {
    retire(w->readable);
    retire(w->writable);
    delete w;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv) {
    // A null time disarms the timeout but keeps it usable: a later update with a time starts the
    // same timer again.
    if (!tv) {
        t->timer->stop();
        return;
    }
    // Avahi's deadlines are absolute wall-clock times.
    struct timeval now;
    gettimeofday(&now, nullptr);
    const qint64 micros = (qint64(tv->tv_sec) - now.tv_sec) * 1000000 + (qint64(tv->tv_usec) - now.tv_usec);
    // Rounded up so the timer isn't set short of the deadline. With a deadline of 10 s + 200 µs
    // and a clock at 9 s + 999900 µs, micros is 1000000 - 999700 = 300, which becomes 1 ms rather
    // than 0. A deadline already past fires on the next turn of the loop.
    const qint64 millis = micros <= 0 ? 0 : (micros + 999) / 1000;
    t->timer->start(int(qMin<qint64>(millis, std::numeric_limits<int>::max())));
}

AvahiTimeout *timeoutNew(const AvahiPoll *api, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata) {
    auto *owner = static_cast<AvahiQtPoll *>(api->userdata);
    auto *t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer(owner);
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] {
        // The callback may free t.
        const AvahiTimeoutCallback cb = t->callback;
        cb(t, t->userdata);
    });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t) {
    retire(t->timer);
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll(QObject *parent) : QObject(parent) {
    poll.userdata = this;
    poll.watch_new = watchNew;
    poll.watch_update = watchUpdate;
    poll.watch_get_events = watchGetEvents;
    poll.watch_free = watchFree;
    poll.timeout_new = timeoutNew;
    poll.timeout_update = timeoutUpdate;
    poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;
