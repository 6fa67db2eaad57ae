#include "host_server.h"

#include "index/file_index.h"
#include "platform/file_system.h"
#include "settings/settings_service.h"
#include "sharing/host_identity.h"
#include "utils/alive.h"
#include "utils/byte_range.h"
#include "utils/errors.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

#include <QDebug>
#include <QMimeDatabase>

using namespace HostProtocol;

namespace {

constexpr int listenBacklog = 1024;

HostAnswer jsonAnswer(int status, QByteArray body) {
    HostAnswer answer;
    answer.status = status;
    answer.setHeader("Content-Type", "application/json; charset=utf-8");
    answer.body = std::move(body);
    return answer;
}

HostAnswer errorAnswer(int status, std::string_view code) {
    return jsonAnswer(status, JsonObjectWriter().add(wire(protocol::keys::error), wire(code)).finish());
}

HostAnswer textAnswer(int status, const QByteArray &text) {
    HostAnswer answer;
    answer.status = status;
    answer.setHeader("Content-Type", "text/plain; charset=utf-8");
    answer.body = text;
    return answer;
}

HostAnswer unauthorized() {
    return errorAnswer(401, protocol::errors::unauthorized);
}

// Added over whatever a handler set, on every answer.
void addCrossOriginHeaders(HostAnswer &answer) {
    answer.setHeader("Access-Control-Allow-Origin", "*");
    answer.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    answer.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
}

// Requests the listener found unfit to serve; the connection is not used again. Made on the listener's
// threads too, so it touches nothing but its argument.
HostAnswer refusalAnswer(int status) {
    if (status == 503) {
        HostAnswer answer = errorAnswer(503, protocol::errors::busy);
        answer.setHeader("Connection", "close");
        addCrossOriginHeaders(answer);
        return answer;
    }
    const char *text = "Bad Request";
    switch (status) {
    case 411:
        text = "Length Required";
        break;
    case 413:
        text = "Content Too Large";
        break;
    case 414:
        text = "URI Too Long";
        break;
    case 431:
        text = "Request Header Fields Too Large";
        break;
    case 505:
        text = "HTTP Version Not Supported";
        break;
    default:
        break;
    }
    HostAnswer answer = textAnswer(status, text);
    answer.setHeader("Connection", "close");
    addCrossOriginHeaders(answer);
    return answer;
}

// By the extension alone: a name without one gets the fallback, never a guess from the whole name
// (README, Makefile).
QString mediaTypeOf(const QString &fileName, const QString &fallback) {
    static const QMimeDatabase database;
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot < 0)
        return fallback;
    const QMimeType type =
        database.mimeTypeForFile(QStringLiteral("file") + fileName.mid(dot), QMimeDatabase::MatchExtension);
    return type.isDefault() ? fallback : type.name();
}

// Request text is logged as sent except for control characters, which could forge log lines.
QString printable(const QByteArray &text) {
    QByteArray out = text;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return QString::fromUtf8(out);
}

// One line per request; also called on the listener's threads.
void logRequest(qint64 elapsedMilliseconds, const QByteArray &method, int status, const QByteArray &target) {
    qCDebug(lcHostRequests).noquote() << QStringLiteral("HostServer request: %1 %2ms %3 %4 %5")
                                             .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))
                                             .arg(elapsedMilliseconds)
                                             .arg(printable(method))
                                             .arg(status)
                                             .arg(printable(target));
}

// Requests refused before they reach the handler, answered on the listener's threads at once.
HostAnswer refuseUnfit(int status, QByteArrayView method, QByteArrayView target) {
    logRequest(0, method.toByteArray(), status, target.toByteArray());
    return refusalAnswer(status);
}

// The shared folder that `file` was found in and the file's path below it. The folder whose label the
// display path carries is the one whose scan found it; nested shared folders both hold the file.
std::optional<std::pair<QString, QString>> placeOf(const FileIndex &index, const SharedFile &file) {
    std::optional<std::pair<QString, QString>> place;
    for (const MonitoredFolder &folder : index.folders()) {
        if (folder.path.isEmpty())
            continue;
        const QString prefix = folder.path.endsWith(FileSystem::separator())
                                   ? folder.path
                                   : folder.path + FileSystem::separator();
        if (!file.absolutePath.startsWith(prefix) || file.absolutePath.size() == prefix.size())
            continue;
        place.emplace(folder.path, file.absolutePath.mid(prefix.size()));
        if (file.path.startsWith(folder.label + u'/'))
            break;
    }
    return place;
}

// A file no shared folder holds any more is treated as gone.
ServedFile openShared(const FileIndex &index, const SharedFile &file) {
    const auto place = placeOf(index, file);
    return place ? ServedFile::openBeneath(place->first, place->second) : ServedFile();
}

} // namespace

