/*
 * Announces and browses DNS-SD services through the Avahi daemon, over one client connection to
 * which all groups, browsers and resolvers belong. Registrations and browses stay in their maps
 * whether or not the daemon runs. The client's state callback starts them once the daemon is ready
 * and clears their Avahi pointers when the connection fails, after which a timer brings up a new
 * client. Avahi calls static functions, which find the object to act on through the user data.
 * Browse events leave through post, queued and tagged with the id of their browse.
 */
#include "avahi_dns_sd.h"

#include "utils/errors.h"
#include "utils/logging.h"

#include <QDebug>
#include <QMetaObject>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

namespace {

// DNS labels hold 63 bytes, TXT strings 255.
constexpr int maxInstanceNameBytes = 63;
constexpr int maxTxtStringBytes = 255;
// How often to try again while the system bus itself cannot be reached.
constexpr int busRetryMs = 5000;

QString avahiError(int code) {
    return QString::fromUtf8(avahi_strerror(code));
}

QString daemonRemedy() {
    return QStringLiteral("start it with \"sudo systemctl enable --now avahi-daemon\"");
}

QString addressText(const AvahiAddress *address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    return QString::fromLatin1(text);
}

// The daemon sends a record's strings last first and the client library keeps lists last-added first, so
// walking the list gives record order.
QList<QByteArray> txtStrings(AvahiStringList *list) {
    QList<QByteArray> strings;
    // Copies by length and not up to a zero byte, since a TXT string may hold arbitrary bytes.
    for (AvahiStringList *item = list; item; item = avahi_string_list_get_next(item))
        strings.append(QByteArray(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                                  qsizetype(avahi_string_list_get_size(item))));
    return strings;
}

// Each call takes the old head of the list and returns the new one. No strings give a null list,
// which is Avahi's form of an empty one. The caller frees the result with avahi_string_list_free.
AvahiStringList *avahiTxt(const QList<QByteArray> &strings) {
    AvahiStringList *list = nullptr;
    for (const QByteArray &string : strings) {
        const QByteArray clipped = clipUtf8(string, maxTxtStringBytes);
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t *>(clipped.constData()),
                                               size_t(clipped.size()));
    }
    return list;
}

} // namespace

std::unique_ptr<DnsSd> DnsSd::create() {
    return std::make_unique<AvahiDnsSd>();
}

AvahiDnsSd::AvahiDnsSd(QObject *parent) : DnsSd(parent) {
    // Single shot, because connectToDaemon sets the timer again itself after a failed attempt.
    reconnect.setSingleShot(true);
    connect(&reconnect, &QTimer::timeout, this, &AvahiDnsSd::connectToDaemon);
    connectToDaemon();
}

AvahiDnsSd::~AvahiDnsSd() {
    // Freeing the client frees every group, browser and resolver it made, and with them their watches.
    if (client)
        avahi_client_free(client);
}

// Services can be added only once the daemon has settled its host name, so RUNNING is the one
// state that qualifies. In the others registerService just keeps the request.
bool AvahiDnsSd::canPublish() const {
    return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
}

