#pragma once

#include "app_state.h"

#include <QMetaObject>
#include <QPointer>
#include <functional>

// The application state a view model shows, followed: each change of the areas the model shows calls the
// model back, once however many of them changed. Following another one lets go of the previous one; a state
// that was destroyed reads as none. Reads as the state itself (`state->...`, `if (state)`), so a model keeps
// it where it kept the pointer.
class AppStateFollower {
public:
    // `onChanged` runs while `model` lives.
    AppStateFollower(QObject *model, StateAreas areas, std::function<void()> onChanged);
    ~AppStateFollower();
    AppStateFollower(const AppStateFollower &) = delete;
    AppStateFollower &operator=(const AppStateFollower &) = delete;

    // False when `next` is the state followed already: nothing changed.
    bool follow(AppState *next);

    AppState *get() const { return state; }
    operator AppState *() const { return state; }
    AppState *operator->() const { return state; }

private:
    QObject *model;
    StateAreas areas;
    std::function<void()> onChanged;
    QPointer<AppState> state;
    QMetaObject::Connection connection;
};
