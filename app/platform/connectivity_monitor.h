#pragma once

#include <QObject>
#include <memory>

// Tells when the machine's network links or addresses change: one `changed` per change the system reports,
// on the event loop of the thread that created the monitor. Bursts are not merged here.
class ConnectivityMonitor : public QObject {
    Q_OBJECT
public:
    // The implementation of the platform this program was built for. When the system offers no
    // notifications the monitor stays silent.
    static std::unique_ptr<ConnectivityMonitor> create();

    ~ConnectivityMonitor() override = default;

signals:
    void changed();

protected:
    explicit ConnectivityMonitor(QObject *parent = nullptr) : QObject(parent) {}
};
