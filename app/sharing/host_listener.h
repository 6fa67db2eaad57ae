#pragma once

#include "platform/listen_socket.h"
#include "platform/served_file.h"
#include "protocol/limits.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

struct HostListenerCore;

// One HTTP request as the host API sees it.
struct HostRequest {
    QByteArray method;
    QByteArray target; // path and query exactly as sent
    std::optional<QByteArray> authorization;
    std::optional<QByteArray> range;   // "Range"
    std::optional<QByteArray> ifRange; // "If-Range"
    QByteArray body;                   // empty when the body was over the cap
    bool bodyTooLarge = false;         // the body was larger than HostProtocol::maxBodyBytes and was not kept
    // Not 0 when the request can't be served as sent: 400 (HTTP/1.1 without "Host", or a space in the
    // target), 411 (a body in a transfer coding), 414 (target longer than maxTargetBytes) or 431 (header
    // block larger than maxHeaderBytes or with more than maxHeaderFields fields). Answered with that status
    // and the connection closed.
    int refusal = 0;
    bool encrypted = false;    // came over TLS
    bool fromLoopback = false; // from 127.0.0.0/8

    static constexpr qsizetype maxTargetBytes = 8 * 1024;
    static constexpr qsizetype maxHeaderBytes = qsizetype(protocol::limits::maxHeaderBytes);
    static constexpr int maxHeaderFields = 100;
};

// One HTTP answer. When `file` is open its bytes are the body and `body` is ignored: `fileLength`
// bytes from `fileOffset` on, or all of it from there when the length is negative.
struct HostAnswer {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    ServedFile file;
    qint64 fileOffset = 0;
    qint64 fileLength = -1;

    QByteArray header(QByteArrayView name) const;
    void setHeader(const QByteArray &name, const QByteArray &value);
};

// The HTTP listener: libmicrohttpd on its own I/O threads (epoll). Each request is read there (body
// capped), its connection suspended and the request handed to the handler on the thread of `context`; the
// answer given back resumes the connection, and file bodies are then sent by the I/O threads straight from
// the file descriptor. A watchdog thread cuts requests that don't arrive in time. In front of the library
// a thread of its own accepts the connections and looks at each first request head before the library
// reads it: the library answers heads it finds malformed or too large by itself, with none of the headers
// every answer carries, so such heads are answered here instead. That thread also ends TLS, and a few
// relay threads carry each TLS connection's plaintext to and from the library, which reads every
// connection in clear. None of these threads touches application state.
class HostListener {
public:
    // The systems whose ways of waiting for sockets differ for the listener.
    enum class System { linuxKernel, windows, otherPosix };
    static const System thisSystem; // the one this program was built for
    // How the library waits for its sockets on the system (one MHD_FLAG): epoll on Linux; elsewhere, and
    // on Windows, which has no epoll, the best the library was built with (poll or select).
    static unsigned pollingFlag(System system);
    // How the front waits for the first request heads it reads: woken by each arrival of bytes (epoll,
    // edge-triggered), or by polling the sockets, each one whose head is still incomplete looked at again
    // only after a short pause, so that bytes left unread don't wake the front again and again.
    enum class PreRead { edgeTriggered, paced };
    static PreRead preReadOn(System system);

    // When a new connection would pass the total or its address's limit, the connection that has got least
    // far with its request is dropped for it: one still reading its first request before one that has been
    // answered, one without its request line before one with it, the oldest first. Connections being
    // answered are never dropped; when only those are left, the new connection is refused: past its
    // address's cap, it is answered 503 first (over TLS once the handshake is made).
    struct Limits {
        int connectionsPerAddress = 16;
        // Programs on this machine, from any loopback address together.
        int loopbackConnections = protocol::limits::loopbackConnections;
        int totalConnections = 500;
        int idleTimeoutSeconds = 60;
        // Time for a whole request, headers and body, counted from the connection's start or from the end of
        // the answer before; not renewed by each line that arrives.
        std::chrono::milliseconds requestDeadline = std::chrono::seconds(10);
        // The system to wait for sockets as; tests run another's way here. On every system the first
        // request of a connection is read and judged before the library gets it (see PreRead).
        System system = thisSystem;
    };

    struct Io; // the I/O threads' side, in the source file

    // A request waiting for its answer. Lives as long as someone holds it; once the listener has closed or
    // the connection is gone, answers are dropped.
    class Exchange {
    public:
        const HostRequest &request() const { return req; }
        std::chrono::steady_clock::time_point started() const { return start; }
        // Main thread: the listener closed before the answer was given.
        bool isCancelled() const { return cancelled; }
        // Main thread: hands the answer to the I/O threads and resumes the connection; at most once.
        void answer(HostAnswer answer);

    private:
        friend struct Io;
        friend class HostListener;
        HostRequest req;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        std::shared_ptr<HostListenerCore> core;
        void *connection = nullptr;
        bool headersTaken = false; // the connection's I/O thread
        bool dispatched = false;   // the connection's I/O thread
        bool cancelled = false;    // main thread, under the core's lock
        std::optional<HostAnswer> ready;
    };

    // The certificate and key the listener serves TLS with.
    struct Tls {
        QByteArray certificatePem;
        QByteArray keyPem;
    };

    using Handler = std::function<void(std::shared_ptr<Exchange>)>;
    // The answer to a request refused before it reaches the handler (see HostRequest::refusal, and 413 and
    // 505 for heads the library can't read), with its method and target as far as they could be told.
    // Called on the listener's own threads.
    using Refusal = HostAnswer (*)(int status, QByteArrayView method, QByteArrayView target);

    // Serves `socket` (owned from now on, also on failure). Throws AppError when the library refuses. With
    // `tls`, connections speak TLS; a connection whose first byte is not a TLS handshake record is served
    // in clear beside them, its requests not `encrypted`.
    static std::unique_ptr<HostListener> start(ListenSocket socket, Limits limits, QObject *context,
                                               Handler handler, Refusal refusal,
                                               std::optional<Tls> tls = std::nullopt);
    ~HostListener();
    HostListener(const HostListener &) = delete;
    HostListener &operator=(const HostListener &) = delete;

    quint16 port() const { return boundPort; }
    // Cuts every connection, answered or not, and stops the I/O threads. Never waits for the main thread.
    void close();

private:
    HostListener() = default;
    std::shared_ptr<HostListenerCore> core;
    quint16 boundPort = 0;
};
