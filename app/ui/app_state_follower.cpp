#include "app_state_follower.h"

AppStateFollower::AppStateFollower(QObject *owner, StateAreas shown, std::function<void()> react)
    : model(owner), areas(shown), onChanged(std::move(react)) {}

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
        connection = QObject::connect(state, &AppState::areasChanged, model, [this](StateAreas changed) {
            if (changed & areas)
                onChanged();
        });
    return true;
}