// Browsing needs a connected daemon but not a settled host name, so REGISTERING and COLLISION
// qualify here as well.
bool AvahiDnsSd::canBrowse() const {
    if (!client)
        return false;
    const AvahiClientState state = avahi_client_get_state(client);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

QString AvahiDnsSd::lastError() const {
    return client ? avahiError(avahi_client_errno(client)) : QStringLiteral("not connected");
}

// A repeated report of the same outage does nothing, which keeps the retries every five seconds
// quiet. The log line is written only on the step from available to unavailable, but a change of
// reason, say from no system bus to no daemon, still emits outageChanged.
void AvahiDnsSd::reportUnavailable(DnsSdOutage outage) {
    if (currentOutage == outage)
        return;
    if (!currentOutage)
        qCInfo(lcDiscovery).noquote() << "Avahi daemon unavailable, LAN presence paused: " + outage.reason;
    currentOutage = std::move(outage);
    emit outageChanged();
}

void AvahiDnsSd::reportAvailable() {
    if (!currentOutage)
        return;
    currentOutage.reset();
    qCInfo(lcDiscovery) << "Avahi daemon available, LAN presence resumed";
    emit outageChanged();
}

// Frees the old client and makes a new one. It is called from the constructor and the timer, not
// from an Avahi callback, where freeing the client is not allowed. After a failure
// forgetDaemonObjects has already cleared the pointers to what the old client owned.
void AvahiDnsSd::connectToDaemon() {
    if (client) {
        avahi_client_free(client);
        client = nullptr;
    }
    int error = 0;
    // NO_FAIL: while the daemon is missing the client waits for it to appear on the bus.
    AvahiClient *created =
        avahi_client_new(poll.api(), AVAHI_CLIENT_NO_FAIL, &AvahiDnsSd::onClientState, this, &error);
    if (!created) {
        // The state callback may have stored the client during the failed call, and that pointer
        // is dead now.
        client = nullptr;
        // Without the system bus the daemon can't be reached even when it runs.
        qCDebug(lcDiscovery).noquote() << "Cannot reach the system bus: " + avahiError(error);
        reportUnavailable({QStringLiteral("the system bus can't be reached"),
                           QStringLiteral("make sure the system's D-Bus and avahi-daemon are running")});
        reconnect.start(busRetryMs);
        return;
    }
    client = created;
}

void AvahiDnsSd::onClientState(AvahiClient *client, AvahiClientState state, void *userdata) {
    static_cast<AvahiDnsSd *>(userdata)->clientStateChanged(client, state);
}

void AvahiDnsSd::clientStateChanged(AvahiClient *c, AvahiClientState state) {
    // Called from within avahi_client_new too, before it has returned the client.
    client = c;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        reportAvailable();
        // A failed browser is freed here, outside its own callback. Its cleared pointer then makes
        // startBrowsers create a new one.
        for (auto &[id, browse] : browses) {
            if (browse->failed) {
                avahi_service_browser_free(browse->browser);
                browse->browser = nullptr;
                browse->failed = false;
            }
        }
        startBrowsers();
        // publish resets a group that already exists, so a return to RUNNING after a host name
        // collision fills the same group again. The try sits inside the loop so that one rejected
        // service does not keep the others from being announced, and so that no exception travels
        // up into Avahi's C code. The rejected one stays registered and gets another try at the
        // next RUNNING.
        for (auto &[id, registration] : registrations) {
            try {
                publish(*registration);
            } catch (const std::exception &e) {
                qCWarning(lcDiscovery).noquote() << "Advertising failed: " + QString::fromUtf8(e.what());
            }
        }
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)establishing its host name; our records follow once it runs again.
        for (auto &[id, registration] : registrations) {
            if (registration->group)
                avahi_entry_group_reset(registration->group);
        }
        startBrowsers();
        break;
    case AVAHI_CLIENT_CONNECTING:
        // No timer is needed here: the client moves on by itself when the daemon appears.
        reportUnavailable({QStringLiteral("avahi-daemon is not running"), daemonRemedy()});
        break;
    case AVAHI_CLIENT_FAILURE:
        reportUnavailable(
            {QStringLiteral("avahi-daemon stopped (") + avahiError(avahi_client_errno(c)) + u')',
             daemonRemedy()});
        // The pointers are cleared now so that nothing uses these objects between the failure and
        // the moment connectToDaemon frees them. Until the timer runs, the failed client stays in
        // place, and canPublish and canBrowse answer false from its state.
        forgetDaemonObjects();
        // The client cannot be freed from inside its own callback.
        reconnect.start(0);
        break;
    }
}

// Skips browses that already have a browser, so it can be called on every state change without
// starting one twice. A browse that could not be started keeps a null browser and is tried again
// at the next call.
void AvahiDnsSd::startBrowsers() {
    for (auto &[id, browse] : browses) {
        if (browse->browser)
            continue;
        try {
            startBrowser(*browse);
        } catch (const std::exception &e) {
            qCWarning(lcDiscovery).noquote() << "Browsing failed: " + QString::fromUtf8(e.what());
        }
    }
}

void AvahiDnsSd::forgetDaemonObjects() {
    // They all belong to the failed client and go when it is freed.
    for (auto &[id, registration] : registrations) {
        registration->group = nullptr;
        // Whoever held the name may be gone too: ask for it again first.
        registration->name = clipUtf8(registration->request.name.toUtf8(), maxInstanceNameBytes);
    }
    for (auto &[id, browse] : browses) {
        browse->browser = nullptr;
        browse->failed = false;
        // Cleared before loseAll runs, so that it leaves the resolvers to the client instead of
        // freeing them one by one.
        for (auto &[key, instance] : browse->instances) {
            for (Sighting &sighting : instance.sightings)
                sighting.resolver = nullptr;
        }
        loseAll(*browse);
    }
}

// Reports every instance of the browse as lost and forgets it, freeing the resolvers still held.
// The browser itself is left alone, because this also runs inside the browser's own callback.
void AvahiDnsSd::loseAll(Browse &browse) {
    for (auto &[key, instance] : browse.instances) {
        for (Sighting &sighting : instance.sightings) {
            if (sighting.resolver)
                avahi_service_resolver_free(sighting.resolver);
        }
        post(browse.id, &DnsSd::serviceLost, instance.last);
    }
    browse.instances.clear();
}

