#pragma once

#include "app_state.h"

#include <QObject>
#include <QtQml/qqml.h>

// AppState lives in the core, which knows nothing of QML; the screens see it under its own name through
// this registration.
struct AppStateRegistration {
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_UNCREATABLE("Created at start-up")
};
