#include "settings/settings_service.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace {

const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QByteArray keyringPassword = "keyring-test-password";

// A secret as the Secret Service passes it: (oayays).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &out, const Secret &secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument &operator>>(const QDBusArgument &in, Secret &secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

// A test that crashes takes its bus and keyring daemon with it.
void endWithParent(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// A gnome-keyring daemon on a session bus of this test's own, keeping its keyrings in a temporary
// folder: neither the user's keyring nor their session bus is ever reached.
class PrivateKeyring {
public:
    QTemporaryDir dir;
    QProcess bus;
    QProcess daemon;

    QString busAddress() const { return QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus")); }
    QDBusConnection connection() const { return QDBusConnection(QStringLiteral("private-keyring")); }

    // The bus has no service folders, so nothing on it is started on demand.
    bool startBus(QString &why) {
        QFile config(dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return why = config.errorString(), false;
        config.write(QStringLiteral("<busconfig>\n"
                                    "  <type>session</type>\n"
                                    "  <listen>unix:path=%1</listen>\n"
                                    "  <auth>EXTERNAL</auth>\n"
                                    "  <policy context=\"default\">\n"
                                    "    <allow user=\"*\"/>\n"
                                    "    <allow own=\"*\"/>\n"
                                    "    <allow send_destination=\"*\"/>\n"
                                    "    <allow receive_sender=\"*\"/>\n"
                                    "  </policy>\n"
                                    "</busconfig>\n")
                         .arg(dir.filePath(QStringLiteral("bus")))
                         .toUtf8());
        config.close();
        bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithParent(bus);
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
        // The address is printed once the bus listens.
        if (!bus.waitForStarted() || !bus.waitForReadyRead(10000))
            return why = QStringLiteral("dbus-daemon did not start: ") + bus.errorString(), false;
        if (!QDBusConnection::connectToBus(busAddress(), QStringLiteral("private-keyring")).isConnected())
            return why = QStringLiteral("cannot connect to the private bus"), false;
        return true;
    }

    // Starts the daemon with its keyrings in `home`; the login keyring is opened (or made) with the
    // password, as a desktop session does at sign-in.
    bool startDaemon(const QString &home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress());
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        // Its control socket lives here; the user's own daemon has its socket elsewhere.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        QDir(home).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithParent(daemon);
        daemon.start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                      QStringLiteral("--unlock")});
        if (!daemon.waitForStarted())
            return false;
        daemon.write(keyringPassword);
        daemon.closeWriteChannel();
        // Ready once it answers for the collection secrets are stored in.
        for (QDeadlineTimer deadline(10000); !deadline.hasExpired(); QTest::qWait(20))
            if (!defaultCollection().isEmpty())
                return true;
        return false;
    }

    void stop() {
        daemon.terminate();
        daemon.waitForFinished();
        QDBusConnection::disconnectFromBus(QStringLiteral("private-keyring"));
        bus.terminate();
        bus.waitForFinished();
    }

    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments = {}) const {
        auto message = QDBusMessage::createMethodCall(secretsService, path, interface, method);
        message.setArguments(arguments);
        return connection().call(message, QDBus::Block, 5000);
    }

    QString defaultCollection() const {
        const QDBusReply<QDBusObjectPath> reply =
            connection().call(QDBusMessage::createMethodCall(secretsService, secretsPath, serviceInterface,
                                                             QStringLiteral("ReadAlias"))
                                  << QStringLiteral("default"),
                              QDBus::Block, 2000);
        return reply.isValid() && reply.value().path() != QLatin1String("/") ? reply.value().path()
                                                                             : QString();
    }

    bool locked() const {
        const QDBusMessage reply = call(
            defaultCollection(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
            {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    }

    // As a screen lock or a "lock keyring" action does; opening it again needs a prompt nobody answers
    // here.
    bool lock() const {
        call(secretsPath, serviceInterface, QStringLiteral("Lock"),
             {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(defaultCollection())})});
        return locked();
    }

    // With the password, as signing in does, so that no prompt is needed.
    bool unlock() const {
        const QDBusMessage session =
            call(secretsPath, serviceInterface, QStringLiteral("OpenSession"),
                 {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (session.type() != QDBusMessage::ReplyMessage || session.arguments().size() != 2)
            return false;
        const Secret password{session.arguments().at(1).value<QDBusObjectPath>(),
                              {},
                              keyringPassword,
                              QStringLiteral("text/plain")};
        call(secretsPath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
             QStringLiteral("UnlockWithMasterPassword"),
             {QVariant::fromValue(QDBusObjectPath(defaultCollection())), QVariant::fromValue(password)});
        return !locked();
    }

    // Removes what Sendwick stored, so that every test starts from an empty keyring.
    void forgetSendwick() const {
        const QDBusMessage found = call(secretsPath, serviceInterface, QStringLiteral("SearchItems"),
                                        {QVariant::fromValue(QMap<QString, QString>{
                                            {QStringLiteral("server"), QStringLiteral("Sendwick")}})});
        for (const auto &item : qdbus_cast<QList<QDBusObjectPath>>(found.arguments().value(0)))
            call(item.path(), QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Delete"));
    }
};

} // namespace

Q_DECLARE_METATYPE(Secret)

class LockedKeyringTest : public QObject {
    Q_OBJECT
    PrivateKeyring keyring;
    QTemporaryDir home;                    // the keyring daemon's
    std::unique_ptr<QTemporaryDir> config; // Sendwick's

    QString secretsFile() const { return config->filePath(QStringLiteral("secrets.json")); }

    std::unique_ptr<SettingsService> open(QStringList *problems = nullptr) {
        SettingsService::Options options{config->path(), SecretStore::Backend::automatic};
        options.keychainRetry = {2, std::chrono::milliseconds(0)};
        options.computerName = [] { return QString(); };
        auto s = runTask(SettingsService::create(options));
        const QStringList found = s->takeProblems();
        if (problems)
            *problems = found;
        return s;
    }

private slots:
    void initTestCase() {
        for (const QString &program : {QStringLiteral("dbus-daemon"), QStringLiteral("gnome-keyring-daemon")})
            if (QStandardPaths::findExecutable(program).isEmpty())
                QSKIP(qPrintable(program + QStringLiteral(" is not installed (scripts/setup installs it)")));
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QVERIFY(keyring.dir.isValid() && home.isValid());
        QString why;
        QVERIFY2(keyring.startBus(why), qPrintable(why));
        // Before anything opens the session bus: the program's keychain code finds this one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().toUtf8());
        QVERIFY2(keyring.startDaemon(home.path()), "gnome-keyring-daemon did not come up");
    }
    void init() {
        config = std::make_unique<QTemporaryDir>();
        QVERIFY(config->isValid());
        QVERIFY(keyring.unlock());
        keyring.forgetSendwick();
    }
    void cleanupTestCase() { keyring.stop(); }

    // A locked keyring answers "nothing stored" through QtKeychain; that must not make a new identity,
    // which would later replace the one that paired devices and the relay know.
    void lockedKeyringIsAReadFailure_data() {
        QTest::addColumn<bool>("stored");
        QTest::newRow("identity stored") << true;
        QTest::newRow("nothing stored yet") << false; // the keyring cannot tell until it is opened
    }
    void lockedKeyringIsAReadFailure() {
        QFETCH(bool, stored);
        QString pin, key;
        if (stored) {
            auto first = open();
            runTask(first->flush());
            QCOMPARE(first->secretStore()->activeBackend(), SecretStore::Backend::keychain);
            pin = first->pin();
            key = first->hostKey();
            QVERIFY(!pin.isEmpty() && !key.isEmpty());
        }
        QVERIFY(!QFile::exists(secretsFile()));
        QVERIFY(keyring.lock());

        {
            QStringList problems;
            auto locked = open(&problems);
            QVERIFY(!locked->secretStore()->readable());
            QVERIFY2(locked->pin().isEmpty() && locked->hostKey().isEmpty(),
                     "a new identity was made while the stored one could not be read");
            QCOMPARE(problems.size(), 1);
            QVERIFY2(problems.first().contains(QStringLiteral("locked")), qPrintable(problems.first()));
            // Nothing this run changes reaches the keyring or the private file.
            QVERIFY_THROWS_EXCEPTION(AppError,
                                     runTask(locked->setPeerToken(QStringLiteral("p"), QStringLiteral("t"))));
            QVERIFY_THROWS_EXCEPTION(AppError, runTask(locked->regeneratePin()));
        }
        QVERIFY(!QFile::exists(secretsFile()));

        // Once the keyring is open again, the next start finds what it holds.
        QVERIFY(keyring.unlock());
        QStringList problems;
        auto unlocked = open(&problems);
        runTask(unlocked->flush());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        if (stored) {
            QCOMPARE(unlocked->pin(), pin);
            QCOMPARE(unlocked->hostKey(), key);
        } else {
            QVERIFY(!unlocked->pin().isEmpty() && !unlocked->hostKey().isEmpty());
        }
        QVERIFY(!QFile::exists(secretsFile()));
    }

    // A private file left by a run that could not reach the keychain carries an identity of its own; the
    // one the keychain holds is the one paired devices know.
    void privateFileNeverReplacesTheKeychainIdentity() {
        QString pin, key;
        {
            auto first = open();
            runTask(first->flush());
            pin = first->pin();
            key = first->hostKey();
        }
        const QJsonObject other{{QStringLiteral("host_pin"), QStringLiteral("222222")},
                                {QStringLiteral("host_key"), QString(64, QLatin1Char('b'))},
                                {QStringLiteral("peer_tokens"), QStringLiteral(R"({"p1":"t1"})")}};
        writeFile(secretsFile(), QJsonDocument(other).toJson());
        {
            auto second = open();
            runTask(second->flush());
            QCOMPARE(second->pin(), pin);
            QCOMPARE(second->hostKey(), key);
            // What the keychain did not hold is kept.
            QCOMPARE(second->peerToken(QStringLiteral("p1")).value_or(QString()), QStringLiteral("t1"));
        }
        QVERIFY(!QFile::exists(secretsFile())); // now in the keychain
        auto third = open();
        QCOMPARE(third->pin(), pin);
        QCOMPARE(third->hostKey(), key);
        QCOMPARE(third->peerToken(QStringLiteral("p1")).value_or(QString()), QStringLiteral("t1"));
    }
};

QTEST_GUILESS_MAIN(LockedKeyringTest)
#include "test_locked_keyring.moc"