// The service is taken by value because the instance it comes from may be erased before the event
// is delivered. The browse is looked up again at delivery, so an event still queued when
// stopBrowse runs is dropped.
void AvahiDnsSd::post(Id browse, void (DnsSd::*signal)(DnsSd::Id, const DnsSdService &),
                      DnsSdService service) {
    // Events leave through the event loop so that nothing a listener does runs inside an Avahi callback.
    QMetaObject::invokeMethod(
        this,
        [this, browse, signal, service = std::move(service)] {
            if (browses.count(browse))
                emit(this->*signal)(browse, service);
        },
        Qt::QueuedConnection);
}

// ---- advertising

QCoro::Task<DnsSd::Id> AvahiDnsSd::registerService(DnsSdRegistration request) {
    // The counter is shared with startBrowse, so a registration and a browse never get the same
    // id.
    const Id id = nextId++;
    // Allocated separately because Avahi keeps this address as user data: it must stay the same
    // when the pointer moves into the map.
    auto registration = std::make_unique<Registration>();
    registration->owner = this;
    registration->name = clipUtf8(request.name.toUtf8(), maxInstanceNameBytes);
    registration->request = std::move(request);
    // Without a running daemon the request is only stored and clientStateChanged publishes it
    // later. A refusal then ends up in the log, while here it reaches the caller as an exception.
    if (canPublish()) {
        try {
            publish(*registration);
        } catch (...) {
            // The group's callback points at the registration, which is destroyed as the exception
            // leaves, so the group has to go first.
            if (registration->group)
                avahi_entry_group_free(registration->group);
            throw;
        }
    }
    registrations.emplace(id, std::move(registration));
    co_return id;
}

// Freeing the group withdraws the announcement, and it comes before the erase because the group's
// callback points at the registration. An unknown id is ignored.
QCoro::Task<void> AvahiDnsSd::unregisterService(Id id) {
    const auto it = registrations.find(id);
    if (it == registrations.end())
        co_return;
    if (it->second->group)
        avahi_entry_group_free(it->second->group);
    registrations.erase(it);
    co_return;
}

// Announces the service under registration.name, which differs from the requested name after a
// collision. It needs a client and throws NetworkError on failure; a group it made is then left
// for the next try to reuse or for the caller to free.
void AvahiDnsSd::publish(Registration &registration) {
    if (!registration.group) {
        registration.group = avahi_entry_group_new(client, &AvahiDnsSd::onGroupState, &registration);
        if (!registration.group)
            throw NetworkError(avahi_client_errno(client), QStringLiteral("Could not advertise ") +
                                                               registration.request.name + ": " +
                                                               lastError());
    } else {
        // Drops what an earlier call put into the group, since the service is about to be added
        // anew.
        avahi_entry_group_reset(registration.group);
    }
    AvahiStringList *txt = avahiTxt(registration.request.txt);
    const QByteArray type = registration.request.type.toUtf8();
    int result = 0;
    // Another program on this machine may already use the name: pick the next free one, as the daemon
    // would on the network.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // Each collision leads to another name, for example "Desk", then "Desk #2", then "Desk
        // #3". Any other result ends the loop at once. When all 32 attempts collide, the collision
        // code stays in result and is thrown below.
        result = avahi_entry_group_add_service_strlst(registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), registration.name.constData(),
                                                      type.constData(), nullptr, nullptr,
                                                      uint16_t(registration.request.port), txt);
        if (result != AVAHI_ERR_COLLISION)
            break;
        renameAfterCollision(registration);
    }
    // Freed before the throw below, which would otherwise leak it. Added entries are announced
    // only after the commit, and a good result from it means no more than that the daemon took the
    // request: a collision on the network arrives later, in groupStateChanged.
    avahi_string_list_free(txt);
    if (result >= 0)
        result = avahi_entry_group_commit(registration.group);
    if (result < 0)
        throw NetworkError(result, QStringLiteral("Could not advertise ") + registration.request.name + ": " +
                                       avahiError(result));
}

void AvahiDnsSd::renameAfterCollision(Registration &registration) {
    // Avahi allocates the returned string, so it is copied into name and then released with
    // avahi_free.
    char *alternative = avahi_alternative_service_name(registration.name.constData());
    const QByteArray previous = registration.name;
    registration.name = alternative;
    avahi_free(alternative);
    qCInfo(lcDiscovery).noquote() << "Service name " + QString::fromUtf8(previous) +
                                         " is taken; advertising as " + QString::fromUtf8(registration.name);
}

