/*
 * Advertises, browses and resolves DNS-SD services through the asynchronous calls of windns.h. A
 * register, browse or resolve call gets a heap-allocated context with a weak pointer to Link; the
 * callbacks copy their data, free what Windows handed over and post the rest with toOwner. On the
 * owner's side browseRecord and resolved update the instances known for a browse and emit the
 * signals. A service goes from startBrowse through serviceFound and resolve to serviceResolved.
 * Ids tie late answers to their browse, so those for a stopped one are dropped.
 */
#include "dns_sd_windows.h"

#include "dns_sd_names.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QSysInfo>
#include <QtEndian>

// clang-format off
// windns.h uses the base types of windows.h without including it.
#include <windows.h>
#include <windns.h>
// clang-format on

// The DNS service's "request pending" status, from winerror.h; older mingw-w64 headers lack it.
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

// Tells work still in flight whether the owner exists: contexts hold it weakly, so posted work
// finds it gone or owner null and does nothing.
struct WindowsDnsSd::Link {
    WindowsDnsSd *owner = nullptr; // read and cleared on the owner's thread only
};

// There is no destructor, so instance is freed by hand wherever a Registration is given up.
// request is kept because deregistering takes the same structure as registering.
struct WindowsDnsSd::Registration {
    PDNS_SERVICE_INSTANCE instance = nullptr;
    DNS_SERVICE_REGISTER_REQUEST request{};
};

struct WindowsDnsSd::Browse {
    std::wstring queryName;
    DNS_SERVICE_CANCEL cancel{};
    // Instances seen, by full name, with what was last resolved for them.
    QHash<QString, DnsSdService> known;
};

namespace {

// Windows may call back after a cancel has returned, so the context of a browse or registration is
// never released; there are only a few per run.
struct RequestContext {
    std::weak_ptr<WindowsDnsSd::Link> link;
    DnsSd::Id id = 0;
};

// Belongs to one resolve call: onResolved deletes it, or resolve itself when the call doesn't
// start.
struct ResolveContext {
    std::weak_ptr<WindowsDnsSd::Link> link;
    DnsSd::Id browse = 0;
    QString fullName;
    QString type;
    QString domain;
};

// A string in a TXT record is preceded by a single length byte, which can't count beyond 255.
constexpr int maxTxtStringBytes = 255;

QString fromWide(PCWSTR text) {
    return text ? QString::fromWCharArray(text) : QString();
}

std::wstring toWide(const QString &text) {
    return text.toStdWString();
}

// Runs f on the owner's thread, if the owner still exists then.
template <typename F> void toOwner(const std::weak_ptr<WindowsDnsSd::Link> &link, F f) {
    // Posted to the application object, because the calling worker thread can't tell whether the
    // owner still exists; that is looked up when f is due. The owner must therefore live on the
    // application object's thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [link, f = std::move(f)]() mutable {
            if (const auto strong = link.lock(); strong && strong->owner)
                f(*strong->owner);
        },
        Qt::QueuedConnection);
}

// Splits "Instance\\.name._type._tcp.local" into the unescaped instance label and the rest.
std::pair<QString, QString> splitInstance(const QString &fullName) {
    const auto [label, rest] = dnssd::splitInstanceName(fullName.toStdString());
    return {QString::fromStdString(label), QString::fromStdString(rest)};
}

QString typeOf(const QString &rest) {
    // rest is "_type._tcp.local": the type is its first two labels.
    const QStringList labels = rest.split(QLatin1Char('.'));
    return labels.size() >= 2 ? labels[0] + QLatin1Char('.') + labels[1] : rest;
}

// "_ipp._tcp.example.org" gives "example.org". Empty parts are skipped so that a trailing dot adds
// no label, and a rest without a domain counts as local.
QString domainOf(const QString &rest) {
    const QStringList labels = rest.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return labels.size() > 2 ? labels.mid(2).join(QLatin1Char('.')) : QStringLiteral("local");
}

