#pragma once

#include "app_state.h"
#include "running_host.h"
#include "settings/settings_service.h"

#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// The host role without a window: the application state of the desktop program, started with sharing on,
// that tells the person what happens one line at a time. SIGTERM and SIGINT stop it in order (server
// closed, advert withdrawn, records written); SIGHUP rereads the settings, which the commands of this
// program send after they changed them.
class HeadlessHost : public QObject {
    Q_OBJECT
public:
    struct Options {
        SettingsService::Options settings;
        bool showPin = false;
    };

    explicit HeadlessHost(Options options, QObject *parent = nullptr);
    ~HeadlessHost() override;

    // Starts hosting and returns; the process ends (QCoreApplication::exit) with 0 once stopped by a
    // signal, or 1 when the host could not start.
    QCoro::Task<void> start();

private:
    QCoro::Task<void> open();
    QCoro::Task<void> close();
    void onSignal();
    QCoro::Task<void> work();
    void wire();
    void tellRelay();
    void tellSharing();
    void tellNotices();
    void fail(const QString &reason);

    Options options;
    RunningHost running;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    bool working = false;
    bool stopWanted = false;
    bool rereadWanted = false;
    QString relayShown;
    // The shared folders last told: the line comes again when they change, not at each changed file.
    std::optional<QList<MonitoredFolder>> foldersShown;
};
