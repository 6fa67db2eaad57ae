#include "host_listener.h"

#include "sharing/address_limiter.h"
#include "sharing/host_protocol.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gnutls/gnutls.h>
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
#include <unistd.h>
#endif
#ifdef __linux__
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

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

struct ListenerFront;

// State shared by the I/O threads and the main thread. Only `suspended`, `closing` and the exchanges'
// `ready`/`cancelled` are touched by both, always under `mutex`; the lock is never held while waiting for
// the other thread, and the main thread never calls into the library while holding it.
struct HostListenerCore : std::enable_shared_from_this<HostListenerCore> {
    ~HostListenerCore();
    std::unique_ptr<ListenerFront> front; // accepts the connections for the library
    std::mutex mutex;
    bool closing = false;
    std::unordered_map<HostListener::Exchange *, std::shared_ptr<HostListener::Exchange>> suspended;

    // Reads every connection in clear: the front ends TLS and relays the plaintext of encrypted ones.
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
        int progress = 0;       // of the request being read: 0 nothing, 1 its line, 2 its headers
        bool busy = false;      // read completely and not yet answered in full
        bool dropped = false;   // shut down here; the library closes it soon
        bool encrypted = false; // relayed by the front from a TLS connection
    };

    HostListener::Limits limits;
    HostListener::Refusal refusal = nullptr;
    std::mutex connectionsMutex;
    std::optional<AddressLimiter> addresses; // connections not dropped, the front's included
    std::unordered_map<MHD_Connection *, Connection> connections;
    int live = 0; // connections not dropped, the front's included

    // Handed by the front to the library and not yet announced by it; their counts in `live` and
    // `addresses` move with them.
    struct HandedOver {
        std::optional<quint32> address;
        std::chrono::steady_clock::time_point since;
        bool encrypted = false;
    };
    std::unordered_map<MHD_socket, HandedOver> handedOver;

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

    // Under connectionsMutex: the library's connection that has got least far, among those of the address's
    // group when one is given; nothing when all are being answered.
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
// Per connection. The library reads a head into the first half and makes its records of fields,
// arguments and cookies in the other; a first head passed on by the front fits with room to spare
// (HeadLimits::maxRecordBytes). Heads of later requests on a kept-alive connection reach this listener's
// own checks up to about 90 KiB and about 1000 records (measured); only larger ones still meet the
// library's own 414 or 431. A larger pool would narrow that, but the library clears the whole pool
// between two requests of a connection, and it would all stay resident per kept-alive connection.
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

namespace {

// A server session and the socket it speaks over. The socket is read and written here, not by the
// library's own calls, so that the end of the peer's sending is only noted: told of it, the library
// would count the session broken and send nothing more, while the peer may still be reading.
struct TlsLink {
    gnutls_session_t handle = nullptr;
    qintptr socket = -1;
    bool peerEnded = false; // the peer has shut its sending side

    ~TlsLink() {
        if (handle)
            gnutls_deinit(handle);
    }

    static ssize_t pull(gnutls_transport_ptr_t link, void *data, size_t size) {
        auto *self = static_cast<TlsLink *>(link);
        const qint64 got = receiveBytes(self->socket, static_cast<char *>(data), qint64(size), false);
        if (got > 0)
            return ssize_t(got);
        if (got == 0)
            self->peerEnded = true;
        gnutls_transport_set_errno(self->handle, got == receiveFailed ? ECONNRESET : EAGAIN);
        return -1;
    }

    static ssize_t push(gnutls_transport_ptr_t link, const void *data, size_t size) {
        auto *self = static_cast<TlsLink *>(link);
        const qint64 sent = sendBytes(self->socket, static_cast<const char *>(data), qint64(size));
        if (sent >= 0)
            return ssize_t(sent);
        gnutls_transport_set_errno(self->handle, sent == sendNothingYet ? EAGAIN : EPIPE);
        return -1;
    }
};
using TlsSession = std::unique_ptr<TlsLink>;

bool tlsWouldBlock(qint64 code) {
    return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED;
}

// One TLS connection whose first head the front has judged, from then on carried between the peer (`net`,
// encrypted) and the library's end of a socket pair (`local`, plaintext). Each way has a buffer of fixed
// size, refilled only once it is empty, so a side that reads slowly holds back the other and nothing piles
// up. A side's end of sending is passed on once its buffer is empty: the peer's close as a shutdown of the
// library's end, the library's as a TLS close and a shutdown of the peer's connection, which is then read
// out for a moment (so that the answer can't be reset away) and closed.
struct Relay {
    using Clock = std::chrono::steady_clock;
    static constexpr qsizetype downBytes = 128 * 1024; // a read from the library, sent as TLS records
    static constexpr qsizetype upBytes = 32 * 1024;    // holds the head the front read, and the body after it

    qintptr net = -1;
    qintptr local = -1;
    TlsSession session;
    std::vector<char> up;  // from the peer, for the library
    qsizetype upStart = 0; // sent to the library up to here
    qsizetype upEnd = 0;
    std::vector<char> down; // from the library, for the peer
    qsizetype downStart = 0;
    qsizetype downEnd = 0;
    bool sendBlocked = false;  // a record waits for room in the peer's connection
    bool netEnded = false;     // the peer sends nothing more
    bool localEnded = false;   // the library sends nothing more, or takes nothing more
    bool localShut = false;    // the peer's end passed on
    bool netShut = false;      // the library's end passed on
    Clock::time_point closeBy; // once netShut

