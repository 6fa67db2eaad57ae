/*
 * Exercises the settings service against real files in a temporary folder and against a scripted
 * keychain, to fix how preferences and secrets are kept. A typical test changes something through
 * one service, ends it, and opens another on the same folder, because what a second service reads
 * back proves that a value was stored. Coroutines are driven to their end by runTask. Failing
 * writes are produced by making the folder read-only, which has to be undone before the test
 * returns. The program also runs in a second mode: with --keep-recording it is the child process
 * that one test kills.
 */
#include "settings/keychain_access.h"
#include "settings/settings_file.h"
#include "settings/settings_service.h"
#include "sharing/paired_devices.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace {
// Anchors the pattern at both ends, so the whole text has to fit: seven digits do not match
// [0-9]{6}, though six of them would.
bool matches(const QString &pattern, const QString &text) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

using Status = KeychainAccess::Status;

// A keychain that gives the scripted answers in turn (the last one repeats) until something is written,
// and keeps what is written.
class ScriptedKeychain : public KeychainAccess {
public:
    // Needs at least one entry, since read() uses the entry at min(readCalls, size - 1). With
    // {failed, failed, ok} the calls get failed, failed, ok, ok and so on; with {denied, ok} an
    // identity that turned up after all would show that the service asked twice.
    QList<Status> reads{Status::notFound};
    QByteArray stored;
    Status writeAnswer = Status::ok;
    int readCalls = 0;
    // Accepted writes, oldest first. An empty list tells the tests that the keychain was left
    // alone, and it also keeps read() on the script.
    QList<QByteArray> writes;

    // Ignores the names it is asked under, so the double holds a single entry and whoever shares
    // the object shares that entry.
    QCoro::Task<Result> read(QString, QString) override {
        // Answers come later, as over D-Bus.
        QTimer answer;
        // A single shot of zero milliseconds resumes this coroutine from the event loop, so the
        // caller really has to wait and cannot rely on an immediate answer.
        answer.setSingleShot(true);
        answer.start(0);
        co_await answer;
        // Once it took an entry, it has one.
        const Status status =
            writes.isEmpty() ? reads.at(qMin(readCalls++, int(reads.size()) - 1)) : Status::ok;
        // Data is handed out with ok alone; the error text is filled in for each status, so a
        // caller has to go by the status.
        co_return Result{status, status == Status::ok ? stored : QByteArray(),
                         QStringLiteral("scripted failure")};
    }
    QCoro::Task<Result> write(QString, QString, QByteArray data) override {
        // A refused write must not count as stored, or the next read would answer ok with data the
        // keychain never took.
        if (writeAnswer == Status::ok) {
            writes.append(data);
            stored = data;
        }
        co_return Result{writeAnswer, {}, QStringLiteral("prompt dismissed")};
    }
};

// Reads the bytes on disk, past whatever QSettings caches. A missing or unreadable file gives an
// empty array, so a contains() check on it is simply false.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Two complete identities with different pins, 111111 here and 222222 below, so that the pin alone
// tells whether the keychain's or the private file's copy was used.
const QByteArray storedIdentity = R"({"host_pin":"111111","host_key":")" + QByteArray(64, 'a') + R"("})";
const QByteArray olderFileIdentity = R"({"host_pin":"222222","host_key":")" + QByteArray(64, 'b') + R"("})";

using Operation = std::function<QCoro::Task<void>(SettingsService &, int round)>;
} // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(std::function<int(SettingsService &)>)

class SettingsServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Each call builds a separate service on the test's folder, so a second call after the first
    // service ended stands for a restart of the program.
    std::unique_ptr<SettingsService> open() { return makeTestSettings(dir.path()); }
    static constexpr std::chrono::milliseconds recordingDelay{150};

    // Opens the service with the automatic choice of secret store. A null keychain leaves the real
    // keychain code in place; a null problems pointer leaves the start-up messages in the service,
    // where the test can take them later.
    std::unique_ptr<SettingsService> openWith(std::shared_ptr<KeychainAccess> keychain,
                                              QStringList *problems) {
        SettingsService::Options options{dir.path(), SecretStore::Backend::automatic};
        options.keychain = std::move(keychain);
        // No wait between tries keeps rows with a failing keychain quick, and four leaves room for
        // the row that answers at its third read.
        options.keychainRetry = {4, std::chrono::milliseconds(0)};
        auto s = runTask(SettingsService::create(options));
        if (problems)
            *problems = s->takeProblems();
        return s;
    }