HostServer::HostServer(FileIndex *index, SettingsService *settings, QObject *parent)
    : QObject(parent), index(index), settings(settings) {
    connect(index, &FileIndex::changed, this, [this] { filesBody = QByteArray(); });
}

HostServer::~HostServer() {
    listener.reset();
}

QCoro::Task<void> HostServer::start() {
    if (listener)
        co_return;
    ListenSocket socket = openIpv4ListenSocket(preferredPort, listenBacklog);
    if (!socket.isValid() && preferredPort != 0)
        socket = openIpv4ListenSocket(0, listenBacklog);
    if (!socket.isValid())
        throw NetworkError(0, socket.error);
    // Without a readable secret store there is no certificate: then only "/ping" is served, in clear.
    std::optional<HostListener::Tls> tls;
    identity.reset();
    if (std::optional<HostIdentity> kept = HostIdentity::ensure(*settings->secretStore())) {
        identity = kept->fingerprint;
        tls = HostListener::Tls{kept->certificatePem, kept->keyPem};
    }
    listener = HostListener::start(
        socket, limits, this,
        [this](std::shared_ptr<HostListener::Exchange> exchange) {
            auto task = serve(std::move(exchange));
            Q_UNUSED(task)
        },
        &refuseUnfit, std::move(tls));
    qCDebug(lcHost).noquote() << QStringLiteral("HostServer listening on 0.0.0.0:") +
                                     QString::number(listener->port());
}

QCoro::Task<void> HostServer::stop() {
    listener.reset();
    co_return;
}

int HostServer::port() const {
    return listener ? listener->port() : 0;
}

bool HostServer::isListening() const {
    return bool(listener);
}

bool HostServer::authorized(const HostRequest &request) const {
    const auto token = tokenOf(request);
    if (!token)
        return false;
    bool issued = false;
    for (const QString &candidate : settings->issuedTokens())
        issued |= constantTimeEquals(candidate, *token);
    return issued;
}

QCoro::Task<void> HostServer::serve(std::shared_ptr<HostListener::Exchange> exchange) {
    const Alive self(this);
    // No PIN, token or file crosses the network in clear: only "/ping" is answered without TLS, besides
    // requests from this machine when that is allowed.
    const HostRequest &asked = exchange->request();
    HostAnswer answer;
    if (!asked.encrypted && asked.refusal == 0 && !(clearLoopback && asked.fromLoopback) &&
        matchRoute(asked.method, asked.target).kind != RouteKind::ping) {
        answer = errorAnswer(403, protocol::errors::tlsRequired);
        addCrossOriginHeaders(answer);
    } else {
        answer = co_await respond(asked);
    }
    if (!self)
        co_return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - exchange->started());
    logRequest(elapsed.count(), asked.method, answer.status, asked.target);
    exchange->answer(std::move(answer));
}

QCoro::Task<HostAnswer> HostServer::respondRelayed(HostRequest request) {
    const Alive self(this);
    const auto started = std::chrono::steady_clock::now();
    const QByteArray method = request.method;
    const QByteArray target = request.target;
    HostAnswer answer = co_await respond(std::move(request));
    if (!self)
        co_return answer; // the server went while answering; nothing is left to log to
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logRequest(elapsed.count(), method, answer.status, target);
    co_return answer;
}

QCoro::Task<HostAnswer> HostServer::respond(HostRequest request) {
    const Route matched = matchRoute(request.method, request.target);
    HostAnswer answer;
    if (request.refusal != 0) {
        answer = refusalAnswer(request.refusal);
    } else if (matched.kind != RouteKind::options) {
        try {
            answer = co_await route(matched, std::move(request));
        } catch (const std::exception &error) {
            qCDebug(lcHost).noquote()
                << QStringLiteral("HostServer handler error: ") + QString::fromUtf8(error.what());
            answer = textAnswer(500, "Internal Server Error");
        } catch (...) {
            answer = textAnswer(500, "Internal Server Error");
        }
        if (matched.head) {
            answer.body.clear();
            answer.file.close();
        }
    }
    addCrossOriginHeaders(answer);
    co_return answer;
}