    ~Relay() {
        session.reset();
        closeConnection(net);
        closeConnection(local);
    }

    // Whatever can move now, moved; false once the relay is done or either side failed. Sets `again` when
    // bytes wait inside the TLS session, where no socket shows them.
    bool step(bool &again, std::chrono::milliseconds linger) {
        // A bounded share per wake-up, so one fast download doesn't keep the thread from the others.
        for (int round = 0; round < 16; ++round) {
            bool moved = false;
            if (!netEnded && upEnd < qsizetype(up.size())) {
                const ssize_t got = gnutls_record_recv(session->handle, up.data() + upEnd, up.size() - upEnd);
                if (got > 0) {
                    upEnd += got;
                    moved = true;
                } else if (got == 0 || (tlsWouldBlock(got) && session->peerEnded)) {
                    netEnded = true; // a close notice, or the connection shut
                    moved = true;
                } else if (!tlsWouldBlock(got)) {
                    return false;
                }
            }
            if (localEnded) {
                upStart = upEnd = 0; // nobody left to read it
            } else if (upEnd > upStart) {
                const qint64 sent = sendBytes(local, up.data() + upStart, upEnd - upStart);
                if (sent > 0) {
                    upStart += sent;
                    moved = true;
                } else if (sent != sendNothingYet) {
                    localEnded = true;
                    moved = true;
                }
                if (upStart == upEnd)
                    upStart = upEnd = 0;
            }
            if (netEnded && upEnd == 0 && !localShut) {
                shutdownSending(local);
                localShut = true;
            }
            if (!localEnded && downEnd == 0) {
                const qint64 got = receiveBytes(local, down.data(), qint64(down.size()), false);
                if (got > 0) {
                    downStart = 0;
                    downEnd = got;
                    moved = true;
                } else if (got != receiveNothingYet) {
                    localEnded = true;
                    moved = true;
                }
            }
            while (downEnd > downStart) {
                // At most one record per call; after a refusal to block, called again the same way.
                const ssize_t sent =
                    gnutls_record_send(session->handle, down.data() + downStart, size_t(downEnd - downStart));
                if (tlsWouldBlock(sent)) {
                    sendBlocked = true;
                    break;
                }
                if (sent < 0)
                    return false;
                sendBlocked = false;
                downStart += sent;
                moved = true;
            }
            if (downStart == downEnd)
                downStart = downEnd = 0;
            if (localEnded && downEnd == 0 && !netShut) {
                gnutls_bye(session->handle, GNUTLS_SHUT_WR); // a close notice; not waited for
                shutdownSending(net);
                netShut = true;
                closeBy = Clock::now() + linger;
            }
            if (netShut && netEnded)
                return false;
            if (!moved) {
                again = false;
                return true;
            }
        }
        again = true;
        return true;
    }

    // A side waited for neither way is left out: a socket whose peer has gone would be reported at every
    // wait and keep the thread spinning.
    void poll(std::vector<PolledSocket> &polled) const {
        PolledSocket peer{net};
        peer.wantRead = !netEnded && upEnd < qsizetype(up.size());
        peer.wantWrite = sendBlocked;
        PolledSocket library{local};
        library.wantRead = !localEnded && downEnd == 0;
        library.wantWrite = !localEnded && upEnd > upStart;
        for (PolledSocket *side : {&peer, &library})
            if (!side->wantRead && !side->wantWrite)
                side->descriptor = -1; // ignored by the wait
        polled.push_back(peer);
        polled.push_back(library);
    }
};

// A thread that carries the relays given to it, all in one loop of waiting on their sockets.
struct RelayThread {
    using Clock = Relay::Clock;
    std::chrono::milliseconds linger;
    qintptr wake[2] = {-1, -1}; // a byte written to wake[1] wakes the loop
    std::mutex mutex;
    std::vector<std::unique_ptr<Relay>> incoming; // under mutex
    bool stopping = false;                        // under mutex
    std::thread thread;

    explicit RelayThread(std::chrono::milliseconds lingerTime) : linger(lingerTime) {}
    ~RelayThread() {
        stop();
        for (const qintptr end : wake)
            if (end >= 0)
                closeConnection(end);
    }

    bool start() {
        if (!connectedPair(wake))
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }

    void signal() {
        const char byte = 0;
        sendBytes(wake[1], &byte, 1); // a wake-up already waiting is as good
    }

