#include "host_listener.h"

#include "services/host_protocol.h"
#include "utils/errors.h"

#include <QDebug>
#include <QMetaObject>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <microhttpd.h>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

bool AddressLimiter::admits(quint32 address) const {
    return isLoopback(address) || open.value(address) < limit;
}

void AddressLimiter::opened(quint32 address) {
    if (!isLoopback(address))
        ++open[address];
}

void AddressLimiter::closed(quint32 address) {
    const auto it = open.find(address);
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

    // The I/O threads only; they accept in turn from the one listening socket.
    std::mutex addressesMutex;
    std::optional<AddressLimiter> addresses;
};

namespace {

using Exchange = HostListener::Exchange;
using Holder = std::shared_ptr<Exchange>;

constexpr int ioThreads = 4;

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

    static MHD_Result admit(void *cls, const sockaddr *address, socklen_t) {
        auto *core = static_cast<HostListenerCore *>(cls);
        const auto ip = ipv4Of(address);
        if (!ip)
            return MHD_YES;
        std::lock_guard lock(core->addressesMutex);
        return core->addresses->admits(*ip) ? MHD_YES : MHD_NO;
    }

    static void connectionChanged(void *cls, MHD_Connection *connection, void **socketContext,
                                  MHD_ConnectionNotificationCode code) {
        auto *core = static_cast<HostListenerCore *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const auto ip = info ? ipv4Of(info->client_addr) : std::nullopt;
            if (ip) {
                std::lock_guard lock(core->addressesMutex);
                core->addresses->opened(*ip);
                *socketContext = new quint32(*ip);
            }
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
            auto *ip = static_cast<quint32 *>(*socketContext);
            {
                std::lock_guard lock(core->addressesMutex);
                core->addresses->closed(*ip);
            }
            delete ip;
            *socketContext = nullptr;
        }
    }

    // Called once per request before its headers are parsed: the raw target keeps the query for the log.
    static void *begin(void *cls, const char *uri, MHD_Connection *connection) {
        auto *core = static_cast<HostListenerCore *>(cls);
        auto exchange = std::make_shared<Exchange>();
        exchange->req.target = QByteArray(uri);
        exchange->connection = connection;
        exchange->core = core->shared_from_this();
        return new Holder(std::move(exchange));
    }

    static void finished(void *, MHD_Connection *, void **requestContext, MHD_RequestTerminationCode) {
        delete static_cast<Holder *>(*requestContext);
        *requestContext = nullptr;
    }

    static MHD_Result access(void *cls, MHD_Connection *connection, const char *, const char *method,
                             const char *, const char *uploadData, size_t *uploadSize,
                             void **requestContext) {
        auto *core = static_cast<HostListenerCore *>(cls);
        auto *holder = static_cast<Holder *>(*requestContext);
        if (!holder)
            return MHD_NO;
        Exchange &exchange = **holder;

        if (!exchange.headersTaken) {
            exchange.headersTaken = true;
            exchange.req.method = QByteArray(method);
            if (const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization"))
                exchange.req.authorization = QByteArray(value);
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
    core->addresses.emplace(limits.connectionsPerAddress);
    // Each I/O thread serves its own share of the connections, so a short request never waits behind a
    // full round of sends to every open download; measured with 200 downloads, four threads kept "/ping"
    // several times quicker than one. The library splits the connection limit among them.
    const unsigned threads = unsigned(std::clamp(limits.totalConnections, 1, ioThreads));
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    core->daemon = MHD_start_daemon(flags, 0, &Io::admit, core.get(), &Io::access, core.get(),          //
                                    MHD_OPTION_EXTERNAL_LOGGER, &Io::log, nullptr,                      //
                                    MHD_OPTION_LISTEN_SOCKET, MHD_socket(socket.descriptor),            //
                                    MHD_OPTION_CONNECTION_LIMIT, unsigned(limits.totalConnections),     //
                                    MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits.idleTimeoutSeconds), //
                                    MHD_OPTION_STRICT_FOR_CLIENT, 1,                                    //
                                    MHD_OPTION_THREAD_POOL_SIZE, threads,                               //
                                    MHD_OPTION_URI_LOG_CALLBACK, &Io::begin, core.get(),                //
                                    MHD_OPTION_NOTIFY_COMPLETED, &Io::finished, core.get(),             //
                                    MHD_OPTION_NOTIFY_CONNECTION, &Io::connectionChanged, core.get(),   //
                                    MHD_OPTION_END);
    if (!core->daemon) {
        closeListenSocket(socket.descriptor);
        throw AppError(QStringLiteral("The HTTP listener could not be started"));
    }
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
}