private slots:
    void initTestCase() {
        // The real keychain code must find no session bus at all here.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }
    void init() { QVERIFY(dir.isValid()); }
    // Runs after each row: the folder goes with its files and a fresh one takes its place, so no
    // row sees another's settings. A folder still read-only at this point could not be emptied.
    void cleanup() { dir.remove(), dir = {}; }

    // Two programs on one settings folder (the command line beside a running host) each write the secrets
    // they changed; neither puts back its older copy of what the other changed.
    void secretsChangedByAnotherProgramSurvive_data() {
        QTest::addColumn<bool>("keychain");
        QTest::newRow("private file") << false;
        QTest::newRow("keychain") << true;
    }
    void secretsChangedByAnotherProgramSurvive() {
        QFETCH(bool, keychain);
        // The one keychain object the services of this test share, as two programs share the real
        // one. With reads fixed to ok, each opening finds storedIdentity. The private-file row
        // does not use it.
        auto shared = std::make_shared<ScriptedKeychain>();
        shared->reads = {Status::ok};
        shared->stored = storedIdentity;
        const auto openOne = [&] {
            if (keychain)
                return openWith(shared, nullptr);
            return runTask(SettingsService::create({dir.path(), SecretStore::Backend::file}));
        };
        // Both are opened before a change is made, so each starts with its own copy. That is the
        // situation in which writing back a whole copy would undo the other's change.
        auto host = openOne();
        auto commands = openOne();
        const QString pinBefore = host->pin();
        QSignalSpy taken(host.get(), &SettingsService::changedElsewhere);

        // The order matters: commands stores the relay secret first, then host, whose copy lacks
        // it, stores a new pin. The host's write has to keep the secret it finds, or it would be
        // lost here.
        runTask(commands->setRelaySecret(QStringLiteral("relay-secret")));
        runTask(commands->flush());
        runTask(host->regeneratePin());
        runTask(host->flush());
        QVERIFY(host->pin() != pinBefore);
        // What the write found stored is what the first one holds from then on, and it is told.
        QCOMPARE(host->relaySecret(), QStringLiteral("relay-secret"));
        QTRY_VERIFY(!taken.isEmpty());
        QVERIFY(taken.last().at(0).toStringList().contains(Settings::relaySecret.key()));
        // The announced keys have to map to the relay area and to no other.
        QCOMPARE(SettingsService::areasOf(taken.last().at(0).toStringList()), StateAreas(StateArea::relay));

        auto later = openOne();
        QCOMPARE(later->pin(), host->pin());
        QCOMPARE(later->relaySecret(), QStringLiteral("relay-secret"));
        // And the other way round: the first writer's later change keeps the second's, and the first
        // takes it without writing (a keychain is read again when the preference file is touched).
        taken.clear();
        runTask(commands->setRelaySecret(QStringLiteral("another")));
        runTask(commands->flush());
        commands->touchPreferenceFile();
        QTRY_COMPARE(host->relaySecret(), QStringLiteral("another"));
        QTRY_VERIFY(!taken.isEmpty());
        auto last = openOne();
        QCOMPARE(last->pin(), host->pin());
        QCOMPARE(last->relaySecret(), QStringLiteral("another"));
    }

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
        // Proves that the preference file was really written; without it, the checks for missing
        // secrets would pass on an empty file.
        QVERIFY(text.contains("device_id"));
        for (const QString &secret :
             {s->pin(), s->hostKey(), token, QStringLiteral("0123456789abcdef01234567")})
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY(!text.contains("host_tokens"));
        QFile secrets(s->secretStore()->fallbackFilePath());
        // Masks out the owner's bits: the private file may have no read or write permission for
        // group or others.
        QCOMPARE(secrets.permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(secrets.open(QIODevice::ReadOnly));
        QVERIFY(secrets.readAll().contains(token.toUtf8()));
    }

    // Secrets left in the plain file by earlier versions move to protected storage, and leave the plain
    // file only once that write worked.
    void secretsMoveOutOfPlainFile_data() {
        QTest::addColumn<bool>("secretsWritable");
        QTest::newRow("moved") << true;
        QTest::newRow("secret store refuses") << false;
    }
    void secretsMoveOutOfPlainFile() {
        QFETCH(bool, secretsWritable);
        const QString plainPath = dir.filePath(QStringLiteral("Sendwick.conf"));
        {
            // Written through a QSettings in its own scope, whose destructor saves the file before
            // the service opens it.
            QSettings plain(plainPath, QSettings::IniFormat);
            plain.setValue(QStringLiteral("device_id"), QStringLiteral("0123abcd"));
            plain.setValue(QStringLiteral("relay_secret"), QStringLiteral("s3cret"));
            plain.setValue(QStringLiteral("host_pin"), QStringLiteral("012345"));
            plain.setValue(QStringLiteral("host_key"), QString(64, QLatin1Char('c')));
            plain.setValue(QStringLiteral("peer_tokens"), QStringLiteral(R"({"p1":"t1"})"));
        }
        // The folder is locked after the old file exists, so the service can read the secrets but
        // can neither replace that file nor create the private one.
        if (!secretsWritable && !makeUndeletable(dir.path()))
            QSKIP("cannot make a read-only folder here");
        auto s = open();
        QCOMPARE(s->relaySecret(), QStringLiteral("s3cret"));
        QCOMPARE(s->pin(), QStringLiteral("012345"));
        QCOMPARE(*s->peerToken(QStringLiteral("p1")), QStringLiteral("t1"));
        if (secretsWritable) {
            runTask(s->flush());
        } else {
            QVERIFY_THROWS_EXCEPTION(AppError, runTask(s->flush()));
            restoreDeletable(dir.path());
            // The folder refuses both files: start-up says so for the preferences, the move for the secrets.
            const QStringList problems = s->takeProblems();
            QCOMPARE(problems.size(), 2);
            QVERIFY2(problems.first().contains(plainPath), qPrintable(problems.first()));
            QVERIFY2(problems.last().contains(dir.filePath(QStringLiteral("secrets.json"))),
                     qPrintable(problems.last()));
        }
        // The plain copies stay until protected storage holds the values.
        for (const char *key : {"relay_secret", "host_pin", "host_key", "peer_tokens"})
            QCOMPARE(s->prefs()->contains(QLatin1String(key)), !secretsWritable);
        if (secretsWritable) {
            QSettings plain(plainPath, QSettings::IniFormat);
            QVERIFY(!plain.contains(QStringLiteral("relay_secret")) &&
                    !plain.contains(QStringLiteral("host_pin")));
            const QByteArray secrets = readAll(s->secretStore()->fallbackFilePath());
            QVERIFY(secrets.contains("s3cret") && secrets.contains("012345") && secrets.contains("t1"));
        }
    }

    // Stored files hold these names: a key renamed or dropped from the table would lose what they hold,
    // and two rows of one key would overwrite each other.
    void keyNamesAreThoseStoredFilesHold() {
        // Collects the names from the table itself, so a new row with its own name needs no change
        // here, while removing or renaming one of the listed names fails.
        QStringList keys;
        for (const SettingRow &row : Settings::all)
            keys.append(QString::fromLatin1(row.key));
        for (const char *stored :
             {"device_id",          "device_name",         "host_pin",        "host_key",
              "host_tokens",        "host_token_devices",  "peer_tokens",     "saved_peers",
              "auto_download",      "auto_downloaded_ids", "share_log",       "monitored_folders",
              "share_max_age_days", "launch_on_boot",      "auto_start_host", "host_internet_enabled",
              "relay_url",          "relay_secret",        "download_dir",    "download_subfolder",
              "theme_initialised",  "orvane_theme_mode"})
            QVERIFY2(keys.contains(QLatin1String(stored)), stored);
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    }

    // Every secret an older version left in the plain file, of every form, is read from there and moved
    // to protected storage, and nothing else is.
    void everySecretLeavesThePlainFile() {
        const QString plainPath = dir.filePath(QStringLiteral("Sendwick.conf"));
        {
            QSettings plain(plainPath, QSettings::IniFormat);
            plain.setValue(QStringLiteral("device_id"), QStringLiteral("0123abcd"));
            plain.setValue(QStringLiteral("host_pin"), QStringLiteral("012345"));
            plain.setValue(QStringLiteral("host_key"), QString(64, QLatin1Char('c')));
            // Secrets come in different forms: plain strings, a string list and JSON text. tok2
            // has no entry in the device record and must be moved nonetheless.
            plain.setValue(QStringLiteral("host_tokens"), QStringList{"tok1", "tok2"});
            plain.setValue(QStringLiteral("host_token_devices"),
                           QStringLiteral(R"({"tok1":{"id":"d1","name":"Laptop"}})"));
            plain.setValue(QStringLiteral("peer_tokens"), QStringLiteral(R"({"p1":"t1"})"));
            plain.setValue(QStringLiteral("relay_secret"), QStringLiteral("s3cret"));
            plain.setValue(QStringLiteral("device_name"), QStringLiteral("Den"));
        }
        auto s = open();
        runTask(s->flush());
        QSettings plain(plainPath, QSettings::IniFormat);
        // Of the eight keys written above, six are secrets; device_id and device_name remain.
        QCOMPARE(plain.allKeys().size(), 2);
        QVERIFY(plain.contains(QStringLiteral("device_id")) && plain.contains(QStringLiteral("device_name")));
        QVERIFY(!SettingsService::isSecretKey(QStringLiteral("device_name")));
        auto again = open();
        QCOMPARE(again->pin(), QStringLiteral("012345"));
        QCOMPARE(again->hostKey(), QString(64, QLatin1Char('c')));
        QCOMPARE(again->issuedTokens(), (QStringList{"tok1", "tok2"}));
        QCOMPARE(again->deviceForToken(QStringLiteral("tok1"))->name, QStringLiteral("Laptop"));
        QCOMPARE(*again->peerToken(QStringLiteral("p1")), QStringLiteral("t1"));
        QCOMPARE(again->relaySecret(), QStringLiteral("s3cret"));
        QCOMPARE(again->deviceName(), QStringLiteral("Den"));
    }

    // What the keychain answers decides whether the stored identity is used, created, or left alone.
    void keychainAnswers_data() {
        QTest::addColumn<QList<Status>>("reads");
        QTest::addColumn<QByteArray>("fileBefore");
        QTest::addColumn<QString>("pin"); // "new": freshly created; "": none this run
        QTest::addColumn<bool>("reported");
        QTest::addColumn<bool>("writesKeychain");
        QTest::addColumn<bool>("keepsFile");

        QTest::newRow("stored identity")
            << QList<Status>{Status::ok} << QByteArray() << "111111" << false << false << false;
        QTest::newRow("nothing stored yet")
            << QList<Status>{Status::notFound} << QByteArray() << "new" << false << true << false;
        QTest::newRow("answers on the third try") << QList<Status>{Status::failed, Status::failed, Status::ok}
                                                  << QByteArray() << "111111" << false << false << false;
        // The script would answer ok to a second question. An empty pin therefore shows that a
        // refusal is final for this run and the keychain is not asked again.
        QTest::newRow("unlock refused: asked once")
            << QList<Status>{Status::denied, Status::ok} << QByteArray() << "" << true << false << false;
        QTest::newRow("keyring locked: asked once")
            << QList<Status>{Status::locked, Status::ok} << QByteArray() << "" << true << false << false;
        // A failure is not the same as nothing stored: creating an identity now could replace one
        // the keychain still has, so the pin stays empty.
        QTest::newRow("keeps failing")
            << QList<Status>{Status::failed} << QByteArray() << "" << true << false << false;
        // The file's copy serves this run, but as the keychain cannot be compared with it, nothing
        // is written and the file stays.
        QTest::newRow("keeps failing, private file has a copy")
            << QList<Status>{Status::failed} << olderFileIdentity << "222222" << true << false << true;
        // Here the keychain clearly says that it holds nothing, so the file's identity is written
        // to it and the file can go.
        QTest::newRow("private file from a refused write moves into the keychain")
            << QList<Status>{Status::notFound} << olderFileIdentity << "222222" << false << true << false;
        // The file has a pin but no host_key, so it does not contradict the keychain's identity
        // and its pin 333333 replaces 111111.
        QTest::newRow("private file is newer than the keychain")
            << QList<Status>{Status::ok} << QByteArray(R"({"host_pin":"333333"})") << "333333" << false
            << true << false;
        // This file brings a host_key other than the stored one. The keychain's identity wins, pin
        // 111111, yet the keychain is written once more and the file is removed.
        QTest::newRow("private file with another identity never replaces the keychain's")
            << QList<Status>{Status::ok} << olderFileIdentity << "111111" << false << true << false;
        // Having no keychain at all is an ordinary case, not a failure: a new identity goes to the
        // private file and no problem is reported.
        QTest::newRow("no keychain service")
            << QList<Status>{Status::noBackend} << QByteArray() << "new" << false << false << true;
        // The damaged file is the sole store here. It must be neither overwritten nor taken for
        // empty, so no pin is created and the failure is reported.
        QTest::newRow("no keychain service, damaged file")
            << QList<Status>{Status::noBackend} << QByteArray("{oops") << "" << true << false << true;
    }
    void keychainAnswers() {
        QFETCH(QList<Status>, reads);
        QFETCH(QByteArray, fileBefore);
        QFETCH(QString, pin);
        QFETCH(bool, reported);
        QFETCH(bool, writesKeychain);
        QFETCH(bool, keepsFile);
        const QString file = dir.filePath(QStringLiteral("secrets.json"));
        if (!fileBefore.isEmpty())
            writeFile(file, fileBefore);
        auto keychain = std::make_shared<ScriptedKeychain>();
        keychain->reads = reads;
        keychain->stored = storedIdentity;
        QStringList problems;
        auto s = openWith(keychain, &problems);
        // Rows with an unreadable store may fail here. The exception is swallowed because the
        // checks below judge the outcome, and problems was already filled by openWith, before this
        // flush.
        try {
            runTask(s->flush());
        } catch (const AppError &) {
        }

        if (pin == QLatin1String("new")) {
            QVERIFY(matches(QStringLiteral("[0-9]{6}"), s->pin()));
            QVERIFY(matches(QStringLiteral("[0-9a-f]{64}"), s->hostKey()));
        } else {
            QCOMPARE(s->pin(), pin);
        }
        QCOMPARE(!problems.isEmpty(), reported);
        QCOMPARE(!keychain->writes.isEmpty(), writesKeychain);
        // The last write has to contain the pin in use, so memory and keychain agree on which
        // identity won.
        if (writesKeychain) {
            const auto written = QJsonDocument::fromJson(keychain->writes.last()).object();
            QCOMPARE(written.value(QStringLiteral("host_pin")).toString(), s->pin());
        }
        if (keepsFile && !fileBefore.isEmpty())
            QCOMPARE(readAll(file), fileBefore);
        if (!keepsFile)
            QVERIFY(!QFile::exists(file));
        // The device id is a preference, not a secret, so it exists even when no secret could be
        // read.
        QVERIFY(matches(QStringLiteral("[0-9a-f]{8}"), s->deviceId()));

        if (!s->secretStore()->readable()) {
            // Saving now would replace the identity the keychain still holds.
            QVERIFY_THROWS_EXCEPTION(AppError,
                                     runTask(s->setPeerToken(QStringLiteral("p"), QStringLiteral("t"))));
            QVERIFY(keychain->writes.isEmpty());
            if (!fileBefore.isEmpty())
                QCOMPARE(readAll(file), fileBefore);
        }
    }

    // A keyring whose first-run prompt was dismissed: the secrets are kept privately and found again.
    void refusedKeychainWriteKeepsSecretsInPrivateFile() {
        // The default script answers notFound, so a new identity is created, and writing it is
        // what fails.
        auto keychain = std::make_shared<ScriptedKeychain>();
        keychain->writeAnswer = Status::failed;
        QStringList problems;
        QString pin, key;
        {
            auto s = openWith(keychain, nullptr);
            runTask(s->flush());
            problems = s->takeProblems();
            pin = s->pin();
            key = s->hostKey();
        }
        const QString file = dir.filePath(QStringLiteral("secrets.json"));
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(file) &&
                     problems.first().contains(QStringLiteral("prompt dismissed")),
                 qPrintable(problems.first()));
        QCOMPARE(QFile(file).permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(readAll(file).contains(pin.toUtf8()));

        // The keychain still reports notFound, as it never accepted a write. The second service
        // has to find the identity in the private file, move it into the keychain and delete the
        // file.
        keychain->writeAnswer = Status::ok;
        auto again = openWith(keychain, &problems);
        runTask(again->flush());
        QCOMPARE(again->pin(), pin);
        QCOMPARE(again->hostKey(), key);
        QVERIFY(problems.isEmpty());
        QVERIFY(!QFile::exists(file)); // now in the keychain
    }

    void noSessionBusMeansPrivateFile() {
        QStringList problems;
        auto s = openWith(nullptr, &problems);
        runTask(s->flush());
        QCOMPARE(s->secretStore()->activeBackend(), SecretStore::Backend::file);
        // Falling back to the file because there is no keychain service needs no message, unlike a
        // refused write.
        QVERIFY(problems.isEmpty());
        QVERIFY(readAll(dir.filePath(QStringLiteral("secrets.json"))).contains(s->hostKey().toUtf8()));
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
        // A new pin ends earlier pairings: the token list empties and the old tokens no longer
        // lead to a device.
        runTask(s->regeneratePin());
        QVERIFY(matches(QStringLiteral("[0-9]{6}"), s->pin()));
        QVERIFY(s->issuedTokens().isEmpty());
        QVERIFY(!s->deviceForToken(first));
        // An empty token belongs to no device, even when nothing is issued.
        QVERIFY(!s->deviceForToken(QString()));
    }

    // Tokens stored before pairings were recorded, and records without their use, still load; use and
    // revocations are kept as secrets, and revoking one device leaves every other's token alone.
    void pairedDevicesFromOldAndNewRecords() {
        const QString oldToken(24, QLatin1Char('a'));
        const QString tabletToken(24, QLatin1Char('b'));
        const QDateTime pairedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        {
            QSettings plain(dir.filePath(QStringLiteral("Sendwick.conf")), QSettings::IniFormat);
            // tabletToken has a device record with a time of pairing but no use; oldToken has
            // none, like tokens from before records existed.
            plain.setValue(QStringLiteral("host_tokens"), QStringList{oldToken, tabletToken});
            plain.setValue(QStringLiteral("host_token_devices"),
                           QStringLiteral(R"({"%1":{"id":"7ab1e700","name":"Tablet","ts":%2}})")
                               .arg(tabletToken)
                               .arg(pairedAt.toMSecsSinceEpoch()));
        }
        const QDateTime seen = pairedAt.addDays(2);
        QString unknownId;
        {
            auto s = open();
            // Built on the service and declared after it, so it is destroyed first and does not
            // outlive the pointer it was given.
            PairedDevices devices(s.get());
            QList<PairedDevice> listed = devices.list();
            QCOMPARE(listed.size(), 2);
            QCOMPARE(listed[0], (PairedDevice{"7ab1e700", "Tablet", pairedAt, std::nullopt, 0, 1}));
            // This id is not known in advance, so it is taken from the list; the checks below fix
            // its form and that it does not give away the start of the token.
            unknownId = listed[1].id;
            QCOMPARE(listed[1],
                     (PairedDevice{unknownId, "Unknown device", std::nullopt, std::nullopt, 0, 1}));
            QVERIFY(matches(QStringLiteral("token-[0-9a-f]{8}"), unknownId));
            QVERIFY(!unknownId.contains(oldToken.left(8)));

            QSignalSpy changed(&devices, &PairedDevices::changed);
            // Traced through: after the first call one file is counted at seen - 60 s; the second
            // moves lastSeen to seen without counting; the third counts a second file but, being
            // five seconds earlier, does not move lastSeen back. The token never issued changes
            // nothing, hence three signals.
            devices.touch(tabletToken, seen.addSecs(-60), true);
            devices.touch(tabletToken, seen, false);
            devices.touch(tabletToken, seen.addSecs(-5), true);
            devices.touch(QString(24, QLatin1Char('c')), seen, true); // never issued
            QCOMPARE(changed.size(), 3);
            QCOMPARE(devices.list()[0].lastSeen, seen);
            QCOMPARE(devices.list()[0].filesFetched, 2);
            runTask(devices.flush());
        }
        {
            auto s = open();
            PairedDevices devices(s.get());
            QCOMPARE(devices.list()[0], (PairedDevice{"7ab1e700", "Tablet", pairedAt, seen, 2, 1}));
            QVERIFY(!runTask(devices.revoke(QStringLiteral("nobody"))));
            QVERIFY(runTask(devices.revoke(unknownId)));
            QCOMPARE(s->issuedTokens(), QStringList{tabletToken});
            QCOMPARE(devices.list().size(), 1);
            runTask(s->flush());
            // Kept as secrets, as the tokens always were.
            QSettings plain(dir.filePath(QStringLiteral("Sendwick.conf")), QSettings::IniFormat);
            QVERIFY(!plain.contains(QStringLiteral("host_tokens")));
            QVERIFY(!plain.contains(QStringLiteral("host_token_devices")));
        }
        auto s = open();
        QCOMPARE(s->issuedTokens(), QStringList{tabletToken});
        PairedDevices devices(s.get());
        QVERIFY(runTask(devices.revoke(QStringLiteral("7ab1e700"))));
        QVERIFY(s->issuedTokens().isEmpty());
        QVERIFY(devices.list().isEmpty());
    }

    void savePeerMovesToTheEnd() {
        auto s = open();
        const Peer a{"aaaa0001", "A", "10.0.0.1", 8723, true}, b{"bbbb0002", "B", "10.0.0.2", 8723, false};
        runTask(s->savePeer(a));
        runTask(s->savePeer(b));
        Peer renamed = a;
        // The same id under a new name replaces the old entry instead of adding one: the list goes
        // from A, B to B, A2.
        renamed.name = QStringLiteral("A2");
        runTask(s->savePeer(renamed));
        const auto peers = s->savedPeers();
        QCOMPARE(peers.size(), 2);
        QCOMPARE(peers[0].id, b.id);
        QCOMPARE(peers[1].name, QStringLiteral("A2"));
        // a was built with true as its last value, yet the peer read back is not marked as on the
        // LAN; that state does not survive saving.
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
        // This id was never saved as a peer; removing it must still drop the token stored for it.
        runTask(s->removePeer(QStringLiteral("ffff0009")));
        QVERIFY(!s->peerToken(QStringLiteral("ffff0009")));
    }

    void shareLogIsCapped() {
        auto s = open();
        QStringList log;
        for (int i = 0; i < SettingsService::shareLogCap; ++i)
            log.append(QStringLiteral(R"({"t":%1})").arg(i));
        // Fills the log to its cap in one step, past addShareRecord and its rules. Adding one more
        // drops the oldest, time 0, so the log starts at 1 and ends at 999999.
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

    // Every setter writes its file before it completes and passes a failure on, naming file and reason.
    // Odd rounds change the value, even ones give a switch back the value the file holds, which is not
    // written again.
    void writesAreCheckedAtOnce_data() {
        // An operation takes the round number, so that a row can change the value or repeat an
        // earlier one. plainKey is empty for secrets, which do not appear in the preference file.
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("plainKey"); // checked on disk right after a write that worked
        // Rounds 0 to 3 set false, true, false, true. With false on disk, round 2 just returns to
        // the stored value.
        QTest::newRow("auto start") << Operation([](SettingsService &s, int round) {
            return s.setAutoStartHost(round % 2 == 1);
        }) << "Sendwick.conf"
                                    << "auto_start_host";
        QTest::newRow("device name") << Operation([](SettingsService &s, int round) {
            return s.setDeviceName(QStringLiteral("Desk %1").arg(round));
        }) << "Sendwick.conf"
                                     << "device_name";
        // Adds one because 0 is the default; round 0 then already makes a change.
        QTest::newRow("max age") << Operation([](SettingsService &s, int round) {
            return s.setShareMaxAgeDays(round + 1);
        }) << "Sendwick.conf"
                                 << "share_max_age_days";
        // Removes the key first, since setting a flag that is already set would be no change and
        // so no write.
        QTest::newRow("theme initialised") << Operation([](SettingsService &s, int) {
            s.prefs()->remove(QStringLiteral("theme_initialised"));
            return s.setThemeInitialised();
        }) << "Sendwick.conf"
                                           << "theme_initialised";
        QTest::newRow("saved peer") << Operation([](SettingsService &s, int round) {
            return s.savePeer({"aaaa0001", QStringLiteral("A%1").arg(round), "10.0.0.1", 8723, false});
        }) << "Sendwick.conf"
                                    << "saved_peers";
        QTest::newRow("peer token") << Operation([](SettingsService &s, int round) {
            return s.setPeerToken(QStringLiteral("p"), QStringLiteral("t%1").arg(round));
        }) << "secrets.json"
                                    << "";
        QTest::newRow("new pin") << Operation([](SettingsService &s, int) { return s.regeneratePin(); })
                                 << "secrets.json"
                                 << "";
    }
    void writesAreCheckedAtOnce() {
        QFETCH(Operation, operation);
        QFETCH(QString, file);
        QFETCH(QString, plainKey);
        auto s = open();
        runTask(s->flush());
        runTask(operation(*s, 0));
        // Read as bytes: another QSettings on the same file would share the unsaved state.
        if (!plainKey.isEmpty())
            QVERIFY(readAll(s->preferenceFilePath()).contains(plainKey.toUtf8() + '='));

        if (!makeUndeletable(dir.path()))
            QSKIP("cannot make a read-only folder here");
        QString message;
        // Round 1 has to fail; its message is checked after the folder is unlocked. If nothing is
        // thrown, message stays empty and the check of its start fails.
        try {
            runTask(operation(*s, 1));
        } catch (const AppError &e) {
            message = e.message();
        }
        // The outcome of round 2 is left open: a switch goes back to the value on disk and needs
        // no write, while rows that change their value again may fail.
        try {
            runTask(operation(*s, 2));
        } catch (const AppError &) {
        }
        // A second failure is not hidden behind the first.
        bool failedAgain = false;
        try {
            runTask(operation(*s, 3));
        } catch (const AppError &) {
            failedAgain = true;
        }
        // Unlocked before the first check, because a failing check returns at once and cleanup
        // could not delete a read-only folder.
        restoreDeletable(dir.path());
        QVERIFY(failedAgain);
        const QString path = dir.filePath(file);
        QVERIFY2(message.startsWith(QStringLiteral("Could not save")), qPrintable(message));
        // The reason has to follow the path and a colon; a message that ends there would name the
        // file without saying why.
        QVERIFY2(message.contains(path + QStringLiteral(": ")) &&
                     !message.endsWith(path + QStringLiteral(": ")),
                 qPrintable(message));

        // Once the folder takes writes again, so does the store.
        runTask(operation(*s, 5));
    }

    // A settings file that cannot be written does not stop the program: it starts, says why, keeps each
    // change for the run, and never writes a refused change later on its own.
    void unwritableFileKeepsChangesForTheRun() {
        const QList<MonitoredFolder> folders{{"/srv/a", "a", {}}, {"/srv/b", "b", {"x"}}};
        {
            auto s = open();
            runTask(s->setMonitoredFolders(folders));
            runTask(s->setDeviceName(QStringLiteral("Desk")));
            runTask(s->flush());
        }
        const QString path = dir.filePath(QStringLiteral("Sendwick.conf"));
        const QByteArray before = readAll(path);
        if (!makeUndeletable(dir.path()))
            QSKIP("cannot make a read-only folder here");
        QStringList problems;
        std::unique_ptr<SettingsService> s;
        try {
            s = openWith(nullptr, &problems);
            // What start-up stores again unchanged is not a write.
            runTask(s->setMonitoredFolders(folders));
            runTask(s->setDeviceName(QStringLiteral("Desk")));
        } catch (const AppError &e) {
            restoreDeletable(dir.path());
            QFAIL(qPrintable(e.message()));
        }
        QString refused;
        try {
            // Refused on disk but kept in memory: the message says how long the change lasts, and
            // autoStartHost() below still reads true.
            runTask(s->setAutoStartHost(true));
        } catch (const AppError &e) {
            refused = e.message();
        }
        bool renameRefused = false;
        try {
            runTask(s->setDeviceName(QStringLiteral("Laptop")));
        } catch (const AppError &) {
            renameRefused = true;
        }
        restoreDeletable(dir.path());

        QCOMPARE(problems.size(), 1);
        // A path followed by ": ." would mean an empty reason between colon and full stop.
        QVERIFY2(problems.first().contains(path + QStringLiteral(": ")) &&
                     !problems.first().contains(path + QStringLiteral(": .")),
                 qPrintable(problems.first()));
        QVERIFY2(refused.contains(path) && refused.contains(QStringLiteral("until Sendwick closes")),
                 qPrintable(refused));
        QVERIFY(renameRefused);
        QVERIFY(s->autoStartHost());
        QCOMPARE(s->deviceName(), QStringLiteral("Laptop"));
        QCOMPARE(readAll(path), before);

        // Writable again: a new change is saved, and so is a refused one set again; the others stay
        // unsaved, even at the end.
        runTask(s->setShareMaxAgeDays(30));
        // "Laptop" equals the value in memory but not the one on disk, which is still "Desk". The
        // service has to compare with what is stored, or this call would write nothing.
        runTask(s->setDeviceName(QStringLiteral("Laptop")));
        QVERIFY(s->autoStartHost());
        // Ending the service writes what is pending. The refused auto start must not be among it,
        // so the next start reads false again, while the two changes made after unlocking are
        // there.
        s.reset();
        auto again = open();
        QCOMPARE(again->shareMaxAgeDays(), 30);
        QCOMPARE(again->deviceName(), QStringLiteral("Laptop"));
        QVERIFY(!again->autoStartHost());
        QCOMPARE(again->monitoredFolders(), folders);
    }

    // Served and received files are recorded in memory and written in one go, at the latest when the
    // service ends: a burst of them does not rewrite the file for each one.
    void recordsAreWrittenLaterButNeverLost_data() {
        QTest::addColumn<Operation>("record");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<std::function<int(SettingsService &)>>("count");
        // A coroutine instead of a plain return, so that r lives in its frame until addShareRecord
        // is finished. Different file ids keep the fifty records from being merged.
        QTest::newRow("share log") << Operation([](SettingsService &s, int round) -> QCoro::Task<void> {
            ShareRecord r;
            r.time = Instant::fromMillis(1000 + round);
            r.fileId = QString::number(round);
            co_await s.addShareRecord(r);
        }) << QByteArray("share_log")
                                   << std::function<int(SettingsService &)>(
                                          [](SettingsService &s) { return int(s.shareRecords().size()); });
        QTest::newRow("downloads") << Operation([](SettingsService &s, int round) {
            return s.recordDownload(QStringLiteral("p1"), QString::number(round), QStringLiteral("/d/x"),
                                    QStringLiteral("/d/x"), QStringLiteral("1:2"), std::nullopt);
        }) << QByteArray("auto_downloaded_ids")
                                   << std::function<int(SettingsService &)>([](SettingsService &s) {
                                          return int(s.downloadedRecords(QStringLiteral("p1")).size());
                                      });
    }
    void recordsAreWrittenLaterButNeverLost() {
        QFETCH(Operation, record);
        QFETCH(QByteArray, key);
        QFETCH(std::function<int(SettingsService &)>, count);
        SettingsService::Options options{dir.path(), SecretStore::Backend::file};
        // With an hour's delay the timer cannot fire during the test; what reaches the file comes
        // from the service's end.
        options.recordWriteDelay = std::chrono::hours(1);
        auto s = runTask(SettingsService::create(options));
        const QString path = s->preferenceFilePath();
        // Writes what start-up left pending, so the stamp taken next changes only if a record is
        // written.
        runTask(s->flush());
        const SettingsFileStamp written = SettingsFileStamp::of(path);
        for (int i = 0; i < 50; ++i)
            runTask(record(*s, i));
        // The fifty records are visible at once, while the unchanged stamp shows that the file was
        // not touched for them.
        QCOMPARE(count(*s), 50);
        QVERIFY(SettingsFileStamp::of(path) == written);
        s.reset();
        QCOMPARE(count(*open()), 50);

        // The counterpart: with no delay the write comes by itself. QTRY_VERIFY runs the event
        // loop the timer needs, and 123456 cannot be confused with the earlier rounds 0 to 49.
        options.recordWriteDelay = std::chrono::milliseconds(0);
        s = runTask(SettingsService::create(options));
        runTask(s->clearShareLog());
        runTask(record(*s, 123456));
        QTRY_VERIFY(readAll(path).contains(key + '=') && readAll(path).contains("123456"));
    }

    // What was acknowledged more than the write delay ago survives the process being killed, even
    // while records keep arriving without a pause.
    void acknowledgedRecordsSurviveKill() {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this same program in its second mode; with the program's name that makes the four
        // arguments main() checks for.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--keep-recording"), dir.path(),
                                                              QString::number(recordingDelay.count())});
        QVERIFY(child.waitForStarted());
        // Stays -1 until a line with a number of at least 20 arrives. That first match is kept and
        // later ones ignored, so the waiting time counts from one fixed record.
        int acknowledged = -1;
        QElapsedTimer sinceAck;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                while (child.canReadLine()) {
                    const QByteArray line = child.readLine().trimmed();
                    if (line.startsWith("ACK ") && acknowledged < 0 && line.mid(4).toInt() >= 20) {
                        acknowledged = line.mid(4).toInt();
                        sinceAck.start();
                    }
                }
                // The left side guards the right: elapsed() is not asked before the timer has
                // started. Three delays are 3 * 150 = 450 ms, well past the time by which the
                // record should be on disk.
                return acknowledged >= 0 && sinceAck.elapsed() > 3 * recordingDelay.count();
            }(),
            10000);
        // If the child had already ended, its normal shutdown could have written the records and
        // the test would prove nothing.
        QCOMPARE(child.state(), QProcess::Running);
        // SIGKILL on Linux, TerminateProcess on Windows: nothing of the child runs after it.
        child.kill();
        QVERIFY(child.waitForFinished());

        auto s = open();
        const auto downloads = s->downloadedRecords(QStringLiteral("peer"));
        QSet<QString> served;
        for (const ShareRecord &r : s->shareRecords())
            served.insert(r.fileId);
        // Each record up to the acknowledged one has to be in both lists. Later ones may be
        // missing, as their delay may not have passed.
        for (int i = 0; i <= acknowledged; ++i) {
            QVERIFY2(downloads.contains(QString::number(i)), qPrintable(QString::number(i)));
            QVERIFY2(served.contains(QString::number(i)), qPrintable(QString::number(i)));
        }
    }

    // Asking again and again for one file must not push everything else out of the history.
    void repeatedRequestsRefreshOneRecord_data() {
        QTest::addColumn<QString>("secondDevice");
        QTest::addColumn<QString>("secondFile");
        QTest::addColumn<qint64>("secondAfterMs");
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("secondDeleted");
        QTest::newRow("same file, same device") << "d1"
                                                << "f1" << qint64(5000) << 1 << false;
        QTest::newRow("same file, other device") << "d2"
                                                 << "f1" << qint64(5000) << 2 << false;
        QTest::newRow("other file, same device") << "d1"
                                                 << "f2" << qint64(5000) << 2 << false;
        // 61 seconds apart is too long to count as a repeat, while 5 seconds in the first row is
        // not.
        QTest::newRow("same file, same device, much later") << "d1"
                                                            << "f1" << qint64(61000) << 2 << false;
        // Deleting the file just fetched is no repeat of fetching it.
        QTest::newRow("deleted after fetching") << "d1"
                                                << "f1" << qint64(5000) << 2 << true;
    }
    void repeatedRequestsRefreshOneRecord() {
        QFETCH(QString, secondDevice);
        QFETCH(QString, secondFile);
        QFETCH(qint64, secondAfterMs);
        QFETCH(int, records);
        QFETCH(bool, secondDeleted);
        auto s = open();
        ShareRecord first;
        first.time = Instant::fromMillis(1'000'000);
        first.deviceId = QStringLiteral("d1");
        first.fileId = QStringLiteral("f1");
        ShareRecord second = first;
        second.deviceId = secondDevice;
        second.fileId = secondFile;
        second.time = Instant::fromMillis(1'000'000 + secondAfterMs);
        second.deleted = secondDeleted;
        runTask(s->addShareRecord(first));
        runTask(s->addShareRecord(second));
        const auto log = s->shareRecords();
        QCOMPARE(log.size(), records);
        QCOMPARE(log.last(), second);
    }
    void oneDeviceCannotFloodTheHistory() {
        auto s = open();
        ShareRecord r;
        r.deviceId = QStringLiteral("other");
        for (int i = 0; i < 10; ++i) {
            r.fileId = QString::number(i);
            r.time = Instant::fromMillis(i);
            runTask(s->addShareRecord(r));
        }
        r.deviceId = QStringLiteral("flooder");
        r.fileId = QStringLiteral("f");
        // More requests than the log can hold, all for one file. Each comes 10 ms after the one
        // before and refreshes the same record, so the log ends with 10 + 1 = 11 entries and the
        // other device's first one is still there.
        for (int i = 0; i < SettingsService::shareLogCap + 100; ++i) {
            r.time = Instant::fromMillis(100 + i * 10); // a minute of requests
            runTask(s->addShareRecord(r));
        }
        const auto log = s->shareRecords();
        QCOMPARE(log.size(), 11);
        QCOMPARE(log.first().deviceId, QStringLiteral("other"));
        QCOMPARE(log.last().time, r.time);
    }

    void downloadRecordsOldAndNewForms() {
        auto s = open();
        // Three forms under one peer: f1 has the older bare signature, f2 an object with its
        // signature under "sig", and f3 a number, which is no record and is skipped. So two
        // remain.
        s->prefs()->setValue(
            QStringLiteral("auto_downloaded_ids"),
            QStringLiteral(R"({"p1":{"f1":"100:5","f2":{"sig":"200:6","display":"/d/x"},"f3":7}})"));
        auto records = s->downloadedRecords(QStringLiteral("p1"));
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[QStringLiteral("f1")].sig, QStringLiteral("100:5"));
        QCOMPARE(s->autoDownloadedSignatures(QStringLiteral("p1")).value(QStringLiteral("f2")),
                 QStringLiteral("200:6"));
        // Recording f1 again replaces its older form with one that has a path; the count stays at
        // two.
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
        // Ends in 345 ms, so rounding to whole seconds would show.
        const QDateTime since = QDateTime::fromMSecsSinceEpoch(1714555812345);
        runTask(s->setAutoDownload(QStringLiteral("p"), true, since));
        QVERIFY(s->autoDownloadEnabled(QStringLiteral("p")));
        QCOMPARE(*s->autoDownloadSince(QStringLiteral("p")), since);
        // An entry without "on" counts as off, even though it has a start.
        s->prefs()->setValue(QStringLiteral("auto_download"), QStringLiteral(R"({"p":{"since":5}})"));
        QVERIFY(!s->autoDownloadEnabled(QStringLiteral("p")));
    }

    void undecodableJsonReadsAsAbsent() {
        auto s = open();
        s->prefs()->setValue(QStringLiteral("auto_download"), QStringLiteral("{oops"));
        // Valid JSON of the wrong type: an array where an object per peer is expected. It has to
        // read as empty just like the broken text above.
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
        // Recording over an unreadable value starts a new list instead of failing.
        runTask(s->recordDownload(QStringLiteral("p"), QStringLiteral("f"), QStringLiteral("d"), std::nullopt,
                                  QStringLiteral("1:1"), std::nullopt));
        QCOMPARE(s->downloadedRecords(QStringLiteral("p")).size(), 1);
    }

    // One's own devices must be told apart: a new install is named after the computer.
    void newInstallIsNamedAfterTheComputer_data() {
        QTest::addColumn<QString>("computer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host name") << QStringLiteral("workstation-7") << QStringLiteral("workstation-7");
        // Space at the ends is cut and runs of it inside become one space.
        QTest::newRow("untidy") << QStringLiteral("  study  pc\n") << QStringLiteral("study pc");
        // Without a computer name the fallback is stored as well: the later start as "renamed"
        // still expects "My Device".
        QTest::newRow("no name") << QString() << QStringLiteral("My Device");
    }
    void newInstallIsNamedAfterTheComputer() {
        QFETCH(QString, computer);
        QFETCH(QString, expected);
        QTemporaryDir fresh;
        SettingsService::Options options{fresh.path(), SecretStore::Backend::file};
        options.computerName = [computer] { return computer; };
        auto s = runTask(SettingsService::create(options));
        QCOMPARE(s->deviceName(), expected);
        s.reset();
        // Stored: a later start on a renamed computer keeps it, and so does a name the person chose.
        options.computerName = [] { return QStringLiteral("renamed"); };
        s = runTask(SettingsService::create(options));
        QCOMPARE(s->deviceName(), expected);
        runTask(s->setDeviceName(QStringLiteral("Desk")));
        s.reset();
        s = runTask(SettingsService::create(options));
        QCOMPARE(s->deviceName(), QStringLiteral("Desk"));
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
        // /b is given before /a and index 1 is /a, so the folders keep the order they were set in
        // and are not sorted.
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

namespace {
// The child of acknowledgedRecordsSurviveKill: records a download and a served file every few
// milliseconds and says "ACK <n>" once record n is accepted, until it is killed.
int keepRecording(const QString &configDir, int delayMs) {
    SettingsService::Options options{configDir, SecretStore::Backend::file};
    options.recordWriteDelay = std::chrono::milliseconds(delayMs);
    auto s = runTask(SettingsService::create(options));
    runTask(s->flush());
    int next = 0;
    QTimer tick;
    // Captures by reference, which holds because exec() below keeps this function's frame, with s
    // and next, in place while the timer runs.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const QString id = QString::number(next);
        runTask(s->recordDownload(QStringLiteral("peer"), id, QStringLiteral("/d/") + id,
                                  QStringLiteral("/d/") + id, QStringLiteral("1:1"), std::nullopt));
        ShareRecord r;
        r.time = Instant::fromMillis(QDateTime::currentMSecsSinceEpoch());
        r.deviceId = QStringLiteral("d");
        r.fileId = id;
        runTask(s->addShareRecord(r));
        // Printed after both calls were accepted, so an ACK covers the download and the served
        // file. The number goes up afterwards and is also the id of both records.
        std::printf("ACK %d\n", next++);
        // Output to a pipe is buffered in blocks; without the flush the parent would see an ACK
        // long after the record it stands for.
        std::fflush(stdout);
    });
    // A record every 5 ms comes far faster than the 150 ms write delay. A delay that started over
    // with each record would never run out, and this child would make that visible.
    tick.start(5);
    return QCoreApplication::exec();
}
} // namespace

// Written out instead of a QTEST macro because the child mode has to be recognised before the test
// runs.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--keep-recording") == 0)
        return keepRecording(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    SettingsServiceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_settings_service.moc"