    void add(std::unique_ptr<Relay> relay) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(relay));
        }
        signal();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (thread.joinable()) {
            signal();
            thread.join();
        }
        incoming.clear();
    }

    void run() {
        std::vector<std::unique_ptr<Relay>> relays;
        std::vector<bool> pending; // stepped again without waiting
        std::vector<PolledSocket> polled;
        char drained[64];
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                for (auto &relay : incoming) {
                    relays.push_back(std::move(relay));
                    pending.push_back(true); // the head the front read is waiting
                }
                incoming.clear();
            }
            std::optional<Clock::time_point> next;
            bool anyPending = false;
            polled.clear();
            polled.push_back({wake[0]});
            for (size_t i = 0; i < relays.size(); ++i) {
                relays[i]->poll(polled);
                anyPending = anyPending || pending[i];
                if (relays[i]->netShut && (!next || relays[i]->closeBy < *next))
                    next = relays[i]->closeBy;
            }
            int timeout = -1;
            if (anyPending)
                timeout = 0;
            else if (next)
                timeout = int(std::clamp<qint64>(
                    std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count(), 0, 60000));
            if (!pollSockets(polled.data(), polled.size(), timeout))
                return;
            if (polled[0].readable)
                while (receiveBytes(wake[0], drained, sizeof drained, false) > 0) {
                }
            const auto now = Clock::now();
            for (size_t i = relays.size(); i-- > 0;) {
                const PolledSocket &peer = polled[1 + 2 * i];
                const PolledSocket &library = polled[2 + 2 * i];
                const bool ready = pending[i] || peer.readable || peer.writable || peer.hangUp ||
                                   library.readable || library.writable || library.hangUp;
                bool again = false;
                bool keep = !ready || relays[i]->step(again, linger);
                if (keep && relays[i]->netShut && relays[i]->closeBy <= now)
                    keep = false;
                // Bytes left inside the session, or a round cut short: served again without waiting.
                pending[i] = keep && (again || (relays[i]->upEnd < qsizetype(relays[i]->up.size()) &&
                                                gnutls_record_check_pending(relays[i]->session->handle) > 0));
                if (!keep) {
                    relays.erase(relays.begin() + qsizetype(i));
                    pending.erase(pending.begin() + qsizetype(i));
                }
            }
        }
    }
};

} // namespace

// Accepts the connections and holds each until its first request head has arrived whole. A head the
// library would read without complaint is left in the socket, unread, and the connection handed to the
// library; any other is answered here and the connection closed. Heads of later requests on a kept-alive
// connection are read by the library alone (see libraryMemoryBytes). The bytes are only peeked, so a
// socket stays readable while its head is incomplete: woken by each arrival where the system can
// (edge-triggered epoll), polled at a pace elsewhere (HostListener::PreRead).
// A connection that opens with a TLS handshake is made here too, without blocking, and its first head
// decrypted and judged the same way; the library then reads it in clear from one end of a socket pair,
// told the peer's address, while a relay thread carries the bytes between the other end and the peer.
struct ListenerFront {
    using Socket = MHD_socket;
    using Clock = std::chrono::steady_clock;
    struct Arriving {
        sockaddr_in peer{};
        std::optional<quint32> address;
        Clock::time_point since;
        int progress = 0;     // 1 once its request line is whole
        qsizetype peeked = 0; // bytes of the head seen so far
        bool closing = false; // answered: what still comes is read and thrown away until closeBy
        // Beyond its address's cap, counted nowhere: answered 503 once its first byte shows it speaks in
        // clear (see admitsOverCap).
        bool overCap = false;
        Clock::time_point closeBy;
        Clock::time_point pausedUntil; // paced: not looked at again before
        TlsSession session;            // from its first byte on, when that opened a TLS handshake
        bool handshaken = false;
        std::vector<char> plain; // the head as decrypted so far, once the handshake is made
        qsizetype plainSize = 0;
    };
    struct Ready {
        Socket socket;
        bool hangUp;
    };

    HostListenerCore *core = nullptr;
    HostListener::PreRead preRead = HostListener::PreRead::paced;
    HostProtocol::HeadLimits headLimits;
    Socket listenSocket = MHD_INVALID_SOCKET;
    std::atomic<bool> stopping = false;
    bool accepting = true;
#ifdef __linux__
    int poller = -1;
    int wake = -1;
#endif
    std::thread thread;
    std::unordered_map<Socket, Arriving> arriving; // this thread's alone
    std::optional<Clock::time_point> acceptPausedUntil;
    std::vector<char> buffer;
    std::vector<PolledSocket> polled; // paced: this round's sockets
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priorities = nullptr;
    std::vector<std::unique_ptr<RelayThread>> relays;
    size_t nextRelay = 0;

    // Long enough for an answer to be read before closing can reset the connection.
    static constexpr std::chrono::seconds lingerTime{2};
    // Paced: a socket whose bytes were peeked at waits this long before it is polled again, so a head sent
    // a byte at a time costs a peek per pause, not a spin; and the front wakes at least every
    // longestPolledWait to see whether it is stopping, having no wake-up descriptor there.
    static constexpr std::chrono::milliseconds pace{10};
    static constexpr std::chrono::milliseconds longestPolledWait{100};
    // Connections beyond their address's cap waiting here to be told so, at most one per address.
    static constexpr int maxOverCap = 16;
    // As many as the library has I/O threads: each carries its share of the TLS connections.
    static constexpr int relayThreads = 4;

    ~ListenerFront() {
        relays.clear();
        for (auto &[socket, entry] : arriving) {
            entry.session.reset();
            closeConnection(qintptr(socket));
        }
        if (priorities)
            gnutls_priority_deinit(priorities);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
        if (listenSocket != MHD_INVALID_SOCKET)
            closeListenSocket(qintptr(listenSocket));
#ifdef __linux__
        for (const int descriptor : {poller, wake})
            if (descriptor >= 0)
                ::close(descriptor);
#endif
    }

