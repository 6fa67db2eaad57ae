#pragma once

#include "platform/dns_sd.h"
#include "utils/errors.h"

#include <QStringList>
#include <map>

// A DNS-SD layer that records what it was asked and lets the test report services.
class FakeDnsSd : public DnsSd {
    Q_OBJECT
public:
    QStringList calls;
    std::map<Id, DnsSdRegistration> registered;
    Id browse = 0;
    bool refusing = false; // every advertisement and browse fails, as with the platform's service stopped

    QCoro::Task<Id> registerService(DnsSdRegistration registration) override {
        if (refusing)
            throw NetworkError(9002, QStringLiteral("Could not advertise ") + registration.name);
        const Id id = nextId++;
        calls << QStringLiteral("register ") + registration.name;
        registered.emplace(id, std::move(registration));
        co_return id;
    }
    QCoro::Task<void> unregisterService(Id id) override {
        calls << QStringLiteral("unregister");
        registered.erase(id);
        co_return;
    }
    QCoro::Task<Id> startBrowse(QString type) override {
        if (refusing)
            throw NetworkError(9002, QStringLiteral("Could not browse for ") + type);
        calls << QStringLiteral("browse");
        browse = nextId++;
        co_return browse;
    }
    QCoro::Task<void> stopBrowse(Id) override {
        browse = 0;
        co_return;
    }
    void resolve(Id id, const DnsSdService &service) override { emit serviceResolved(id, service); }
    std::optional<DnsSdOutage> outage() const override { return currentOutage; }

    // As the platform's layer does when its service goes away or comes back.
    void setOutage(std::optional<DnsSdOutage> outage) {
        currentOutage = std::move(outage);
        emit outageChanged();
    }

    // Reports a resolved instance of the service type on the running browse.
    void announce(const QString &id, const QString &name, const QString &address, int port,
                  const QList<QByteArray> &moreTxt = {}) {
        DnsSdService s;
        s.name = name;
        s.type = QStringLiteral("_sendwick._tcp");
        s.domain = QStringLiteral("local");
        s.port = port;
        s.txt = QList<QByteArray>{"id=" + id.toUtf8(), "swname=" + name.toUtf8(), "ip=" + address.toUtf8()} +
                moreTxt;
        s.addresses = {address};
        emit serviceResolved(browse, s);
    }

private:
    Id nextId = 1;
    std::optional<DnsSdOutage> currentOutage;
};