// The instance passed in is the callback's to free, on failure too. registerService doesn't wait
// for this result, so a failure reaches only the log.
VOID WINAPI onRegistered(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    const auto *request = static_cast<RequestContext *>(context);
    if (instance)
        DnsServiceFreeInstance(instance);
    if (status != ERROR_SUCCESS && status != ERROR_CANCELLED) {
        toOwner(request->link, [status](WindowsDnsSd &) {
            qCWarning(lcDiscovery).noquote() << "Advertising failed: DNS status " + QString::number(status);
        });
    }
}

VOID WINAPI onResolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance);

} // namespace

// Gives the file-local callbacks access to the private handlers.
struct WindowsDnsSdCallbacks {
    static void record(WindowsDnsSd &owner, DnsSd::Id browse, const QString &fullName, bool removed) {
        owner.browseRecord(browse, fullName, removed);
    }
    static void resolved(WindowsDnsSd &owner, DnsSd::Id browse, const QString &fullName,
                         DnsSdService service) {
        owner.resolved(browse, fullName, std::move(service));
    }
};

namespace {

// Called repeatedly while the browse runs, so the context must survive each call. Names are copied
// out before the record list is freed, and the posted work sees only the copies.
VOID WINAPI onBrowse(DWORD status, PVOID context, PDNS_RECORD records) {
    const auto *request = static_cast<RequestContext *>(context);
    if (status == ERROR_SUCCESS) {
        for (PDNS_RECORD record = records; record; record = record->pNext) {
            if (record->wType != DNS_TYPE_PTR)
                continue;
            const QString fullName = fromWide(record->Data.PTR.pNameHost);
            // A record with no time to live left is the goodbye of an instance.
            const bool removed = record->dwTtl == 0;
            toOwner(request->link, [browse = request->id, fullName, removed](WindowsDnsSd &owner) {
                WindowsDnsSdCallbacks::record(owner, browse, fullName, removed);
            });
        }
    }
    if (records)
        DnsRecordListFree(records, DnsFreeRecordList);
}

VOID WINAPI onResolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    // One resolve ends in one callback, so the context is taken over here and freed on each way
    // out.
    std::unique_ptr<ResolveContext> request(static_cast<ResolveContext *>(context));
    if (status != ERROR_SUCCESS || !instance) {
        if (instance)
            DnsServiceFreeInstance(instance);
        return; // a failed resolve is left alone
    }
    DnsSdService service;
    const auto [label, rest] = splitInstance(fromWide(instance->pszInstanceName));
    // An answer without a usable label falls back on the one that was asked for. Type and domain
    // come from the request, so they still match the browse entry when resolve compares them
    // later.
    service.name = label.isEmpty() ? splitInstance(request->fullName).first : label;
    service.type = request->type;
    service.domain = request->domain;
    service.port = instance->wPort;
    service.interfaceIndex = int(instance->dwInterfaceIndex);
    for (DWORD i = 0; i < instance->dwPropertyCount; ++i) {
        const QByteArray key = fromWide(instance->keys[i]).toUtf8();
        const QByteArray value = fromWide(instance->values[i]).toUtf8();
        // A null value gives the bare key, while an empty one gives "key=".
        service.txt.append(instance->values[i] ? key + '=' + value : key);
    }
    if (instance->ip4Address)
        service.addresses.append(QHostAddress(qFromBigEndian<quint32>(*instance->ip4Address)).toString());
    if (instance->ip6Address)
        service.addresses.append(QHostAddress(instance->ip6Address->IP6Byte).toString());
    DnsServiceFreeInstance(instance);
    toOwner(request->link, [browse = request->browse, fullName = request->fullName,
                            service = std::move(service)](WindowsDnsSd &owner) mutable {
        WindowsDnsSdCallbacks::resolved(owner, browse, fullName, std::move(service));
    });
}

} // namespace

std::unique_ptr<DnsSd> DnsSd::create() {
    return std::make_unique<WindowsDnsSd>();
}

WindowsDnsSd::WindowsDnsSd(QObject *parent) : DnsSd(parent), link(std::make_shared<Link>()) {
    link->owner = this;
}

WindowsDnsSd::~WindowsDnsSd() {
    for (auto &[id, registration] : registrations) {
        DnsServiceDeRegister(&registration->request, nullptr);
        DnsServiceFreeInstance(registration->instance);
    }
    for (auto &[id, browse] : browses)
        DnsServiceBrowseCancel(&browse->cancel);
    link->owner = nullptr;
}

