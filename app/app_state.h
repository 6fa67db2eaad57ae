#pragma once

#include "services/settings_service.h"

#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// The hub that owns every service for the life of the process and holds what the screens show.
// `changed` is the notification every screen rebuilds from.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created at start-up")
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString pin READ pin NOTIFY changed)
public:
    explicit AppState(std::unique_ptr<SettingsService> settings, QObject *parent = nullptr);
    ~AppState() override;

    SettingsService *settings() const { return settingsService.get(); }

    QCoro::Task<void> init();
    void dispose();

    QString deviceName() const { return settingsService->deviceName(); }
    QString pin() const { return settingsService->pin(); }

signals:
    void changed();

private:
    std::unique_ptr<SettingsService> settingsService;
};