QCoro::Task<HostAnswer> HostServer::route(Route matched, HostRequest request) {
    switch (matched.kind) {
    case RouteKind::ping:
        co_return ping();
    case RouteKind::pair:
        co_return co_await pair(std::move(request));
    case RouteKind::proof:
        co_return proof(request);
    case RouteKind::options:
    case RouteKind::notFound:
        break;
    case RouteKind::files:
    case RouteKind::download:
    case RouteKind::thumbnail:
    case RouteKind::deleteFile: {
        // The token is checked before anything else, the id included.
        if (!authorized(request))
            co_return unauthorized();
        // A download tells its own use, once it knows whether it was a repeat.
        if (matched.kind != RouteKind::download)
            emit tokenUsed(*tokenOf(request), clock(), false);
        if (matched.kind == RouteKind::files)
            co_return files();
        if (matched.kind == RouteKind::download)
            co_return co_await download(matched.id, *tokenOf(request), std::move(request), matched.head);
        if (matched.kind == RouteKind::thumbnail)
            co_return thumbnail(matched.id);
        co_return co_await deleteFile(matched.id, *tokenOf(request));
    }
    }
    co_return textAnswer(404, QByteArray(latin1(protocol::routeNotFoundText).latin1(),
                                         latin1(protocol::routeNotFoundText).size()));
}

HostAnswer HostServer::ping() const {
    return jsonAnswer(200, JsonObjectWriter()
                               .add(wire(protocol::keys::app), wire(protocol::appName))
                               .add(wire(protocol::keys::id), settings->deviceId())
                               .add(wire(protocol::keys::name), settings->deviceName())
                               .add(wire(protocol::keys::files), index->fileCount())
                               .finish());
}

HostAnswer HostServer::files() {
    if (filesBody.isNull()) {
        const QList<SharedFile> all = index->files();
        // Keys, punctuation, size and time take under 100 bytes an entry; text beyond ASCII just grows the
        // buffer once more.
        qsizetype estimate = 16;
        for (const SharedFile &file : all)
            estimate += 100 + file.path.size() + file.name.size() + file.id.size();
        QByteArray body;
        body.reserve(estimate);
        body.append("{\"").append(
            QByteArrayView(protocol::keys::files.data(), qsizetype(protocol::keys::files.size())));
        body.append("\":[");
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (i > 0)
                body.append(',');
            all[i].appendClientJson(body);
        }
        body.append("]}");
        filesBody = std::move(body);
    }
    return jsonAnswer(200, filesBody);
}

QCoro::Task<HostAnswer> HostServer::pair(HostRequest request) {
    const QDateTime now = clock();
    if (lockEnd && now < *lockEnd)
        co_return jsonAnswer(
            429, JsonObjectWriter()
                     .add(wire(protocol::keys::error), wire(protocol::errors::locked))
                     .add(wire(protocol::keys::retryAfter), retryAfterSeconds(now.msecsTo(*lockEnd)))
                     .finish());

    // A body over the cap is judged like any unreadable one.
    const PairRequest body = readPairRequest(request.bodyTooLarge ? QByteArray() : request.body);
    // No PIN (an unreadable keychain) means no pairing, not pairing with an empty PIN.
    if (body.pin && !settings->pin().isEmpty() && constantTimeEquals(body.pin->trimmed(), settings->pin())) {
        failures = 0;
        lockEnd.reset();
        const Alive self(this);
        SettingsService *store = settings;
        const QString token = co_await store->issueToken(body.deviceId, body.deviceName, now);
        if (!self)
            throw AppError(QStringLiteral("The host server was closed"));
        emit devicePaired(body.deviceName, request.encrypted && identity
                                               ? HostIdentity::pairingCode(*identity, token.toUtf8())
                                               : QString());
        co_return jsonAnswer(200, JsonObjectWriter()
                                      .add(wire(protocol::keys::token), token)
                                      .add(wire(protocol::keys::name), settings->deviceName())
                                      .finish());
    }
    ++failures;
    if (failures >= 5)
        lockEnd = now.addSecs(lockoutDuration().count());
    co_return errorAnswer(401, protocol::errors::invalidPin);
}

// Open to anyone: the answer is of use only to whoever already knows the token's digest, and it proves
// possession of the token without giving it away.
HostAnswer HostServer::proof(const HostRequest &request) const {
    const std::optional<ProofRequest> body =
        request.bodyTooLarge ? std::nullopt : readProofRequest(request.body);
    if (!body)
        return errorAnswer(400, protocol::errors::badRequest);
    std::optional<QString> held;
    for (const QString &candidate : settings->issuedTokens())
        if (constantTimeEquals(tokenId(candidate), body->tokenId))
            held = candidate;
    if (!held)
        return errorAnswer(404, protocol::errors::unknownToken);
    return jsonAnswer(200,
                      JsonObjectWriter()
                          .add(wire(protocol::keys::mac), proofMac(*held, body->nonce, settings->deviceId()))
                          .finish());
}

