#include "services/settings_service.h"
#include "test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

namespace {
bool matches(const QString &pattern, const QString &text) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}
} // namespace

class SettingsServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<SettingsService> open() { return makeTestSettings(dir.path()); }

private slots:
    void init() { QVERIFY(dir.isValid()); }
    void cleanup() { dir.remove(), dir = {}; }

    void identityIsCreatedOnceAndKept() {
        QString id, pin, key;
        {
            auto s = open();
            id = s->deviceId();
            pin = s->pin();
            key = s->hostKey();
            QVERIFY(matches(QStringLiteral("[0-9a-f]{8}"), id));
            QVERIFY(matches(QStringLiteral("[0-9]{6}"), pin));
            QVERIFY(matches(QStringLiteral("[0-9a-f]{64}"), key));
            runTask(s->flush());
        }
        auto again = open();
        QCOMPARE(again->deviceId(), id);
        QCOMPARE(again->pin(), pin);
        QCOMPARE(again->hostKey(), key);
    }

    void secretsNeverReachThePlainFile() {
        auto s = open();
        const QString token = runTask(s->issueToken(QStringLiteral("cafe0001"), QStringLiteral("Phone")));
        runTask(s->setPeerToken(QStringLiteral("beef0002"), QStringLiteral("0123456789abcdef01234567")));
        runTask(s->flush());
        QFile plain(s->preferenceFilePath());
        QVERIFY(plain.open(QIODevice::ReadOnly));
        const QByteArray text = plain.readAll();
        QVERIFY(text.contains("device_id"));
        for (const QString &secret :
             {s->pin(), s->hostKey(), token, QStringLiteral("0123456789abcdef01234567")})
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY(!text.contains("host_tokens"));
        QFile secrets(s->secretStore()->fallbackFilePath());
        QCOMPARE(secrets.permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(secrets.open(QIODevice::ReadOnly));
        QVERIFY(secrets.readAll().contains(token.toUtf8()));
    }

    void secretFoundInPlainFileIsStillRead() {
        {
            QSettings plain(dir.path() + QStringLiteral("/Sendwick.conf"), QSettings::IniFormat);
            plain.setValue(QStringLiteral("relay_secret"), QStringLiteral("s3cret"));
            plain.setValue(QStringLiteral("host_pin"), QStringLiteral("012345"));
        }
        auto s = open();
        QCOMPARE(s->relaySecret(), QStringLiteral("s3cret"));
        QCOMPARE(s->pin(), QStringLiteral("012345"));
        runTask(s->regeneratePin());
        runTask(s->flush());
        QSettings plain(dir.path() + QStringLiteral("/Sendwick.conf"), QSettings::IniFormat);
        QVERIFY(!plain.contains(QStringLiteral("host_pin")));
    }

    void regeneratePinRevokesTokens() {
        auto s = open();
        const QString first = runTask(s->issueToken(QStringLiteral("a"), QStringLiteral("A")));
        const QString second = runTask(s->issueToken(QStringLiteral("a"), QStringLiteral("A")));
        QVERIFY(first != second);
        QVERIFY(matches(QStringLiteral("[0-9a-f]{24}"), first));
        QCOMPARE(s->issuedTokens(), (QStringList{first, second}));
        QVERIFY(s->deviceForToken(first));
        QCOMPARE(s->deviceForToken(second)->name, QStringLiteral("A"));
        runTask(s->regeneratePin());
        QVERIFY(matches(QStringLiteral("[0-9]{6}"), s->pin()));
        QVERIFY(s->issuedTokens().isEmpty());
        QVERIFY(!s->deviceForToken(first));
        QVERIFY(!s->deviceForToken(QString()));
    }

    void savePeerMovesToTheEnd() {
        auto s = open();
        const Peer a{"aaaa0001", "A", "10.0.0.1", 8723, true}, b{"bbbb0002", "B", "10.0.0.2", 8723, false};
        runTask(s->savePeer(a));
        runTask(s->savePeer(b));
        Peer renamed = a;
        renamed.name = QStringLiteral("A2");
        runTask(s->savePeer(renamed));
        const auto peers = s->savedPeers();
        QCOMPARE(peers.size(), 2);
        QCOMPARE(peers[0].id, b.id);
        QCOMPARE(peers[1].name, QStringLiteral("A2"));
        QVERIFY(!peers[1].onLan);
    }

    void removePeerDropsToken() {
        auto s = open();
        runTask(s->savePeer({"aaaa0001", "A", "10.0.0.1", 8723, false}));
        runTask(s->setPeerToken(QStringLiteral("aaaa0001"), QStringLiteral("t1")));
        runTask(s->setPeerToken(QStringLiteral("ffff0009"), QStringLiteral("t9")));
        runTask(s->removePeer(QStringLiteral("aaaa0001")));
        QVERIFY(s->savedPeers().isEmpty());
        QVERIFY(!s->peerToken(QStringLiteral("aaaa0001")));
        runTask(s->removePeer(QStringLiteral("ffff0009")));
        QVERIFY(!s->peerToken(QStringLiteral("ffff0009")));
    }

    void shareLogIsCapped() {
        auto s = open();
        QStringList log;
        for (int i = 0; i < SettingsService::shareLogCap; ++i)
            log.append(QStringLiteral(R"({"t":%1})").arg(i));
        s->prefs()->setValue(QStringLiteral("share_log"), log);
        ShareRecord r;
        r.time = Instant::fromMillis(999999);
        runTask(s->addShareRecord(r));
        const auto records = s->shareRecords();
        QCOMPARE(records.size(), SettingsService::shareLogCap);
        QCOMPARE(records.first().time.toMillis(), qint64(1));
        QCOMPARE(records.last().time.toMillis(), qint64(999999));
        runTask(s->clearShareLog());
        QVERIFY(s->shareRecords().isEmpty());
    }

    void downloadRecordsOldAndNewForms() {
        auto s = open();
        s->prefs()->setValue(
            QStringLiteral("auto_downloaded_ids"),
            QStringLiteral(R"({"p1":{"f1":"100:5","f2":{"sig":"200:6","display":"/d/x"},"f3":7}})"));
        auto records = s->downloadedRecords(QStringLiteral("p1"));
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[QStringLiteral("f1")].sig, QStringLiteral("100:5"));
        QCOMPARE(s->autoDownloadedSignatures(QStringLiteral("p1")).value(QStringLiteral("f2")),
                 QStringLiteral("200:6"));
        runTask(s->recordDownload(QStringLiteral("p1"), QStringLiteral("f1"), QStringLiteral("/d/a"),
                                  QStringLiteral("/d/a"), QStringLiteral("101:5"), std::nullopt));
        records = s->downloadedRecords(QStringLiteral("p1"));
        QCOMPARE(records[QStringLiteral("f1")].path, std::optional<QString>(QStringLiteral("/d/a")));
        QCOMPARE(records[QStringLiteral("f1")].sig, QStringLiteral("101:5"));
        QCOMPARE(records.size(), 2);
    }

    void autoDownloadSettings() {
        auto s = open();
        QVERIFY(!s->autoDownloadEnabled(QStringLiteral("p")));
        QVERIFY(!s->autoDownloadSince(QStringLiteral("p")));
        const QDateTime since = QDateTime::fromMSecsSinceEpoch(1714555812345);
        runTask(s->setAutoDownload(QStringLiteral("p"), true, since));
        QVERIFY(s->autoDownloadEnabled(QStringLiteral("p")));
        QCOMPARE(*s->autoDownloadSince(QStringLiteral("p")), since);
        s->prefs()->setValue(QStringLiteral("auto_download"), QStringLiteral(R"({"p":{"since":5}})"));
        QVERIFY(!s->autoDownloadEnabled(QStringLiteral("p")));
    }

    void undecodableJsonReadsAsAbsent() {
        auto s = open();
        s->prefs()->setValue(QStringLiteral("auto_download"), QStringLiteral("{oops"));
        s->prefs()->setValue(QStringLiteral("auto_downloaded_ids"), QStringLiteral("[1,2]"));
        s->prefs()->setValue(QStringLiteral("saved_peers"),
                             QStringList{QStringLiteral("{"), QStringLiteral("7")});
        s->prefs()->setValue(QStringLiteral("monitored_folders"), QStringList{QStringLiteral("null")});
        s->prefs()->setValue(QStringLiteral("share_log"), QStringList{QStringLiteral("[]")});
        QVERIFY(!s->autoDownloadEnabled(QStringLiteral("p")));
        QVERIFY(s->downloadedRecords(QStringLiteral("p")).isEmpty());
        QVERIFY(s->savedPeers().isEmpty());
        QVERIFY(s->monitoredFolders().isEmpty());
        QVERIFY(s->shareRecords().isEmpty());
        runTask(s->recordDownload(QStringLiteral("p"), QStringLiteral("f"), QStringLiteral("d"), std::nullopt,
                                  QStringLiteral("1:1"), std::nullopt));
        QCOMPARE(s->downloadedRecords(QStringLiteral("p")).size(), 1);
    }

    void preferencesDefaults() {
        auto s = open();
        QCOMPARE(s->deviceName(), QStringLiteral("My Device"));
        QCOMPARE(s->shareMaxAgeDays(), 0);
        QVERIFY(!s->launchOnBoot() && !s->autoStartHost() && !s->hostInternetEnabled() &&
                !s->themeInitialised());
        QCOMPARE(s->relayUrl(), SettingsService::builtInRelayUrl());
        QCOMPARE(s->relaySecret(), QString());
        QVERIFY(!s->downloadDir());
        runTask(s->setDownloadDir(QStringLiteral("/tmp/x")));
        QCOMPARE(*s->downloadDir(), QStringLiteral("/tmp/x"));
        runTask(s->setDownloadDir(QString()));
        QVERIFY(!s->downloadDir());
        s->prefs()->setValue(QStringLiteral("relay_url"), QString());
        QCOMPARE(s->relayUrl(), SettingsService::builtInRelayUrl());
        runTask(s->setMonitoredFolders({{"/b", "b", {}}, {"/a", "a", {"x"}}}));
        QCOMPARE(s->monitoredFolders().at(1).excludedSubdirs, QStringList{QStringLiteral("x")});
        runTask(s->setShareMaxAgeDays(7));
        runTask(s->setAutoStartHost(true));
        runTask(s->flush());
        auto again = open();
        QCOMPARE(again->shareMaxAgeDays(), 7);
        QVERIFY(again->autoStartHost());
        QCOMPARE(again->monitoredFolders().size(), 2);
    }
};

QTEST_GUILESS_MAIN(SettingsServiceTest)
#include "test_settings_service.moc"
