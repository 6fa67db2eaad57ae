#pragma once

#include <QObject>
#include <avahi-common/watch.h>

// Avahi's main-loop abstraction on the Qt event loop: file descriptors are watched by socket notifiers
// and timeouts run on timers, so every Avahi callback runs on the thread that owns this object.
//
// Watches and timeouts still open when this object goes away are closed with it; their owner (the Avahi
// client) must be freed first.
class AvahiQtPoll : public QObject {
    Q_OBJECT
public:
    explicit AvahiQtPoll(QObject *parent = nullptr);
    ~AvahiQtPoll() override;

    const AvahiPoll *api() const { return &poll; }

private:
    AvahiPoll poll;
};
