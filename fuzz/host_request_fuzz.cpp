// Feeds arbitrary requests to the host API's request handling without the network: routing, the token
// check, "/pair" body reading, header encoding and every route handler over a small real file index.
//
// Input: method, target, authorization and body separated by the first three newlines. In the target and
// the authorization, "$T" stands for an issued token and "$0".."$3" for the ids of the indexed files, and
// in the body "$P" stands for the PIN, so that the guarded routes and a successful pairing are reached too.

#include "index/file_index.h"
#include "settings/settings_service.h"
#include "sharing/host_protocol.h"
#include "sharing/host_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <qcoro/qcorotask.h>

namespace {

struct Fixture {
    QTemporaryDir dir;
    QString share;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<FileIndex> index;
    std::unique_ptr<HostServer> server;
    QString token;
    QStringList ids;
    QDateTime now = QDateTime::currentDateTime();

    void writeFiles() {
        QDir().mkpath(share + QStringLiteral("/sub"));
        const std::pair<const char *, QByteArray> files[] = {
            {"/IMG.JPG", QByteArray("\xff\xd8\xff\xe0 jpeg")},
            {"/clip.MP4", QByteArray("video")},
            {"/Café menu.pdf", QByteArray("%PDF")},
            {"/sub/empty", QByteArray()},
        };
        for (const auto &[name, bytes] : files) {
            QFile file(share + QString::fromUtf8(name));
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
        }
    }

    // Deletions may have emptied the folder and pairings add tokens; put things back so every run starts
    // alike.
    void restore() {
        if (settings->issuedTokens().size() > 20) {
            QCoro::waitFor(settings->clearTokens());
            token = QCoro::waitFor(settings->issueToken(QStringLiteral("f0f0f0f0"), QStringLiteral("Fuzz")));
        }
        if (index->fileCount() == 4)
            return;
        writeFiles();
        QCoro::waitFor(index->refresh());
    }
};

Fixture *fixture = nullptr;

QByteArray substitute(QByteArray text) {
    text.replace("$T", fixture->token.toUtf8());
    for (int i = 0; i < fixture->ids.size(); ++i)
        text.replace("$" + QByteArray::number(i), fixture->ids[i].toUtf8());
    return text;
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    static QCoreApplication app(*argc, *argv);
    fixture = new Fixture;
    fixture->share = fixture->dir.filePath(QStringLiteral("share"));
    fixture->writeFiles();
    fixture->settings = QCoro::waitFor(SettingsService::create(
        {fixture->dir.filePath(QStringLiteral("config")), SecretStore::Backend::file}));
    fixture->index = std::make_unique<FileIndex>();
    QCoro::waitFor(
        fixture->index->setFolders({MonitoredFolder{fixture->share, QStringLiteral("Share"), {}}}));
    for (const SharedFile &file : fixture->index->files())
        fixture->ids.append(file.id);
    fixture->token =
        QCoro::waitFor(fixture->settings->issueToken(QStringLiteral("f0f0f0f0"), QStringLiteral("Fuzz")));
    fixture->server = std::make_unique<HostServer>(fixture->index.get(), fixture->settings.get());
    // Every request comes an hour after the last, so a lock never hides the pairing code from the fuzzer.
    fixture->server->setClock([] { return fixture->now = fixture->now.addSecs(3600); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> parts;
    qsizetype from = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype end = input.indexOf('\n', from);
        if (end < 0)
            break;
        parts.append(input.mid(from, end - from));
        from = end + 1;
    }
    parts.append(input.mid(from));
    while (parts.size() < 4)
        parts.append(QByteArray());

    HostRequest request;
    request.method = parts[0];
    request.target = substitute(parts[1]);
    if (!parts[2].isEmpty())
        request.authorization = substitute(parts[2]);
    request.body = QByteArray(parts[3]).replace("$P", fixture->settings->pin().toUtf8());
    request.bodyTooLarge = request.body.size() > HostProtocol::maxBodyBytes;
    if (request.bodyTooLarge)
        request.body.clear();

    // The pure parts on their own.
    const HostProtocol::Route route = HostProtocol::matchRoute(request.method, request.target);
    HostProtocol::readPairRequest(parts[3]);
    HostProtocol::readProofRequest(parts[3]);
    const QString text = QString::fromUtf8(input);
    const QByteArray encoded = HostProtocol::encodeUriComponent(text);
    for (char c : encoded)
        check(c > 0x20 && c < 0x7f && c != '"' && c != '\\');
    HostProtocol::isImageName(text);
    HostProtocol::bearerToken(request.authorization);
    // A head that passes is never refused while only part of it has arrived.
    const HostProtocol::HeadVerdict head = HostProtocol::judgeRequestHead(input);
    check(head.kind != HostProtocol::HeadVerdict::refuse || head.status != 0);
    if (head.kind == HostProtocol::HeadVerdict::pass && input.size() <= 4096)
        for (qsizetype length = 0; length < input.size(); ++length)
            check(HostProtocol::judgeRequestHead(input.first(length)).kind !=
                  HostProtocol::HeadVerdict::refuse);

    // The whole handling, with the invariants every answer keeps.
    const int failuresBefore = fixture->server->failedAttempts();
    HostAnswer answer = QCoro::waitFor(fixture->server->respond(request));
    check(answer.header("Access-Control-Allow-Origin") == "*");
    check(answer.header("Access-Control-Allow-Methods") == "GET, POST, OPTIONS");
    check(answer.header("Access-Control-Allow-Headers") == "Authorization, Content-Type");
    check(answer.status != 500);
    using Kind = HostProtocol::RouteKind;
    switch (route.kind) {
    case Kind::options:
        check(answer.status == 200 && answer.body.isEmpty() && !answer.file.isOpen());
        break;
    case Kind::notFound:
        check(answer.status == 404 && answer.body == "Route not found");
        break;
    case Kind::ping:
        check(answer.status == 200);
        break;
    case Kind::pair:
        check(answer.status == 200 || answer.status == 401);
        check(fixture->server->failedAttempts() == (answer.status == 200 ? 0 : failuresBefore + 1));
        break;
    case Kind::proof: // open to anyone: a MAC, an unknown token or a malformed body
        check(answer.status == 200 || answer.status == 400 || answer.status == 404);
        break;
    default:
        if (!fixture->server->authorized(request))
            check(answer.status == 401 && (route.head || answer.body == R"({"error":"unauthorized"})"));
        else
            check(answer.status == 200 || answer.status == 404);
    }
    if (route.head)
        check(answer.body.isEmpty() && !answer.file.isOpen());
    fixture->restore();
    return 0;
}
