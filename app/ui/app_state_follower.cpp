/*
 * Keeps a single change subscription on whichever AppState is followed and moves it when that
 * state is replaced.
 */
#include "app_state_follower.h"

AppStateFollower::AppStateFollower(QObject *owner, std::function<void()> react)
    : model(owner), onChanged(std::move(react)) {}

// The connected lambda captures this, so the connection must end here.
AppStateFollower::~AppStateFollower() {
    QObject::disconnect(connection);
}

bool AppStateFollower::follow(AppState *next) {
    if (next == state)
        return false;
    QObject::disconnect(connection);
    state = next;
    if (state)
        connection = QObject::connect(state, &AppState::changed, model, [this] { onChanged(); });
    return true;
}
