#include "host_listener.h"

#include "services/host_protocol.h"
#include "utils/errors.h"

#include <QDebug>
#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <microhttpd.h>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

bool AddressLimiter::admits(quint32 address) const {
    return open.value(keyOf(address)) < limit;
}

void AddressLimiter::opened(quint32 address) {
    ++open[keyOf(address)];
}

void AddressLimiter::closed(quint32 address) {
    const auto it = open.find(keyOf(address));
    if (it != open.end() && --it.value() <= 0)
        open.erase(it);
}

QByteArray HostAnswer::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

void HostAnswer::setHeader(const QByteArray &name, const QByteArray &value) {
    headers.removeIf([&name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

// State shared by the I/O threads and the main thread. Only `suspended`, `closing` and the exchanges'
// `ready`/`cancelled` are touched by both, always under `mutex`; the lock is never held while waiting for
// the other thread, and the main thread never calls into the library while holding it.
struct HostListenerCore : std::enable_shared_from_this<HostListenerCore> {
    std::mutex mutex;
    bool closing = false;
    std::unordered_map<HostListener::Exchange *, std::shared_ptr<HostListener::Exchange>> suspended;

    MHD_Daemon *daemon = nullptr;
    QObject *context = nullptr; // outlives the I/O threads: close() runs before it goes
    HostListener::Handler handler;

    // What the I/O threads and the watchdog know of each open connection, under `connectionsMutex`. An entry
    // lives from the library's "started" notice to its "closed" notice, which comes before the socket is
    // closed: while it is there, shutting its socket down can't hit a descriptor reused by another.
    struct Connection {
        MHD_socket socket = MHD_INVALID_SOCKET;
        std::optional<quint32> address;
        std::chrono::steady_clock::time_point since; // start of the request being read
        int answered = 0;                            // requests answered on this connection
        int progress = 0;     // of the request being read: 0 nothing, 1 its line, 2 its headers
        bool busy = false;    // read completely and not yet answered in full
        bool dropped = false; // shut down here; the library closes it soon
    };

    HostListener::Limits limits;
    std::mutex connectionsMutex;
    std::optional<AddressLimiter> addresses; // connections not dropped
    std::unordered_map<MHD_Connection *, Connection> connections;
    int live = 0; // connections not dropped

    std::condition_variable watchdogWake;
    bool watchdogStopping = false;
    std::thread watchdog;

    // Under connectionsMutex. The library notices the shut socket at once and closes the connection.
    void drop(Connection &connection) {
        connection.dropped = true;
        --live;
        if (connection.address)
            addresses->closed(*connection.address);
#ifdef _WIN32
        ::shutdown(connection.socket, SD_BOTH);
#else
        ::shutdown(connection.socket, SHUT_RDWR);
#endif
    }

    // Under connectionsMutex: the connection that has got least far, among those of the address's group when
    // one is given; nothing when all are being answered.
    Connection *leastAdvanced(std::optional<quint32> sameAddress) {
        Connection *found = nullptr;
        for (auto &[key, candidate] : connections) {
            if (candidate.busy || candidate.dropped)
                continue;
            if (sameAddress && (!candidate.address || AddressLimiter::keyOf(*candidate.address) !=
                                                          AddressLimiter::keyOf(*sameAddress)))
                continue;
            if (!found || std::tie(candidate.answered, candidate.progress, candidate.since) <
                              std::tie(found->answered, found->progress, found->since))
                found = &candidate;
        }
        return found;
    }

    // Drops every connection whose request took longer than allowed to arrive, then sleeps until the next
    // one could. A deadline set later always lies beyond the whole wait.
    void watch() {
        std::unique_lock lock(connectionsMutex);
        while (!watchdogStopping) {
            const auto now = std::chrono::steady_clock::now();
            auto next = now + limits.requestDeadline;
            for (auto &[key, connection] : connections) {
                if (connection.busy || connection.dropped)
                    continue;
                const auto end = connection.since + limits.requestDeadline;
                if (end <= now)
                    drop(connection);
                else
                    next = std::min(next, end);
            }
            watchdogWake.wait_until(lock, next);
        }
    }

    void stopWatchdog() {
        {
            std::lock_guard lock(connectionsMutex);
            watchdogStopping = true;
        }
        watchdogWake.notify_all();
        if (watchdog.joinable())
            watchdog.join();
    }

    // Under connectionsMutex.
    Connection *find(MHD_Connection *connection) {
        const auto it = connections.find(connection);
        return it == connections.end() ? nullptr : &it->second;
    }
};

namespace {

using Exchange = HostListener::Exchange;
using Holder = std::shared_ptr<Exchange>;

constexpr int ioThreads = 4;
// Per connection; the request line and headers must fit with room to spare, so that oversized ones are
// refused by this listener's own checks rather than by the library.
constexpr qsizetype libraryMemoryBytes = 4 * (HostRequest::maxTargetBytes + HostRequest::maxHeaderBytes);

std::optional<quint32> ipv4Of(const sockaddr *address) {
    if (!address || address->sa_family != AF_INET)
        return std::nullopt;
    return ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
}

void freeBody(void *body) {
    delete static_cast<QByteArray *>(body);
}

} // namespace

struct HostListener::Io {
    static void log(void *, const char *format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        qDebug().noquote() << QStringLiteral("HostServer library: ") + QString::fromLocal8Bit(text).trimmed();
    }

    // Makes room when the new connection would pass a limit; refuses it when no room can be made.
    static MHD_Result admit(void *cls, const sockaddr *address, socklen_t) {
        auto *core = static_cast<HostListenerCore *>(cls);
        const auto ip = ipv4Of(address);
        std::lock_guard lock(core->connectionsMutex);
        if (ip && !core->addresses->admits(*ip)) {
            HostListenerCore::Connection *victim = core->leastAdvanced(ip);
            if (!victim)
                return MHD_NO;
            core->drop(*victim);
        }
        if (core->live >= core->limits.totalConnections) {
            HostListenerCore::Connection *victim = core->leastAdvanced(std::nullopt);
            if (!victim)
                return MHD_NO;
            core->drop(*victim);
        }
        return MHD_YES;
    }

    static void connectionChanged(void *cls, MHD_Connection *connection, void **,
                                  MHD_ConnectionNotificationCode code) {
        auto *core = static_cast<HostListenerCore *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            HostListenerCore::Connection entry;
            entry.since = std::chrono::steady_clock::now();
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                entry.address = ipv4Of(info->client_addr);
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                entry.socket = info->connect_fd;
            std::lock_guard lock(core->connectionsMutex);
            if (entry.address)
                core->addresses->opened(*entry.address);
            ++core->live;
            core->connections.emplace(connection, entry);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            std::lock_guard lock(core->connectionsMutex);
            const auto it = core->connections.find(connection);
            if (it == core->connections.end())
                return;
            if (!it->second.dropped) {
                --core->live;
                if (it->second.address)
                    core->addresses->closed(*it->second.address);
            }
            core->connections.erase(it);
        }
    }

    // `update` runs on the connection's entry under the lock.
    template <typename Update>
    static void track(HostListenerCore *core, MHD_Connection *connection, Update &&update) {
        std::lock_guard lock(core->connectionsMutex);
        if (HostListenerCore::Connection *entry = core->find(connection))
            update(*entry);
    }

    // Called once per request before its headers are parsed: the raw target keeps the query for the log.
    static void *begin(void *cls, const char *uri, MHD_Connection *connection) {
        auto *core = static_cast<HostListenerCore *>(cls);
        auto exchange = std::make_shared<Exchange>();
        exchange->req.target = QByteArray(uri);
        exchange->connection = connection;
        exchange->core = core->shared_from_this();
        track(core, connection, [](auto &entry) { entry.progress = std::max(entry.progress, 1); });
        return new Holder(std::move(exchange));
    }

    // The answer is sent (or the connection is going): the next request's time starts now.
    static void finished(void *cls, MHD_Connection *connection, void **requestContext,
                         MHD_RequestTerminationCode) {
        track(static_cast<HostListenerCore *>(cls), connection, [](auto &entry) {
            ++entry.answered;
            entry.progress = 0;
            entry.busy = false;
            entry.since = std::chrono::steady_clock::now();
        });
        delete static_cast<Holder *>(*requestContext);
        *requestContext = nullptr;
    }

    // The library's own refusals carry none of the handler's common headers, and its answer to a request
    // without "Host" is malformed; these are found here instead, well inside the library's memory limit.
    static int refusalOf(MHD_Connection *connection, const HostRequest &request, const char *version) {
        if (request.target.size() > HostRequest::maxTargetBytes)
            return 414;
        const MHD_ConnectionInfo *size =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (size && qsizetype(size->header_size) > HostRequest::maxHeaderBytes)
            return 431;
        // The library takes the request line apart at its last space; one left in the target is malformed.
        if (request.target.contains(' '))
            return 400;
        if (version && qstrcmp(version, MHD_HTTP_VERSION_1_1) == 0 &&
            !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))
            return 400;
        return 0;
    }

    static MHD_Result access(void *cls, MHD_Connection *connection, const char *, const char *method,
                             const char *version, const char *uploadData, size_t *uploadSize,
                             void **requestContext) {
        auto *core = static_cast<HostListenerCore *>(cls);
        auto *holder = static_cast<Holder *>(*requestContext);
        if (!holder)
            return MHD_NO;
        Exchange &exchange = **holder;

        if (!exchange.headersTaken) {
            exchange.headersTaken = true;
            track(core, connection, [](auto &entry) { entry.progress = 2; });
            exchange.req.method = QByteArray(method);
            if (const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization"))
                exchange.req.authorization = QByteArray(value);
            exchange.req.refusal = refusalOf(connection, exchange.req, version);
            return MHD_YES;
        }

        if (*uploadSize > 0) {
            // Bodies over the cap are read and thrown away, never kept.
            if (!exchange.req.bodyTooLarge) {
                if (exchange.req.body.size() + qsizetype(*uploadSize) > HostProtocol::maxBodyBytes) {
                    exchange.req.bodyTooLarge = true;
                    exchange.req.body = QByteArray();
                } else {
                    exchange.req.body.append(uploadData, qsizetype(*uploadSize));
                }
            }
            *uploadSize = 0;
            return MHD_YES;
        }

        if (exchange.dispatched) {
            std::optional<HostAnswer> answer;
            {
                std::lock_guard lock(core->mutex);
                answer.swap(exchange.ready);
            }
            // Resumed without an answer: the listener is closing.
            return answer ? queue(connection, std::move(*answer)) : MHD_NO;
        }

        exchange.dispatched = true;
        track(core, connection, [](auto &entry) { entry.busy = true; });
        {
            std::lock_guard lock(core->mutex);
            if (core->closing)
                return MHD_NO;
            MHD_suspend_connection(connection);
            core->suspended.emplace(&exchange, *holder);
        }
        QMetaObject::invokeMethod(
            core->context,
            [exchange = *holder] {
                if (!exchange->isCancelled())
                    exchange->core->handler(exchange);
            },
            Qt::QueuedConnection);
        return MHD_YES;
    }

    static MHD_Result queue(MHD_Connection *connection, HostAnswer answer) {
        MHD_Response *response = nullptr;
        if (answer.file.isOpen() && answer.file.size() > 0) {
            response = MHD_create_response_from_fd64(quint64(answer.file.size()), answer.file.descriptor());
            if (response)
                answer.file.release();
        } else {
            // The bytes may be shared with a cached copy: only read, never detached. The library keeps the
            // array alive until the answer is sent.
            auto *body = new QByteArray(answer.file.isOpen() ? QByteArray() : std::move(answer.body));
            response = MHD_create_response_from_buffer_with_free_callback_cls(
                size_t(body->size()), const_cast<char *>(body->constData()), freeBody, body);
            if (!response)
                delete body;
        }
        if (!response)
            return MHD_NO;
        for (const auto &[name, value] : answer.headers)
            MHD_add_response_header(response, name.constData(), value.constData());
        const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
        MHD_destroy_response(response);
        return result;
    }
};

void HostListener::Exchange::answer(HostAnswer answer) {
    {
        std::lock_guard lock(core->mutex);
        if (cancelled || ready)
            return;
        ready = std::move(answer);
        core->suspended.erase(this);
    }
    // Still suspended, so no I/O thread can have dropped the connection; only close() could, and it
    // runs on this thread.
    MHD_resume_connection(static_cast<MHD_Connection *>(connection));
}

std::unique_ptr<HostListener> HostListener::start(ListenSocket socket, Limits limits, QObject *context,
                                                  Handler handler) {
    std::unique_ptr<HostListener> listener(new HostListener());
    auto core = std::make_shared<HostListenerCore>();
    core->context = context;
    core->handler = std::move(handler);
    core->limits = limits;
    core->addresses.emplace(limits.connectionsPerAddress);
    // Each I/O thread serves its own share of the connections, so a short request never waits behind a
    // full round of sends to every open download; measured with 200 downloads, four threads kept "/ping"
    // several times quicker than one. The library splits the connection limit among them.
    const unsigned threads = unsigned(std::clamp(limits.totalConnections, 1, ioThreads));
    // The total is kept here, not by the library: at its own limit it stops accepting, and no room could be
    // made. Its limit only leaves space for dropped connections still closing, and is split among threads.
    const unsigned libraryLimit = unsigned(limits.totalConnections) * 2 + 4 * threads;
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    core->daemon = MHD_start_daemon(flags, 0, &Io::admit, core.get(), &Io::access, core.get(),          //
                                    MHD_OPTION_EXTERNAL_LOGGER, &Io::log, nullptr,                      //
                                    MHD_OPTION_LISTEN_SOCKET, MHD_socket(socket.descriptor),            //
                                    MHD_OPTION_CONNECTION_LIMIT, libraryLimit,                          //
                                    MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits.idleTimeoutSeconds), //
                                    MHD_OPTION_STRICT_FOR_CLIENT, 0,                                    //
                                    MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(libraryMemoryBytes),     //
                                    MHD_OPTION_THREAD_POOL_SIZE, threads,                               //
                                    MHD_OPTION_URI_LOG_CALLBACK, &Io::begin, core.get(),                //
                                    MHD_OPTION_NOTIFY_COMPLETED, &Io::finished, core.get(),             //
                                    MHD_OPTION_NOTIFY_CONNECTION, &Io::connectionChanged, core.get(),   //
                                    MHD_OPTION_END);
    if (!core->daemon) {
        closeListenSocket(socket.descriptor);
        throw AppError(QStringLiteral("The HTTP listener could not be started"));
    }
    core->watchdog = std::thread([raw = core.get()] { raw->watch(); });
    listener->core = std::move(core);
    listener->boundPort = socket.port;
    return listener;
}

HostListener::~HostListener() {
    close();
}

void HostListener::close() {
    if (!core || !core->daemon)
        return;
    std::vector<Holder> pending;
    {
        std::lock_guard lock(core->mutex);
        core->closing = true;
        for (auto &[key, exchange] : core->suspended) {
            exchange->cancelled = true;
            pending.push_back(exchange);
        }
        core->suspended.clear();
    }
    // The library refuses to stop while connections are suspended; resumed without an answer, each is
    // closed by its I/O thread.
    for (const Holder &exchange : pending)
        MHD_resume_connection(static_cast<MHD_Connection *>(exchange->connection));
    MHD_stop_daemon(core->daemon);
    core->daemon = nullptr;
    core->stopWatchdog();
}