    bool open(Socket socket) {
        listenSocket = socket;
        if (preRead == HostListener::PreRead::paced)
            return true;
#ifdef __linux__
        poller = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (poller < 0 || wake < 0)
            return false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, wake, &event) != 0)
            return false;
        event.data.fd = listenSocket;
        return epoll_ctl(poller, EPOLL_CTL_ADD, listenSocket, &event) == 0;
#else
        return false;
#endif
    }

    // The identity TLS is made with, and the threads that carry the connections once their heads are
    // judged.
    bool startTls(const HostListener::Tls &tls) {
        // TLS 1.3, or 1.2 with forward-secret AEAD suites, for clients that have no 1.3.
        static const char wanted[] = "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:"
                                     "+AES-256-GCM:+CHACHA20-POLY1305:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA";
        if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
            credentials = nullptr;
            return false;
        }
        const gnutls_datum_t certificate{
            reinterpret_cast<unsigned char *>(const_cast<char *>(tls.certificatePem.constData())),
            unsigned(tls.certificatePem.size())};
        const gnutls_datum_t key{
            reinterpret_cast<unsigned char *>(const_cast<char *>(tls.keyPem.constData())),
            unsigned(tls.keyPem.size())};
        if (gnutls_certificate_set_x509_key_mem2(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM,
                                                 nullptr, 0) < 0)
            return false;
        if (gnutls_priority_init(&priorities, wanted, nullptr) != GNUTLS_E_SUCCESS) {
            priorities = nullptr;
            return false;
        }
        for (int i = 0; i < relayThreads; ++i) {
            relays.push_back(std::make_unique<RelayThread>(
                std::chrono::duration_cast<std::chrono::milliseconds>(lingerTime)));
            if (!relays.back()->start())
                return false;
        }
        return true;
    }

    // A server session on `socket`, not started.
    TlsSession openSession(Socket socket) const {
        auto session = std::make_unique<TlsLink>();
        session->socket = qintptr(socket);
        if (gnutls_init(&session->handle, GNUTLS_SERVER | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) {
            session->handle = nullptr;
            return nullptr;
        }
        gnutls_session_t made = session->handle;
        if (gnutls_priority_set(made, priorities) != GNUTLS_E_SUCCESS ||
            gnutls_credentials_set(made, GNUTLS_CRD_CERTIFICATE, credentials) != GNUTLS_E_SUCCESS)
            return nullptr;
        gnutls_certificate_server_set_request(made, GNUTLS_CERT_IGNORE);
        gnutls_transport_set_ptr(made, session.get());
        gnutls_transport_set_pull_function(made, &TlsLink::pull);
        gnutls_transport_set_push_function(made, &TlsLink::push);
        return session;
    }

    void stop() {
        stopping = true;
#ifdef __linux__
        if (wake >= 0) {
            const quint64 one = 1;
            [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        }
#endif
        if (thread.joinable())
            thread.join();
        // Each relay closes both its ends: the library sees its connections end.
        for (auto &relay : relays)
            relay->stop();
    }

    // Starts waiting for the bytes of a new connection.
    bool watch([[maybe_unused]] Socket socket) {
#ifdef __linux__
        if (preRead == HostListener::PreRead::edgeTriggered) {
            // Edge-triggered: each arrival of more is what wakes this up.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.fd = socket;
            return epoll_ctl(poller, EPOLL_CTL_ADD, socket, &event) == 0;
        }
#endif
        return true; // paced: every socket in `arriving` is polled
    }

    // A handshake may wait for room to send as well as for bytes.
    void watchWriting([[maybe_unused]] Socket socket) {
#ifdef __linux__
        if (preRead == HostListener::PreRead::edgeTriggered) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.fd = socket;
            epoll_ctl(poller, EPOLL_CTL_MOD, socket, &event);
        }
#endif
    }

    void unwatch([[maybe_unused]] Socket socket) {
#ifdef __linux__
        if (preRead == HostListener::PreRead::edgeTriggered)
            epoll_ctl(poller, EPOLL_CTL_DEL, socket, nullptr);
#endif
    }

    void setAccepting(bool on) {
        accepting = on;
#ifdef __linux__
        if (preRead == HostListener::PreRead::edgeTriggered) {
            epoll_event event{};
            event.events = on ? quint32(EPOLLIN) : 0u;
            event.data.fd = listenSocket;
            epoll_ctl(poller, EPOLL_CTL_MOD, listenSocket, &event);
        }
#endif
    }

    // The sockets that are ready, the listening one included; false when waiting failed.
    bool wait(std::vector<Ready> &ready, int timeoutMilliseconds) {
#ifdef __linux__
        if (preRead == HostListener::PreRead::edgeTriggered) {
            epoll_event events[64];
            const int count = epoll_wait(poller, events, 64, timeoutMilliseconds);
            if (count < 0)
                return errno == EINTR;
            for (int i = 0; i < count; ++i)
                if (events[i].data.fd != wake)
                    ready.push_back(
                        {events[i].data.fd, bool(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))});
            return true;
        }
#endif
        const auto now = Clock::now();
        auto until = now + longestPolledWait;
        if (timeoutMilliseconds >= 0)
            until = std::min(until, now + std::chrono::milliseconds(timeoutMilliseconds));
        polled.clear();
        if (accepting)
            polled.push_back({qintptr(listenSocket)});
        for (const auto &[socket, entry] : arriving) {
            if (entry.pausedUntil > now)
                until = std::min(until, entry.pausedUntil);
            else
                polled.push_back({qintptr(socket)});
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (polled.empty()) {
            std::this_thread::sleep_for(wait);
            return true;
        }
        if (!pollSockets(polled.data(), polled.size(), int(std::max<qint64>(wait.count(), 0))))
            return false;
        for (const PolledSocket &socket : polled)
            if (socket.readable || socket.hangUp)
                ready.push_back({Socket(socket.descriptor), socket.hangUp});
        return true;
    }

    void run() {
        buffer.resize(size_t(headLimits.maxHead + 1));
        std::vector<Ready> ready;
        while (!stopping) {
            ready.clear();
            if (!wait(ready, millisecondsToNextDeadline())) {
                qCDebug(lcHost).noquote()
                    << QStringLiteral("HostServer front: waiting for connections failed");
                return;
            }
            for (const Ready &socket : ready) {
                if (stopping)
                    return;
                if (socket.socket == listenSocket)
                    acceptAll();
                else
                    serve(socket.socket, socket.hangUp);
            }
            expire();
        }
    }

    Clock::time_point deadlineOf(const Arriving &entry) const {
        if (entry.closing)
            return entry.closeBy;
        return entry.overCap ? entry.since + lingerTime : entry.since + core->limits.requestDeadline;
    }

    int millisecondsToNextDeadline() const {
        std::optional<Clock::time_point> next = acceptPausedUntil;
        for (const auto &[socket, entry] : arriving) {
            const auto end = deadlineOf(entry);
            if (!next || end < *next)
                next = end;
        }
        if (!next)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
        return int(std::clamp<qint64>(left.count() + 1, 0, 60000));
    }

    // Heads that didn't arrive in time are cut without an answer, as the watchdog cuts the library's.
    void expire() {
        const auto now = Clock::now();
        if (acceptPausedUntil && *acceptPausedUntil <= now) {
            acceptPausedUntil.reset();
            setAccepting(true);
        }
        std::vector<Socket> late;
        for (const auto &[socket, entry] : arriving)
            if (deadlineOf(entry) <= now)
                late.push_back(socket);
        if (late.empty())
            return;
        std::lock_guard lock(core->connectionsMutex);
        for (const Socket socket : late)
            closeLocked(socket);
    }

    // Under connectionsMutex.
    void closeLocked(Socket socket) {
        const auto it = arriving.find(socket);
        if (it == arriving.end())
            return;
        if (!it->second.overCap) {
            --core->live;
            if (it->second.address)
                core->addresses->closed(*it->second.address);
        }
        arriving.erase(it);
        unwatch(socket);
        closeConnection(qintptr(socket));
    }

    void close(Socket socket) {
        std::lock_guard lock(core->connectionsMutex);
        closeLocked(socket);
    }

    // Under connectionsMutex: drops the connection that has got least far, here or in the library, among
    // those of the address's group when one is given. False when all are being answered.
    bool dropLeastAdvanced(std::optional<quint32> sameAddress) {
        std::optional<Socket> found;
        std::tuple<int, int, Clock::time_point> foundRank;
        for (const auto &[socket, entry] : arriving) {
            if (entry.overCap)
                continue;
            if (sameAddress && (!entry.address ||
                                AddressLimiter::keyOf(*entry.address) != AddressLimiter::keyOf(*sameAddress)))
                continue;
            const auto rank = std::tuple(0, entry.closing ? -1 : entry.progress, entry.since);
            if (!found || rank < foundRank) {
                found = socket;
                foundRank = rank;
            }
        }
        HostListenerCore::Connection *inLibrary = core->leastAdvanced(sameAddress);
        if (inLibrary &&
            (!found || std::tie(inLibrary->answered, inLibrary->progress, inLibrary->since) < foundRank)) {
            core->drop(*inLibrary);
            return true;
        }
        if (!found)
            return false;
        closeLocked(*found);
        return true;
    }

    // A connection its address has no room for, all of the address's others being answered, waits here to
    // be told so: at most one per address and maxOverCap in all, for a short while, so that the answers
    // cost the host next to nothing; any other is closed at once.
    bool admitsOverCap(quint32 address) const {
        int waiting = 0;
        for (const auto &[socket, entry] : arriving) {
            if (!entry.overCap)
                continue;
            if (AddressLimiter::keyOf(*entry.address) == AddressLimiter::keyOf(address))
                return false;
            ++waiting;
        }
        return waiting < maxOverCap;
    }

    void acceptAll() {
        while (true) {
            sockaddr_in peer{};
            qintptr accepted = -1;
            switch (acceptConnection(qintptr(listenSocket), &accepted, &peer)) {
            case AcceptOutcome::accepted:
                break;
            case AcceptOutcome::retry:
                continue;
            case AcceptOutcome::none:
                return;
            case AcceptOutcome::failed:
                // Out of descriptors or memory: the waiting connection stays ready, so stop looking at it
                // for a moment rather than spin.
                acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                setAccepting(false);
                return;
            }
            const Socket socket = Socket(accepted);
            Arriving entry;
            entry.peer = peer;
            entry.address = ipv4Of(reinterpret_cast<const sockaddr *>(&peer));
            entry.since = Clock::now();
            {
                std::lock_guard lock(core->connectionsMutex);
                const bool addressAdmits = !entry.address || core->addresses->admits(*entry.address) ||
                                           dropLeastAdvanced(entry.address);
                const bool admitted = addressAdmits && (core->live < core->limits.totalConnections ||
                                                        dropLeastAdvanced(std::nullopt));
                if (admitted) {
                    ++core->live;
                    if (entry.address)
                        core->addresses->opened(*entry.address);
                } else if (!addressAdmits && admitsOverCap(*entry.address)) {
                    entry.overCap = true;
                } else {
                    closeConnection(qintptr(socket));
                    continue;
                }
                arriving.emplace(socket, std::move(entry));
            }
            if (!watch(socket)) {
                close(socket);
                continue;
            }
            // The head often follows the handshake at once: looking now saves a wake-up per connection.
            serve(socket, false);
        }
    }

    void serve(Socket socket, bool hangUp) {
        const auto it = arriving.find(socket);
        if (it == arriving.end())
            return;
        Arriving &entry = it->second;
        if (entry.closing) {
            if (!discardInput(socket))
                close(socket);
            return;
        }
        if (entry.session) {
            serveEncrypted(socket, entry, hangUp);
            return;
        }
        const qint64 got = receiveBytes(qintptr(socket), buffer.data(), qint64(buffer.size()), true);
        if (got == 0 || got == receiveFailed) {
            close(socket);
            return;
        }
        if (got < 0)
            return;
        // A TLS connection opens with a handshake record: made here, and its head then read decrypted.
        if (credentials && buffer[0] == char(0x16)) {
            entry.session = openSession(socket);
            if (!entry.session) {
                close(socket);
                return;
            }
            watchWriting(socket);
            serveEncrypted(socket, entry, hangUp);
            return;
        }
        // The bytes stay in the socket, which so stays readable: not polled again for a moment. A socket
        // with nothing in it is polled on, and wakes the front as soon as bytes come.
        if (preRead == HostListener::PreRead::paced)
            entry.pausedUntil = Clock::now() + pace;
        if (entry.overCap) {
            refuse(socket, entry, 503, QByteArrayView(buffer.data(), got));
            return;
        }
        judge(socket, entry, QByteArrayView(buffer.data(), got), hangUp);
    }

    // Takes the handshake, then the decrypted head, as far as they have come. The session reads all that
    // has arrived, so nothing is left to wake the front until more comes; a complete record it holds
    // decrypted is read out here at once.
    void serveEncrypted(Socket socket, Arriving &entry, bool hangUp) {
        gnutls_session_t session = entry.session->handle;
        if (!entry.handshaken) {
            const int made = gnutls_handshake(session);
            if (tlsWouldBlock(made)) {
                if (hangUp || entry.session->peerEnded)
                    close(socket);
                return;
            }
            if (made != GNUTLS_E_SUCCESS) {
                close(socket);
                return;
            }
            entry.handshaken = true;
            entry.plain.resize(size_t(headLimits.maxHead + 1));
        }
        bool ended = hangUp;
        while (entry.plainSize < qsizetype(entry.plain.size())) {
            const ssize_t got = gnutls_record_recv(session, entry.plain.data() + entry.plainSize,
                                                   entry.plain.size() - size_t(entry.plainSize));
            if (got > 0) {
                entry.plainSize += got;
                continue;
            }
            if (got == 0 || (tlsWouldBlock(got) && entry.session->peerEnded)) {
                ended = true;
                break;
            }
            if (tlsWouldBlock(got))
                break;
            close(socket);
            return;
        }
        const QByteArrayView received(entry.plain.data(), entry.plainSize);
        if (received.isEmpty()) {
            if (ended)
                close(socket);
            return;
        }
        if (entry.overCap) {
            refuse(socket, entry, 503, received);
            return;
        }
        judge(socket, entry, received, ended);
    }

    // A first head as far as it has come.
    void judge(Socket socket, Arriving &entry, QByteArrayView received, bool ended) {
        // A head sent a byte at a time must not cost a pass over all of it per byte: it is judged again
        // only when a line has ended, the limit is passed or nothing more will come.
        const qsizetype got = received.size();
        const qsizetype seen = std::min(entry.peeked, got);
        entry.peeked = got;
        const bool lineEnded = std::memchr(received.data() + seen, '\n', size_t(got - seen)) != nullptr;
        if (!lineEnded && got <= headLimits.maxHead && !ended)
            return;
        const HostProtocol::HeadVerdict verdict = HostProtocol::judgeRequestHead(received, headLimits);
        if (verdict.requestLine)
            entry.progress = 1;
        switch (verdict.kind) {
        case HostProtocol::HeadVerdict::incomplete:
            // The rest will never come.
            if (ended)
                close(socket);
            return;
        case HostProtocol::HeadVerdict::refuse:
            refuse(socket, entry, verdict.status, received);
            return;
        case HostProtocol::HeadVerdict::pass:
            handOver(socket, entry);
            return;
        }
    }

    // Reads what has arrived and throws it away; false once the peer has closed or the socket failed.
    bool discardInput(Socket socket) {
        while (true) {
            const qint64 got = receiveBytes(qintptr(socket), buffer.data(), qint64(buffer.size()), false);
            if (got > 0)
                continue;
            return got == receiveNothingYet;
        }
    }

    // The answer in the same form as the library's: status line, "Connection: close" first, the answer's
    // own headers, the length and the date.
    static QByteArray serialise(const HostAnswer &answer) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                         QByteArray(MHD_get_reason_phrase_for(unsigned(answer.status))) +
                         "\r\nConnection: close";
        for (const auto &[name, value] : answer.headers)
            if (name.compare("Connection", Qt::CaseInsensitive) != 0)
                out += "\r\n" + name + ": " + value;
        out += "\r\nContent-Length: " + QByteArray::number(answer.body.size());
        out += "\r\nDate: " + QLocale::c()
                                  .toString(QDateTime::currentDateTimeUtc(),
                                            QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                  .toLatin1();
        return out + "\r\n\r\n" + answer.body;
    }

    void refuse(Socket socket, Arriving &entry, int status, QByteArrayView head) {
        // The first line's first two words, for the log.
        head = head.first(std::min(head.size(), headLimits.maxHead));
        while (head.startsWith('\r') || head.startsWith('\n'))
            head = head.sliced(1);
        head = head.first(std::min(head.size(), head.indexOf('\n') < 0 ? head.size() : head.indexOf('\n')));
        if (head.endsWith('\r'))
            head.chop(1);
        const qsizetype space = head.indexOf(' ');
        const QByteArrayView method = space < 0 ? head : head.first(space);
        QByteArrayView target = space < 0 ? QByteArrayView() : head.sliced(space + 1);
        if (const qsizetype end = target.indexOf(' '); end >= 0)
            target = target.first(end);
        const QByteArray answer = serialise(core->refusal(status, method, target));
        // A fresh connection's send buffer holds a short answer whole.
        if (!deliver(socket, entry, answer)) {
            close(socket);
            return;
        }
        shutdownSending(qintptr(socket));
        entry.closing = true;
        entry.closeBy = Clock::now() + lingerTime;
        if (!discardInput(socket))
            close(socket);
    }

    // Sends an answer whole, over TLS when the connection speaks it, and ends the session.
    bool deliver(Socket socket, Arriving &entry, const QByteArray &answer) {
        if (!entry.session)
            return sendBytes(qintptr(socket), answer.constData(), answer.size()) == answer.size();
        for (qsizetype sent = 0; sent < answer.size();) {
            const ssize_t taken = gnutls_record_send(entry.session->handle, answer.constData() + sent,
                                                     size_t(answer.size() - sent));
            if (taken <= 0)
                return false;
            sent += taken;
        }
        gnutls_bye(entry.session->handle, GNUTLS_SHUT_WR);
        // What still comes is thrown away unread.
        entry.session.reset();
        return true;
    }

    // The library takes the connection: a TLS one through a socket pair and a relay, the others as they
    // are. Either way it is told the peer's address, by which its per-address rules go.
    void handOver(Socket socket, Arriving &entry) {
        unwatch(socket);
        const sockaddr_in peer = entry.peer;
        Socket given = socket;
        std::unique_ptr<Relay> relay;
        if (entry.session) {
            qintptr ends[2];
            if (!connectedPair(ends)) {
                close(socket);
                return;
            }
            // Each answer's head and body reach the relay as separate reads: sent held back, the second
            // would wait for the peer's delayed acknowledgement of the first.
            sendWithoutDelay(qintptr(socket));
            relay = std::make_unique<Relay>();
            relay->net = qintptr(socket);
            relay->local = ends[0];
            relay->netEnded = entry.session->peerEnded;
            relay->session = std::move(entry.session);
            relay->up.resize(size_t(std::max(Relay::upBytes, entry.plainSize)));
            std::memcpy(relay->up.data(), entry.plain.data(), size_t(entry.plainSize));
            relay->upEnd = entry.plainSize;
            relay->down.resize(size_t(Relay::downBytes));
            given = Socket(ends[1]);
        }
        {
            std::lock_guard lock(core->connectionsMutex);
            core->handedOver[given] = {entry.address, entry.since, relay != nullptr};
        }
        arriving.erase(socket);
        // The library closes the socket when it can't take it; the relay closes its own.
        if (MHD_add_connection(core->daemon, given, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) ==
            MHD_YES) {
            if (relay)
                relays[nextRelay++ % relays.size()]->add(std::move(relay));
            return;
        }
        relay.reset();
        std::lock_guard lock(core->connectionsMutex);
        const auto it = core->handedOver.find(given);
        if (it == core->handedOver.end())
            return;
        --core->live;
        if (it->second.address)
            core->addresses->closed(*it->second.address);
        core->handedOver.erase(it);
    }
};

