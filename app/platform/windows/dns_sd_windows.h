#pragma once

#include "platform/dns_sd.h"

#include <QHash>
#include <map>
#include <memory>

// DNS-SD through the Windows DNS service (DnsServiceRegister, DnsServiceBrowse, DnsServiceResolve).
//
// Windows calls back on its own thread pool; the callbacks only copy what they were given and post it to
// the event loop of this object's thread, where all state lives.
class WindowsDnsSd : public DnsSd {
    Q_OBJECT
public:
    explicit WindowsDnsSd(QObject *parent = nullptr);
    ~WindowsDnsSd() override;

    QCoro::Task<Id> registerService(DnsSdRegistration registration) override;
    QCoro::Task<void> unregisterService(Id registration) override;
    QCoro::Task<Id> startBrowse(QString type) override;
    QCoro::Task<void> stopBrowse(Id browse) override;
    void resolve(Id browse, const DnsSdService &service) override;

    // Shared with the requests in flight, which outlive neither it nor this object's event loop.
    struct Link;

private:
    struct Registration;
    struct Browse;

    void browseRecord(Id browse, const QString &fullName, bool removed);
    void resolved(Id browse, const QString &fullName, DnsSdService service);

    std::shared_ptr<Link> link;
    Id nextId = 1;
    std::map<Id, std::unique_ptr<Registration>> registrations;
    std::map<Id, std::unique_ptr<Browse>> browses;

    friend struct WindowsDnsSdCallbacks;
};