// Runs to its end without suspending; a thrown NetworkError is kept in the task and reaches
// whoever awaits it. The returned id means that the request was accepted, not that the name is
// already advertised.
QCoro::Task<DnsSd::Id> WindowsDnsSd::registerService(DnsSdRegistration request) {
    // Registrations and browses draw from the same counter, and an id spent on a failed call isn't
    // used again.
    const Id id = nextId++;
    const std::wstring fullName = toWide(
        QString::fromStdString(dnssd::instanceName(request.name.toStdString(), request.type.toStdString())));
    const std::wstring hostName = toWide(QSysInfo::machineHostName() + QStringLiteral(".local"));

    std::vector<std::wstring> keys, values;
    for (const QByteArray &entry : std::as_const(request.txt)) {
        const QByteArray clipped = clipUtf8(entry, maxTxtStringBytes);
        // Only the first "=" separates: "path=/a=b" gives the key "path" and the value "/a=b". An
        // entry without one becomes a key with an empty value.
        const qsizetype eq = clipped.indexOf('=');
        keys.push_back(toWide(QString::fromUtf8(eq < 0 ? clipped : clipped.left(eq))));
        values.push_back(toWide(eq < 0 ? QString() : QString::fromUtf8(clipped.mid(eq + 1))));
    }
    // Pointers are taken only when both vectors are complete: growing them would move the strings
    // and could leave earlier pointers dangling.
    std::vector<PCWSTR> keyPointers, valuePointers;
    for (size_t i = 0; i < keys.size(); ++i) {
        keyPointers.push_back(keys[i].c_str());
        valuePointers.push_back(values[i].c_str());
    }
    // The pointer stays null when no host address is given or it isn't IPv4, and the instance is
    // then built without an address.
    IP4_ADDRESS ip4 = 0;
    IP4_ADDRESS *ip4Pointer = nullptr;
    if (request.hostAddress) {
        bool ok = false;
        const QHostAddress address(*request.hostAddress);
        const quint32 hostOrder = address.toIPv4Address(&ok);
        if (ok) {
            ip4 = qToBigEndian(hostOrder);
            ip4Pointer = &ip4;
        }
    }

    auto registration = std::make_unique<Registration>();
    registration->instance = DnsServiceConstructInstance(
        fullName.c_str(), hostName.c_str(), ip4Pointer, nullptr, WORD(request.port), 0, 0, DWORD(keys.size()),
        keyPointers.data(), valuePointers.data());
    if (!registration->instance)
        throw NetworkError(int(GetLastError()), QStringLiteral("Could not advertise ") + request.name);
    auto *context = new RequestContext{link, id};
    registration->request.Version = DNS_QUERY_REQUEST_VERSION1;
    registration->request.InterfaceIndex = 0;
    registration->request.pServiceInstance = registration->instance;
    registration->request.pRegisterCompletionCallback = onRegistered;
    registration->request.pQueryContext = context;
    registration->request.unicastEnabled = FALSE;
    const DWORD status = DnsServiceRegister(&registration->request, nullptr);
    // Pending is the one status that means success here, as the outcome goes to the callback. With
    // another status nothing has entered the map, so the instance is freed at once.
    if (status != DNS_REQUEST_PENDING) {
        DnsServiceFreeInstance(registration->instance);
        throw NetworkError(int(status), QStringLiteral("Could not advertise ") + request.name +
                                            ": DNS status " + QString::number(status));
    }
    registrations.emplace(id, std::move(registration));
    co_return id;
}

QCoro::Task<void> WindowsDnsSd::unregisterService(Id id) {
    const auto it = registrations.find(id);
    if (it == registrations.end())
        co_return;
    DnsServiceDeRegister(&it->second->request, nullptr);
    DnsServiceFreeInstance(it->second->instance);
    registrations.erase(it);
    co_return;
}