HostListenerCore::~HostListenerCore() = default;

struct HostListener::Io {
    static void log(void *, const char *format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        qCDebug(lcHost).noquote() << QStringLiteral("HostServer library: ") +
                                         QString::fromLocal8Bit(text).trimmed();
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
            // From the front: counted already, and its time runs from its acceptance.
            if (const auto it = core->handedOver.find(entry.socket); it != core->handedOver.end()) {
                entry.since = it->second.since;
                entry.encrypted = it->second.encrypted;
                core->handedOver.erase(it);
            } else {
                if (entry.address)
                    core->addresses->opened(*entry.address);
                ++core->live;
            }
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
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
            const auto address = ipv4Of(info->client_addr);
            exchange->req.fromLoopback = address && (*address >> 24) == 127;
        }
        exchange->connection = connection;
        exchange->core = core->shared_from_this();
        track(core, connection, [&exchange](auto &entry) {
            entry.progress = std::max(entry.progress, 1);
            exchange->req.encrypted = entry.encrypted;
        });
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
    // A body in a transfer coding is refused before the library reads it, so that its own answers to
    // malformed chunks can't happen.
    static int refusalOf(MHD_Connection *connection, const HostRequest &request, const char *version) {
        if (request.target.size() > HostRequest::maxTargetBytes)
            return 414;
        const MHD_ConnectionInfo *size =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (size && qsizetype(size->header_size) > HostRequest::maxHeaderBytes)
            return 431;
        if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) >
            HostRequest::maxHeaderFields)
            return 431;
        // The library takes the request line apart at its last space; one left in the target is malformed.
        if (request.target.contains(' '))
            return 400;
        if (version && qstrcmp(version, MHD_HTTP_VERSION_1_1) == 0 &&
            !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))
            return 400;
        if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return 411;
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
            if (const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range"))
                exchange.req.range = QByteArray(value);
            if (const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-Range"))
                exchange.req.ifRange = QByteArray(value);
            exchange.req.refusal = refusalOf(connection, exchange.req, version);
            if (exchange.req.refusal == 0)
                return MHD_YES;
            // Answered at once: the library then reads no body and closes the connection after the answer.
            track(core, connection, [](auto &entry) { entry.busy = true; });
            return queue(connection,
                         core->refusal(exchange.req.refusal, exchange.req.method, exchange.req.target));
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
        const qint64 offset = std::clamp<qint64>(answer.fileOffset, 0, answer.file.size());
        const qint64 length = answer.fileLength < 0
                                  ? answer.file.size() - offset
                                  : std::min(answer.fileLength, answer.file.size() - offset);
        if (answer.file.isOpen() && length > 0) {
            // Sent from the descriptor by the system, to the peer or, over TLS, to the front's relay.
            response = MHD_create_response_from_fd_at_offset64(quint64(length), answer.file.descriptor(),
                                                               quint64(offset));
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

#if defined(__linux__)
const HostListener::System HostListener::thisSystem = System::linuxKernel;
#elif defined(_WIN32)
const HostListener::System HostListener::thisSystem = System::windows;
#else
const HostListener::System HostListener::thisSystem = System::otherPosix;
#endif

unsigned HostListener::pollingFlag(System system) {
    return system == System::linuxKernel ? MHD_USE_EPOLL : MHD_USE_AUTO;
}

HostListener::PreRead HostListener::preReadOn(System system) {
    return system == System::linuxKernel ? PreRead::edgeTriggered : PreRead::paced;
}

std::unique_ptr<HostListener> HostListener::start(ListenSocket socket, Limits limits, QObject *context,
                                                  Handler handler, Refusal refusal, std::optional<Tls> tls) {
    std::unique_ptr<HostListener> listener(new HostListener());
    auto core = std::make_shared<HostListenerCore>();
    core->context = context;
    core->handler = std::move(handler);
    core->refusal = refusal;
    core->limits = limits;
    core->addresses.emplace(limits.connectionsPerAddress, limits.loopbackConnections);
    // Each I/O thread serves its own share of the connections, so a short request never waits behind a
    // full round of sends to every open download; measured with 200 downloads, four threads kept "/ping"
    // several times quicker than one. The library splits the connection limit among them.
    const unsigned threads = unsigned(std::clamp(limits.totalConnections, 1, ioThreads));
    // The total is kept here, not by the library: at its own limit it stops accepting, and no room could be
    // made. Its limit only leaves space for dropped connections still closing, and is split among threads.
    const unsigned libraryLimit = unsigned(limits.totalConnections) * 2 + 4 * threads;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | pollingFlag(limits.system) | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    // The front accepts, admits and hands each connection to the library.
    flags |= MHD_USE_NO_LISTEN_SOCKET;
    core->front = std::make_unique<ListenerFront>();
    core->front->core = core.get();
    core->front->preRead = preReadOn(limits.system);
    core->front->headLimits.maxTarget = HostRequest::maxTargetBytes;
    core->front->headLimits.maxHead = HostRequest::maxHeaderBytes;
    core->front->headLimits.maxFields = HostRequest::maxHeaderFields;
    if (!core->front->open(MHD_socket(socket.descriptor))) {
        core->front.reset(); // closes the socket
        throw AppError(QStringLiteral("The HTTP listener could not be started"));
    }
    if (tls && !core->front->startTls(*tls)) {
        core->front.reset(); // closes the socket
        throw AppError(QStringLiteral("The HTTP listener could not be started"));
    }
    core->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Io::access, core.get(),                //
                                    MHD_OPTION_EXTERNAL_LOGGER, &Io::log, nullptr,                      //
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
        core->front.reset(); // closes the socket
        throw AppError(QStringLiteral("The HTTP listener could not be started"));
    }
    core->watchdog = std::thread([raw = core.get()] { raw->watch(); });
    core->front->thread = std::thread([front = core->front.get()] { front->run(); });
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
    // No more connections are handed to the library after this.
    if (core->front)
        core->front->stop();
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
    core->front.reset();
}
