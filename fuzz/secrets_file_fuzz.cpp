// Feeds arbitrary bytes as the private secrets file (the keychain's stand-in) and opens the settings on
// it: the PIN, host key, relay secret, issued tokens and their devices, and the tokens held for peers.
// A file that can't be read must be left exactly as it was; one that can must keep what it holds and
// take a new token.

#include "settings/settings_service.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <qcoro/qcorotask.h>

namespace {

QTemporaryDir *dir = nullptr;
QByteArray firstRun; // the preference file as a first run leaves it

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool same(const std::optional<TokenDevice> &a, const std::optional<TokenDevice> &b) {
    return a.has_value() == b.has_value() && (!a || (a->id == b->id && a->name == b->name));
}

// QSettings keeps files it read in a cache for the whole process and reads one again only when its size
// or modification time (in milliseconds) changed. Inputs rewrite the file faster than that, so each gets
// a modification time of its own.
void stamp(const QString &path) {
    static qint64 count = 0;
    QFile file(path);
    check(file.open(QIODevice::ReadWrite));
    check(file.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000 + ++count),
                           QFileDevice::FileModificationTime));
}

SettingsService::Options options() {
    SettingsService::Options o(dir->filePath(QStringLiteral("config")), SecretStore::Backend::file);
    o.computerName = [] { return QStringLiteral("Fuzz"); };
    return o;
}

std::unique_ptr<SettingsService> open() {
    return QCoro::waitFor(SettingsService::create(options()));
}

QString secretsFile() {
    return dir->filePath(QStringLiteral("config/secrets.json"));
}

void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    check(file.write(bytes) == bytes.size());
}

QByteArray read(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Secrets {
    QString pin;
    QString hostKey;
    QString relaySecret;
    QStringList tokens;
    QList<std::optional<TokenDevice>> devices;
    std::optional<QString> peerToken;

    static Secrets of(const SettingsService &settings) {
        Secrets s{settings.pin(),
                  settings.hostKey(),
                  settings.relaySecret(),
                  settings.issuedTokens(),
                  {},
                  settings.peerToken(QStringLiteral("f0f0f0f0"))};
        for (const QString &token : std::as_const(s.tokens))
            s.devices.append(settings.deviceForToken(token));
        return s;
    }
};

// Caught inside the coroutine: QCoro::waitFor never returns from a task that throws.
QCoro::Task<bool> tokenRefused(SettingsService &settings) {
    try {
        co_await settings.issueToken(QStringLiteral("f0f0f0f0"), QStringLiteral("Fuzz"));
    } catch (const AppError &) {
        co_return true;
    }
    co_return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_LOGGING_RULES", "*.debug=false;sendwick.*.warning=false");
    static QCoreApplication app(*argc, *argv);
    dir = new QTemporaryDir;
    QCoro::waitFor(open()->flush());
    firstRun = read(SettingsService::preferenceFile(options()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Qt drops a byte order mark that opens a key when it hands the key out, but not when it looks one
    // up, so such a key reads back as another once written: Qt's to settle, not the store's.
    if (bytes.contains("\"\xef\xbb\xbf"))
        return 0;
    write(SettingsService::preferenceFile(options()), firstRun);
    stamp(SettingsService::preferenceFile(options()));
    write(secretsFile(), bytes);

    auto settings = open();
    const Secrets seen = Secrets::of(*settings);
    if (!settings->secretStore()->readable()) {
        // Unknown secrets are never replaced, not even by a new token.
        check(!settings->takeProblems().isEmpty());
        check(QCoro::waitFor(tokenRefused(*settings)));
        settings.reset();
        check(read(secretsFile()) == bytes);
        return 0;
    }

    // A readable store always yields an identity, and a new token joins what it held.
    check(!seen.pin.isEmpty() && !seen.hostKey.isEmpty());
    const QString token =
        QCoro::waitFor(settings->issueToken(QStringLiteral("f0f0f0f0"), QStringLiteral("Fuzz")));
    const auto device = settings->deviceForToken(token);
    check(device && device->id == QLatin1String("f0f0f0f0") && device->name == QLatin1String("Fuzz"));
    QCoro::waitFor(settings->flush());
    settings.reset();

    const auto reopened = open();
    const Secrets kept = Secrets::of(*reopened);
    check(kept.pin == seen.pin && kept.hostKey == seen.hostKey && kept.relaySecret == seen.relaySecret &&
          kept.peerToken == seen.peerToken);
    check(kept.tokens == seen.tokens + QStringList{token});
    for (qsizetype i = 0; i < seen.tokens.size(); ++i)
        check(same(kept.devices[i], seen.devices[i]));
    check(same(kept.devices.last(), device));
    return 0;
}
