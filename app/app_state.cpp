#include "app_state.h"

AppState::AppState(std::unique_ptr<SettingsService> settings, QObject *parent)
    : QObject(parent), settingsService(std::move(settings)) {}

AppState::~AppState() { dispose(); }

QCoro::Task<void> AppState::init() {
    emit changed();
    co_return;
}

void AppState::dispose() {}
