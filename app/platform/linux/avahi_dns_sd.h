#pragma once

#include "platform/dns_sd.h"
#include "platform/linux/avahi_qt_poll.h"

#include <QTimer>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <map>
#include <tuple>

// DNS-SD through the system's avahi-daemon, driven from the Qt event loop.
//
// What callers asked for (advertisements, browses) is kept apart from the daemon's objects that carry it
// out, so that when the daemon (or the system bus) goes away everything is set up again once it is back.
// While it is away, browses report every instance lost and nothing else.
class AvahiDnsSd : public DnsSd {
    Q_OBJECT
public:
    explicit AvahiDnsSd(QObject *parent = nullptr);
    ~AvahiDnsSd() override;

    QCoro::Task<Id> registerService(DnsSdRegistration registration) override;
    QCoro::Task<void> unregisterService(Id registration) override;
    QCoro::Task<Id> startBrowse(QString type) override;
    QCoro::Task<void> stopBrowse(Id browse) override;
    void resolve(Id browse, const DnsSdService &service) override;
    std::optional<DnsSdOutage> outage() const override { return currentOutage; }

private:
    struct Registration {
        AvahiDnsSd *owner = nullptr;
        DnsSdRegistration request;
        QByteArray name; // the instance name in use: shortened, or renamed after collisions
        AvahiEntryGroup *group = nullptr;
    };
    // One place (interface and protocol) where an instance was seen.
    struct Sighting {
        int interfaceIndex = -1;
        int protocol = -1;
        AvahiServiceResolver *resolver = nullptr;
    };
    struct Instance {
        QByteArray name, type, domain; // as the daemon spelled them
        QList<Sighting> sightings;
        DnsSdService last; // as last resolved; only names until then
    };
    using InstanceKey = std::tuple<QString, QString, QString>;
    struct Browse {
        AvahiDnsSd *owner = nullptr;
        Id id = 0;
        QByteArray type;
        AvahiServiceBrowser *browser = nullptr;
        bool failed = false; // the browser reported failure; replaced once the daemon runs again
        std::map<InstanceKey, Instance> instances;
    };

    static void onClientState(AvahiClient *client, AvahiClientState state, void *userdata);
    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    static void onBrowse(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                         AvahiLookupResultFlags flags, void *userdata);
    static void onResolve(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                          const char *hostName, const AvahiAddress *address, uint16_t port,
                          AvahiStringList *txt, AvahiLookupResultFlags flags, void *userdata);

    void connectToDaemon();
    void clientStateChanged(AvahiClient *client, AvahiClientState state);
    void groupStateChanged(Registration &registration, AvahiEntryGroup *group, AvahiEntryGroupState state);
    void browseEvent(Browse &browse, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char *name, const char *type, const char *domain);
    void resolveEvent(Browse &browse, AvahiServiceResolver *resolver, AvahiResolverEvent event,
                      const AvahiAddress *address, uint16_t port, AvahiStringList *txt);

    bool canPublish() const;
    bool canBrowse() const;
    void publish(Registration &registration);
    void startBrowser(Browse &browse);
    void startBrowsers();
    void renameAfterCollision(Registration &registration);
    void loseAll(Browse &browse);
    void forgetDaemonObjects();
    void post(Id browse, void (DnsSd::*signal)(DnsSd::Id, const DnsSdService &), DnsSdService service);
    void reportUnavailable(DnsSdOutage outage);
    void reportAvailable();
    QString lastError() const;

    AvahiQtPoll poll;
    AvahiClient *client = nullptr;
    QTimer reconnect;
    std::optional<DnsSdOutage> currentOutage;
    Id nextId = 1;
    std::map<Id, std::unique_ptr<Registration>> registrations;
    std::map<Id, std::unique_ptr<Browse>> browses;
};
