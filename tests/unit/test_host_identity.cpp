/*
 * Checks that a host's TLS identity is made once, kept in the secret store and never silently
 * replaced. Identities are generated and rebuilt from PEM text directly, then asked for through a
 * store backed either by a file in a temporary directory or by a scripted keychain. The file path
 * shows that a flushed identity is found again by new stores, while the keychain path shows that
 * an unreadable store yields no identity and no write. Stores must be loaded before they are
 * asked, and the tests share one secrets path that is cleared before each of them.
 */
#include "settings/keychain_access.h"
#include "settings/secret_store.h"
#include "sharing/host_identity.h"
#include "test_support.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Status = KeychainAccess::Status;

// A keychain that answers every read with one status and keeps what is written.
class FixedKeychain : public KeychainAccess {
public:
    // The answer given here decides each read for the object's whole life; writes succeed whatever
    // it is, so an unwanted write would show up in the counter instead of failing quietly.
    explicit FixedKeychain(Status answer) : answer(answer) {}
    Status answer;
    QByteArray stored;
    int writes = 0;

    QCoro::Task<Result> read(QString, QString) override {
        // Stored bytes are handed out only with an ok status, so a failing read can't leak the
        // value it failed to read.
        co_return Result{answer, answer == Status::ok ? stored : QByteArray(), QStringLiteral("scripted")};
    }
    QCoro::Task<Result> write(QString, QString, QByteArray data) override {
        ++writes;
        stored = data;
        co_return Result{Status::ok, {}, {}};
    }
};

} // namespace

// Lets the enum travel through a test data column and QFETCH. The macro has to stand at global
// scope, hence outside the unnamed namespace.
Q_DECLARE_METATYPE(KeychainAccess::Status)

class HostIdentityTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    // Each call builds a new store on the same path and runs its load to the end, which is how the
    // tests imitate a restart of the program.
    std::unique_ptr<SecretStore> fileStore() {
        auto store = std::make_unique<SecretStore>(QStringLiteral("Sendwick"), dir.filePath("secrets.json"),
                                                   SecretStore::Backend::file);
        runTask(store->load());
        return store;
    }

private slots:
    // Qt Test calls this before each test function and data row. Without it an identity saved by
    // one test would be found by the next, as the directory lives as long as the test object.
    void init() { QFile::remove(dir.filePath("secrets.json")); }

    // The certificate is one TLS clients accept as a server's, with the key that belongs to it.
    void madeIdentityIsUsable() {
        const std::optional<HostIdentity> identity = HostIdentity::generate();
        QVERIFY(identity);
        const QSslCertificate certificate(identity->certificatePem, QSsl::Pem);
        QVERIFY(!certificate.isNull());
        QCOMPARE(certificate.publicKey().algorithm(), QSsl::Ec);
        // Equal issuer and subject names are what a self-signed certificate shows.
        QCOMPARE(certificate.issuerDisplayName(), certificate.subjectDisplayName());
        QVERIFY(certificate.expiryDate() > QDateTime::currentDateTimeUtc().addYears(20));
        QCOMPARE(identity->fingerprint, certificate.digest(QCryptographicHash::Sha256));
        QVERIFY(!QSslKey(identity->keyPem, QSsl::Ec, QSsl::Pem).isNull());
        // A second call gives another fingerprint, so the identity is made anew each time and
        // keeping it is left to ensure.
        QVERIFY(HostIdentity::generate()->fingerprint != identity->fingerprint);
    }

    void keyOfAnotherCertificateIsRefused() {
        const auto a = HostIdentity::generate();
        const auto b = HostIdentity::generate();
        QVERIFY(HostIdentity::fromPem(a->certificatePem, a->keyPem));
        // Both halves are valid by themselves, so only a check that the key belongs to the
        // certificate can refuse this pair.
        QVERIFY(!HostIdentity::fromPem(a->certificatePem, b->keyPem));
        QVERIFY(!HostIdentity::fromPem("not a certificate", a->keyPem));
    }

    // Made once; every later run, with the store read afresh, has the same one.
    void survivesRestarts() {
        QByteArray first;
        {
            auto store = fileStore();
            const auto identity = HostIdentity::ensure(*store);
            QVERIFY(identity);
            first = identity->fingerprint;
            QCOMPARE(HostIdentity::ensure(*store)->fingerprint, first);
            // The flush must finish before the store goes out of scope, as the stores opened below
            // can only find what has reached the file.
            runTask(store->flush());
        }
        // Neither of these runs flushes, and each must still find the first fingerprint in the
        // file.
        for (int run = 0; run < 2; ++run) {
            auto store = fileStore();
            QCOMPARE(HostIdentity::ensure(*store)->fingerprint, first);
        }
    }

    // A keychain that fails (or holds a value that can't be parsed) gets no new certificate: the stored one
    // is what paired devices know.
    void readFailureNeverMakesOne_data() {
        QTest::addColumn<Status>("answer");
        QTest::newRow("failed") << Status::failed;
        QTest::newRow("locked") << Status::locked;
        QTest::newRow("denied") << Status::denied;
    }
    void readFailureNeverMakesOne() {
        QFETCH(Status, answer);
        auto keychain = std::make_shared<FixedKeychain>(answer);
        SecretStore store(QStringLiteral("Sendwick"), dir.filePath("secrets.json"),
                          SecretStore::Backend::keychain, keychain,
                          KeychainRetry{2, std::chrono::milliseconds(1)});
        runTask(store.load());
        // The store must report itself unreadable first; that is what separates a failed read from
        // an empty store, where ensure would make a new identity.
        QVERIFY(!store.readable());
        QVERIFY(!HostIdentity::ensure(store));
        QVERIFY(!store.contains(HostIdentity::storeKey));
        QCOMPARE(keychain->writes, 0);
        // The file path is passed to a keychain store too, so this also rules out falling back to
        // the file.
        QVERIFY(!QFile::exists(dir.filePath("secrets.json")));
    }

    void damagedValueIsKept() {
        auto store = fileStore();
        // The value has a cut-off certificate and no key at all. It must give no identity and stay
        // as it is, since overwriting it would lose what was stored.
        const QJsonObject damaged{{QStringLiteral("certificate"), QStringLiteral("-----BEGIN")}};
        store->setValue(HostIdentity::storeKey, damaged);
        QVERIFY(!HostIdentity::ensure(*store));
        QCOMPARE(store->value(HostIdentity::storeKey).toObject(), damaged);
    }

    // Six digits, changed by either input: a device in the middle has another certificate, so the two
    // screens show different codes.
    void pairingCode() {
        const QByteArray fingerprint(32, 'a');
        const QString code = HostIdentity::pairingCode(fingerprint, "token-1");
        // The pattern demands exactly six characters, so a small number has to keep its leading
        // zeros, as in 004217.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
        QCOMPARE(HostIdentity::pairingCode(fingerprint, "token-1"), code);
        // The inputs are fixed, so this can't fail by chance from run to run, although two
        // six-digit codes may coincide for other inputs.
        QVERIFY(HostIdentity::pairingCode(QByteArray(32, 'b'), "token-1") != code);
        QVERIFY(HostIdentity::pairingCode(fingerprint, "token-2") != code);
    }
};

QTEST_GUILESS_MAIN(HostIdentityTest)
#include "test_host_identity.moc"