// A line of the share history: who (by the token's device), what and when.
ShareRecord HostServer::shareRecord(const SharedFile &file, const QString &token) const {
    const std::optional<TokenDevice> device = settings->deviceForToken(token);
    ShareRecord record;
    record.time = Instant::fromDateTime(clock());
    record.deviceId = device ? device->id : QString();
    record.deviceName = device ? device->name : QStringLiteral("Unknown device");
    record.fileId = file.id;
    record.path = file.path;
    record.size = file.size;
    record.modified = file.modified;
    return record;
}

QCoro::Task<HostAnswer> HostServer::download(QString id, QString token, HostRequest request, bool head) {
    const std::optional<SharedFile> file = index->fileById(id);
    if (!file)
        co_return errorAnswer(404, protocol::errors::notFound);
    ShareRecord record = shareRecord(*file, token);
    // Recorded before the disk is looked at, so that answers 410 and HEAD requests are recorded too.
    const Alive self(this);
    const bool firstRequest = co_await settings->addShareRecord(record);
    if (!self)
        throw AppError(QStringLiteral("The host server was closed"));
    emit tokenUsed(token, clock(), firstRequest);
    if (firstRequest)
        emit fileRequested(record.deviceName, file->name);

    ServedFile served = openShared(*index, *file);
    if (served.status() == ServedFile::Status::missing)
        co_return errorAnswer(410, protocol::errors::gone);
    if (served.status() == ServedFile::Status::failed)
        throw FileSystemError(QStringLiteral("Could not open ") + file->absolutePath);
    HostAnswer answer;
    answer.setHeader("Content-Type",
                     mediaTypeOf(file->name, QStringLiteral("application/octet-stream")).toUtf8());
    answer.setHeader("Content-Disposition",
                     "attachment; filename=\"" + encodeUriComponent(file->name) + "\"");
    // Resuming: the tag is what the file is now, so a client holding the start of an older version is
    // sent the whole new one (If-Range), never its tail. HEAD answers as it always has, whole.
    const qint64 size = served.size();
    const QByteArray tag = ByteRange::entityTag(served.modifiedNanoseconds(), size);
    answer.setHeader("Accept-Ranges", "bytes");
    answer.setHeader("ETag", tag);
    const ByteRange::Request range = head || !ByteRange::ifRangeHolds(request.ifRange, tag)
                                         ? ByteRange::Request()
                                         : ByteRange::parse(request.range, size);
    if (range.kind == ByteRange::Request::unsatisfiable) {
        HostAnswer refused = errorAnswer(416, protocol::errors::rangeNotSatisfiable);
        refused.setHeader("Accept-Ranges", "bytes");
        refused.setHeader("ETag", tag);
        refused.setHeader("Content-Range", ByteRange::unsatisfiedRange(size));
        co_return refused;
    }
    if (range.kind == ByteRange::Request::partial) {
        answer.status = 206;
        answer.setHeader("Content-Range", ByteRange::contentRange(range.span, size));
        answer.fileOffset = range.span.start;
        answer.fileLength = range.span.length;
    }
    answer.file = std::move(served);
    co_return answer;
}

HostAnswer HostServer::thumbnail(const QString &id) const {
    const std::optional<SharedFile> file = index->fileById(id);
    if (!file)
        return errorAnswer(404, protocol::errors::notFound);
    if (!isImageName(file->name))
        return errorAnswer(404, protocol::errors::noThumb);
    ServedFile served = openShared(*index, *file);
    if (served.status() == ServedFile::Status::missing)
        return errorAnswer(410, protocol::errors::gone);
    if (served.status() == ServedFile::Status::failed)
        throw FileSystemError(QStringLiteral("Could not open ") + file->absolutePath);
    HostAnswer answer;
    answer.setHeader("Content-Type", mediaTypeOf(file->name, QStringLiteral("image/jpeg")).toUtf8());
    answer.setHeader("Cache-Control", "no-store");
    answer.file = std::move(served);
    return answer;
}

QCoro::Task<HostAnswer> HostServer::deleteFile(QString id, QString token) {
    const std::optional<SharedFile> file = index->fileById(id);
    if (!file)
        co_return errorAnswer(404, protocol::errors::notFound);
    // A file already gone counts as deleted; a link on the way to it declines.
    const auto place = placeOf(*index, *file);
    if (place && ServedFile::removeBeneath(place->first, place->second) == ServedFile::Removal::declined)
        co_return errorAnswer(403, protocol::errors::deleteDeclined);
    index->removeFile(id);
    // Who deleted what stays in the history beside what was fetched.
    ShareRecord record = shareRecord(*file, token);
    record.deleted = true;
    const Alive self(this);
    co_await settings->addShareRecord(record);
    if (self)
        emit fileDeleted(record.deviceName, file->name);
    co_return jsonAnswer(200, JsonObjectWriter().add(wire(protocol::keys::ok), true).finish());
}