QCoro::Task<DnsSd::Id> WindowsDnsSd::startBrowse(QString type) {
    const Id id = nextId++;
    auto browse = std::make_unique<Browse>();
    // Lives in Browse because the request holds only a pointer to the text; a local would be gone
    // when this function returns.
    browse->queryName = toWide(type + QStringLiteral(".local"));
    auto *context = new RequestContext{link, id};
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = browse->queryName.c_str();
    request.pBrowseCallback = onBrowse;
    request.pQueryContext = context;
    const DWORD status = DnsServiceBrowse(&request, &browse->cancel);
    if (status != DNS_REQUEST_PENDING)
        throw NetworkError(int(status), QStringLiteral("Could not browse for ") + type + ": DNS status " +
                                            QString::number(status));
    // Added only after the browse has started, yet no record is missed: callbacks post to the
    // event loop, which can't run their work before this function returns.
    browses.emplace(id, std::move(browse));
    co_return id;
}

QCoro::Task<void> WindowsDnsSd::stopBrowse(Id id) {
    const auto it = browses.find(id);
    if (it == browses.end())
        co_return;
    DnsServiceBrowseCancel(&it->second->cancel);
    browses.erase(it);
    co_return;
}

// Windows can report the same instance repeatedly. known turns that into one serviceFound, and
// lets serviceLost through only for an instance that was announced.
void WindowsDnsSd::browseRecord(Id id, const QString &fullName, bool removed) {
    const auto it = browses.find(id);
    if (it == browses.end())
        return;
    Browse &browse = *it->second;
    const auto [label, rest] = splitInstance(fullName);
    if (removed) {
        const auto known = browse.known.constFind(fullName);
        if (known == browse.known.constEnd())
            return;
        // Copied before the erase destroys the entry. It has port, addresses and TXT data if the
        // instance was resolved, otherwise only name, type and domain.
        const DnsSdService lost = *known;
        browse.known.erase(known);
        emit serviceLost(id, lost);
        return;
    }
    if (browse.known.contains(fullName))
        return;
    DnsSdService found;
    found.name = label;
    found.type = typeOf(rest);
    found.domain = domainOf(rest);
    // Entered before the signal, because a handler may call resolve at once, which looks the
    // instance up here. A handler may also stop the browse, so nothing touches browse after the
    // emit.
    browse.known.insert(fullName, found);
    emit serviceFound(id, found);
}

void WindowsDnsSd::resolve(Id id, const DnsSdService &service) {
    // A service that already has addresses is answered without a query, but through the event
    // loop, so serviceResolved doesn't arrive inside this call. The browse may have stopped by
    // then, hence the check.
    if (!service.addresses.isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [this, id, service] {
                if (browses.count(id))
                    emit serviceResolved(id, service);
            },
            Qt::QueuedConnection);
        return;
    }
    const auto it = browses.find(id);
    if (it == browses.end())
        return;
    // Ask under the name exactly as the browse reported it.
    QString fullName;
    for (auto known = it->second->known.cbegin(); known != it->second->known.cend(); ++known) {
        if (known->name == service.name && known->type == service.type && known->domain == service.domain) {
            fullName = known.key();
            break;
        }
    }
    if (fullName.isEmpty())
        return; // gone meanwhile
    auto *context = new ResolveContext{link, id, fullName, service.type, service.domain};
    std::wstring queryName = toWide(fullName);
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = queryName.data();
    request.pResolveCompletionCallback = onResolved;
    request.pQueryContext = context;
    // The cancel handle isn't kept: a resolve runs to its end, and an answer that comes too late
    // is dropped by toOwner or resolved.
    DNS_SERVICE_CANCEL cancel{};
    const DWORD status = DnsServiceResolve(&request, &cancel);
    if (status != DNS_REQUEST_PENDING) {
        // No callback follows a call that didn't start, so the context has to be freed here.
        delete context;
        qCWarning(lcDiscovery).noquote()
            << "Resolving failed: " + service.name + ": DNS status " + QString::number(status);
    }
}

void WindowsDnsSd::resolved(Id id, const QString &fullName, DnsSdService service) {
    const auto it = browses.find(id);
    if (it == browses.end())
        return;
    // Only instances still present are reported, with what lost events will carry.
    auto known = it->second->known.find(fullName);
    if (known == it->second->known.end())
        return;
    *known = service;
    // Sends the argument rather than the stored entry, which a handler could destroy by stopping
    // the browse.
    emit serviceResolved(id, service);
}
