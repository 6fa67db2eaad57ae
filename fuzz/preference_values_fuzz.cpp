// Feeds arbitrary structured values to the preference file and opens it as the program does: saved
// peers, auto-download state, the records of files received, the share log and the shared folders.
//
// The first byte picks the key (its value modulo 5) and how the rest is stored: as the text after
// "key=" in the file itself, up to the first newline (bit 0x80), or as a list of strings, one a line, written
// through QSettings as the program writes lists. Each value is read back through every getter that parses it,
// changed through its setter, and read again from a new service on the same file.

#include "settings/settings_service.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <qcoro/qcorotask.h>

namespace {

QTemporaryDir *dir = nullptr;
QByteArray firstRun; // the preference file as a first run leaves it

const char *const keys[] = {"saved_peers", "auto_download", "auto_downloaded_ids", "share_log",
                            "monitored_folders"};

void check(bool condition) {
    if (!condition)
        std::abort();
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

// QCoro::waitFor never returns from a task that throws; a write to a readable file that fails is a fault.
template <typename T> T settle(QCoro::Task<T> task) {
    return QCoro::waitFor([](QCoro::Task<T> t) -> QCoro::Task<T> {
        try {
            co_return co_await std::move(t);
        } catch (const AppError &e) {
            std::fprintf(stderr, "%s\n", qPrintable(e.message()));
            std::abort();
        }
    }(std::move(task)));
}

SettingsService::Options options() {
    SettingsService::Options o(dir->filePath(QStringLiteral("config")), SecretStore::Backend::file);
    o.computerName = [] { return QStringLiteral("Fuzz"); };
    return o;
}

std::unique_ptr<SettingsService> open() {
    return settle(SettingsService::create(options()));
}

// The peers the JSON object under `key` names, as the program would look them up.
QStringList peerIds(SettingsService &settings, const QString &key) {
    const QJsonDocument doc = QJsonDocument::fromJson(settings.prefs()->value(key).toString().toUtf8());
    QStringList ids = doc.isObject() ? doc.object().keys() : QStringList();
    if (ids.size() > 8)
        ids.resize(8);
    ids.append(QStringLiteral("nobody"));
    return ids;
}

void savedPeers(SettingsService &settings, bool writable) {
    const QList<Peer> before = settings.savedPeers();
    for (const Peer &peer : before) {
        check(peer.port >= 0 && peer.port <= 65535 && !peer.onLan);
        check(Peer::fromJsonText(peer.toJsonText()) == peer);
    }
    if (!writable)
        return;
    const Peer added{QStringLiteral("f0f0f0f0"), QStringLiteral("Fuzz"), QStringLiteral("192.168.1.20"), 8723,
                     false};
    QList<Peer> others = before;
    others.removeIf([&](const Peer &p) { return p.id == added.id; });
    settle(settings.savePeer(added));
    check(settings.savedPeers() == others + QList<Peer>{added});
    check(open()->savedPeers() == others + QList<Peer>{added});
    settle(settings.removePeer(added.id));
    check(open()->savedPeers() == others);
}

void autoDownload(SettingsService &settings, bool writable) {
    const QStringList ids = peerIds(settings, QStringLiteral("auto_download"));
    QList<std::pair<bool, std::optional<QDateTime>>> before;
    for (const QString &id : ids)
        before.append({settings.autoDownloadEnabled(id), settings.autoDownloadSince(id)});
    if (!writable)
        return;
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(1767225600123);
    settle(settings.setAutoDownload(QStringLiteral("nobody"), true, since));
    const auto reopened = open();
    check(reopened->autoDownloadEnabled(QStringLiteral("nobody")));
    check(reopened->autoDownloadSince(QStringLiteral("nobody")) == since);
    // Turning one peer on leaves the others as they were.
    for (qsizetype i = 0; i + 1 < ids.size(); ++i)
        if (ids[i] != QLatin1String("nobody"))
            check(reopened->autoDownloadEnabled(ids[i]) == before[i].first &&
                  reopened->autoDownloadSince(ids[i]) == before[i].second);
}

void downloadedRecords(SettingsService &settings, bool writable) {
    const QStringList ids = peerIds(settings, QStringLiteral("auto_downloaded_ids"));
    QList<QHash<QString, DownloadRecord>> before;
    for (const QString &id : ids) {
        before.append(settings.downloadedRecords(id));
        const QHash<QString, QString> signatures = settings.autoDownloadedSignatures(id);
        for (auto it = before.last().cbegin(); it != before.last().cend(); ++it)
            check(signatures.value(it.key()) == it->sig);
    }
    if (!writable)
        return;
    const DownloadRecord record{QStringLiteral("1767225600123:5"), QStringLiteral("IMG.JPG"),
                                QStringLiteral("/tmp/IMG.JPG"), std::nullopt};
    settle(settings.recordDownload(QStringLiteral("nobody"), QStringLiteral("f1"), record.display,
                                   record.path, record.sig, record.uri));
    // Records are written a moment later, in batches; the end of a run writes them at once.
    settle(settings.flush());
    const auto reopened = open();
    check(reopened->downloadedRecords(QStringLiteral("nobody")).value(QStringLiteral("f1")) == record);
    for (qsizetype i = 0; i + 1 < ids.size(); ++i)
        if (ids[i] != QLatin1String("nobody"))
            check(reopened->downloadedRecords(ids[i]) == before[i]);
}

void shareLog(SettingsService &settings, bool writable) {
    const QList<ShareRecord> before = settings.shareRecords();
    for (const ShareRecord &record : before)
        check(ShareRecord::fromJsonText(record.toJsonText()) == record);
    if (!writable)
        return;
    ShareRecord record;
    record.time = Instant::fromMillis(1767225600123);
    record.deviceId = QStringLiteral("f0f0f0f0");
    record.deviceName = QStringLiteral("Fuzz");
    record.fileId = QStringLiteral("a1");
    record.path = QStringLiteral("Share/IMG.JPG");
    record.size = 5;
    record.modified = Instant::fromMillis(1767225000000);
    settle(settings.addShareRecord(record));
    settle(settings.flush());
    const QList<ShareRecord> after = open()->shareRecords();
    check(!after.isEmpty() && after.last() == record);
    check(after.size() <= SettingsService::shareLogCap && after.size() <= before.size() + 1);
}

void monitoredFolders(SettingsService &settings, bool writable) {
    const QList<MonitoredFolder> before = settings.monitoredFolders();
    for (const MonitoredFolder &folder : before)
        check(MonitoredFolder::fromJsonText(folder.toJsonText()) == folder);
    if (!writable)
        return;
    settle(settings.setMonitoredFolders(before));
    check(open()->monitoredFolders() == before);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_LOGGING_RULES", "*.debug=false;sendwick.*.warning=false");
    static QCoreApplication app(*argc, *argv);
    dir = new QTemporaryDir;
    // The identity and secrets a first run makes, kept for every input.
    settle(open()->flush());
    QFile prefs(SettingsService::preferenceFile(options()));
    check(prefs.open(QIODevice::ReadOnly));
    firstRun = prefs.readAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const QString key = QString::fromLatin1(keys[data[0] % 5]);
    const QByteArray value(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const bool raw = data[0] & 0x80;
    // Qt's own serialised values are Qt's to read, not the program's.
    if (raw && value.contains("@Variant("))
        return 0;
    const QString file = SettingsService::preferenceFile(options());
    {
        QFile prefs(file);
        check(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        prefs.write(firstRun);
        // One line: the value is the program's to read, the lines around it are Qt's file format.
        if (raw) {
            const qsizetype end = value.indexOf('\n');
            prefs.write("\n" + key.toLatin1() + "=" + value.first(end < 0 ? value.size() : end) + "\n");
        }
    }
    if (!raw) {
        QSettings prefs(file, QSettings::IniFormat);
        QStringList list;
        for (const QByteArray &line : value.split('\n'))
            list.append(QString::fromUtf8(line));
        prefs.setValue(key, list);
    }
    stamp(file);

    const auto settings = open();
    // A file QSettings can't read is kept as it is, and writing to it fails by design; what could be read
    // is still read.
    const bool writable = settings->prefs()->status() == QSettings::NoError;
    switch (data[0] % 5) {
    case 0:
        savedPeers(*settings, writable);
        break;
    case 1:
        autoDownload(*settings, writable);
        break;
    case 2:
        downloadedRecords(*settings, writable);
        break;
    case 3:
        shareLog(*settings, writable);
        break;
    case 4:
        monitoredFolders(*settings, writable);
        break;
    }
    return 0;
}