void AvahiDnsSd::onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
    auto *registration = static_cast<Registration *>(userdata);
    registration->owner->groupStateChanged(*registration, group, state);
}

void AvahiDnsSd::groupStateChanged(Registration &registration, AvahiEntryGroup *group,
                                   AvahiEntryGroupState state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Someone on the network has the name: move to the next alternative and announce again.
        renameAfterCollision(registration);
        // With the group set, publish takes its reset branch and reuses this group instead of
        // making another.
        registration.group = group;
        try {
            publish(registration);
        } catch (const std::exception &e) {
            qCWarning(lcDiscovery).noquote() << "Advertising failed: " + QString::fromUtf8(e.what());
        }
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        qCWarning(lcDiscovery).noquote()
            << "Advertising failed: " + QString::fromUtf8(registration.name) + ": " +
                   avahiError(avahi_client_errno(avahi_entry_group_get_client(group)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
    }
}

// ---- browsing

QCoro::Task<DnsSd::Id> AvahiDnsSd::startBrowse(QString type) {
    const Id id = nextId++;
    // As with registrations, Avahi holds the address of this object, so it must not move in
    // memory.
    auto browse = std::make_unique<Browse>();
    browse->owner = this;
    browse->id = id;
    browse->type = type.toUtf8();
    // The browse enters the map only after this call, so a refusal leaves nothing behind. While
    // the daemon is away it is stored without a browser, and startBrowsers takes it up later.
    if (canBrowse())
        startBrowser(*browse);
    browses.emplace(id, std::move(browse));
    co_return id;
}

// Frees the resolvers and the browser before erasing the browse, because their callbacks point at
// it. No serviceLost is sent for the instances known so far, and an unknown id is ignored.
QCoro::Task<void> AvahiDnsSd::stopBrowse(Id id) {
    const auto it = browses.find(id);
    if (it == browses.end())
        co_return;
    Browse &browse = *it->second;
    for (auto &[key, instance] : browse.instances) {
        for (Sighting &sighting : instance.sightings) {
            if (sighting.resolver)
                avahi_service_resolver_free(sighting.resolver);
        }
    }
    if (browse.browser)
        avahi_service_browser_free(browse.browser);
    browses.erase(it);
    co_return;
}

// Asks on all interfaces and for both IPv4 and IPv6, which is why one instance can turn up several
// times. On failure the browser stays null, the mark by which startBrowsers knows to try again.
void AvahiDnsSd::startBrowser(Browse &browse) {
    browse.browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse.type.constData(),
                                  nullptr, AvahiLookupFlags(0), &AvahiDnsSd::onBrowse, &browse);
    if (!browse.browser)
        throw NetworkError(avahi_client_errno(client), QStringLiteral("Could not browse for ") +
                                                           QString::fromUtf8(browse.type) + ": " +
                                                           lastError());
}

void AvahiDnsSd::onBrowse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                          AvahiLookupResultFlags, void *userdata) {
    auto *browse = static_cast<Browse *>(userdata);
    browse->owner->browseEvent(*browse, interface, protocol, event, name, type, domain);
}

void AvahiDnsSd::browseEvent(Browse &browse, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char *name, const char *type,
                             const char *domain) {
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        const InstanceKey key{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
        // Sightings of the same instance on different interfaces and protocols share one entry. An
        // entry without sightings is new: its raw bytes are kept for later calls to Avahi, the
        // decoded text for events.
        Instance &instance = browse.instances[key];
        if (instance.sightings.isEmpty()) {
            instance.name = name;
            instance.type = type;
            instance.domain = domain;
            instance.last.name = std::get<0>(key);
            instance.last.type = std::get<1>(key);
            instance.last.domain = std::get<2>(key);
        }
        for (const Sighting &sighting : std::as_const(instance.sightings)) {
            if (sighting.interfaceIndex == interface && sighting.protocol == protocol)
                return;
        }
        instance.sightings.append({interface, protocol, nullptr});
        // Begins with what is known already, so a second sighting may carry a port and TXT strings
        // from the first. The addresses are taken out because resolve hands back a service that
        // has some without asking Avahi, and this sighting would never be resolved.
        DnsSdService found = instance.last;
        found.addresses.clear();
        found.interfaceIndex = interface;
        found.protocol = protocol;
        post(browse.id, &DnsSd::serviceFound, found);
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        const InstanceKey key{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
        const auto it = browse.instances.find(key);
        if (it == browse.instances.end())
            return;
        Instance &instance = it->second;
        // Removes only the sighting that went away. An instance seen on one interface over both
        // IPv4 and IPv6 gives two serviceFound events but one serviceLost, when the second removal
        // empties the list.
        for (qsizetype i = 0; i < instance.sightings.size(); ++i) {
            const Sighting &sighting = instance.sightings[i];
            if (sighting.interfaceIndex == interface && sighting.protocol == protocol) {
                if (sighting.resolver)
                    avahi_service_resolver_free(sighting.resolver);
                instance.sightings.removeAt(i);
                break;
            }
        }
        // Seen elsewhere still (another interface or protocol): not lost yet.
        if (!instance.sightings.isEmpty())
            return;
        // Posted before the erase, since last is part of the entry.
        post(browse.id, &DnsSd::serviceLost, instance.last);
        browse.instances.erase(it);
        break;
    }
    case AVAHI_BROWSER_FAILURE:
        // The browser cannot be freed from inside its own callback; it is replaced when the daemon runs
        // again, or freed with the browse.
        qCWarning(lcDiscovery).noquote()
            << "Browsing failed: " + QString::fromUtf8(browse.type) + ": " + lastError();
        // The browser pointer stays set, so startBrowsers passes this browse over until
        // clientStateChanged has freed the old browser.
        browse.failed = true;
        loseAll(browse);
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
}

// Expects a service as serviceFound delivered it, since its interface and protocol pick the
// sighting to resolve. The answer comes later as serviceResolved. When the browse or instance is
// gone or the daemon is away, nothing is reported.
void AvahiDnsSd::resolve(Id id, const DnsSdService &service) {
    if (!service.addresses.isEmpty()) {
        post(id, &DnsSd::serviceResolved, service);
        return;
    }
    const auto browseIt = browses.find(id);
    if (browseIt == browses.end() || !canBrowse())
        return;
    Browse &browse = *browseIt->second;
    const auto it = browse.instances.find({service.name, service.type, service.domain});
    if (it == browse.instances.end())
        return; // gone meanwhile
    Instance &instance = it->second;
    for (Sighting &sighting : instance.sightings) {
        if (sighting.interfaceIndex != service.interfaceIndex || sighting.protocol != service.protocol)
            continue;
        if (sighting.resolver)
            return; // already resolving; it reports every change until the instance goes
        // Ask for the address family of the transport it was seen on: IPv4 answers carry IPv4 addresses.
        sighting.resolver = avahi_service_resolver_new(client, sighting.interfaceIndex, sighting.protocol,
                                                       instance.name.constData(), instance.type.constData(),
                                                       instance.domain.constData(), sighting.protocol,
                                                       AvahiLookupFlags(0), &AvahiDnsSd::onResolve, &browse);
        if (!sighting.resolver)
            qCWarning(lcDiscovery).noquote() << "Resolving failed: " + service.name + ": " + lastError();
        return;
    }
}

void AvahiDnsSd::onResolve(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char *, const char *, const char *, const char *,
                           const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                           AvahiLookupResultFlags, void *userdata) {
    auto *browse = static_cast<Browse *>(userdata);
    browse->owner->resolveEvent(*browse, resolver, event, address, port, txt);
}

// Runs for the first answer and again for later changes, as the resolver stays in place. The user
// data names only the browse, so the sighting is found by comparing resolver pointers.
void AvahiDnsSd::resolveEvent(Browse &browse, AvahiServiceResolver *resolver, AvahiResolverEvent event,
                              const AvahiAddress *address, uint16_t port, AvahiStringList *txt) {
    if (event != AVAHI_RESOLVER_FOUND)
        return; // a failed resolve is left alone; the instance stays unresolved
    for (auto &[key, instance] : browse.instances) {
        for (const Sighting &sighting : std::as_const(instance.sightings)) {
            if (sighting.resolver != resolver)
                continue;
            // Port, TXT strings and addresses are replaced, not merged, so each event carries at
            // most one address. A host reachable over IPv4 and IPv6 is reported in separate
            // events, one for each sighting that was resolved.
            DnsSdService resolved = instance.last;
            resolved.port = port;
            resolved.txt = txtStrings(txt);
            resolved.addresses.clear();
            if (address)
                resolved.addresses.append(addressText(address));
            resolved.interfaceIndex = sighting.interfaceIndex;
            resolved.protocol = sighting.protocol;
            // Kept so that a later serviceLost can carry these attributes.
            instance.last = resolved;
            post(browse.id, &DnsSd::serviceResolved, resolved);
            return;
        }
    }
}
