/*
 * Makes, checks and keeps the key and certificate that the host presents over TLS. ensure() reads
 * the stored PEM pair through fromPem(), or calls generate() when the store holds none and writes
 * the result back. generate() itself ends in fromPem(), so a new identity passes the same checks
 * as a stored one and the fingerprint is computed in one place. pairingCode() stands apart: it
 * needs only a fingerprint and a token.
 */
#include "host_identity.h"

#include "settings/secret_store.h"
#include "settings/settings_table.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <ctime>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <memory>

// Set during static initialisation. The table's row is constexpr and so ready by then, but static
// initialisers elsewhere can't count on this string.
const QString HostIdentity::storeKey = Settings::hostIdentity.key();

namespace {

struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;

// Copies the bytes first, then frees the buffer GnuTLS allocated; the pointer is cleared so the
// datum can't be used or freed again.
QByteArray take(gnutls_datum_t &datum) {
    QByteArray out(reinterpret_cast<const char *>(datum.data), qsizetype(datum.size));
    gnutls_free(datum.data);
    datum.data = nullptr;
    return out;
}

// Borrows the array's memory: `bytes` must outlive the datum and stay unchanged. The cast only
// satisfies the field's type, as the imports just read.
gnutls_datum_t datumOf(const QByteArray &bytes) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.constData())), unsigned(bytes.size())};
}

std::optional<QByteArray> derOf(gnutls_x509_crt_t certificate) {
    gnutls_datum_t der{};
    if (gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der) < 0)
        return std::nullopt;
    return take(der);
}

} // namespace

std::optional<HostIdentity> HostIdentity::generate() {
    gnutls_x509_privkey_t rawKey = nullptr;
    if (gnutls_x509_privkey_init(&rawKey) < 0)
        return std::nullopt;
    // Owned only after init succeeded; from here each early return frees it.
    Key key(rawKey);
    if (gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
        return std::nullopt;
    gnutls_x509_crt_t rawCertificate = nullptr;
    if (gnutls_x509_crt_init(&rawCertificate) < 0)
        return std::nullopt;
    Certificate certificate(rawCertificate);
    unsigned char serial[16];
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(serial), sizeof serial / 4);
    // DER integers carry their sign in the top bit: a first byte of 0x9c becomes 0x1c.
    serial[0] &= 0x7f; // a positive number
    // The signature covers the fields, so signing comes last in the chain below. Passing the
    // certificate as its own issuer makes it self-signed. The start lies a day back, so a client
    // whose clock runs some hours behind still finds it valid.
    const QByteArray name("Sendwick host");
    // Clients trust the certificate by its digest, not by its dates: it never expires.
    if (gnutls_x509_crt_set_version(certificate.get(), 3) < 0 ||
        gnutls_x509_crt_set_serial(certificate.get(), serial, sizeof serial) < 0 ||
        gnutls_x509_crt_set_activation_time(certificate.get(), std::time(nullptr) - 24 * 3600) < 0 ||
        gnutls_x509_crt_set_expiration_time(certificate.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION) < 0 ||
        gnutls_x509_crt_set_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0, name.constData(),
                                      unsigned(name.size())) < 0 ||
        gnutls_x509_crt_set_key(certificate.get(), key.get()) < 0 ||
        gnutls_x509_crt_set_basic_constraints(certificate.get(), 0, -1) < 0 ||
        gnutls_x509_crt_set_key_usage(certificate.get(), GNUTLS_KEY_DIGITAL_SIGNATURE) < 0 ||
        gnutls_x509_crt_set_key_purpose_oid(certificate.get(), GNUTLS_KP_TLS_WWW_SERVER, 0) < 0 ||
        gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(), GNUTLS_DIG_SHA256, 0) < 0)
        return std::nullopt;
    gnutls_datum_t certificatePem{};
    gnutls_datum_t keyPem{};
    if (gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, &certificatePem) < 0)
        return std::nullopt;
    // Taken before the key is exported, so a failure there leaves no buffer behind.
    QByteArray certificateText = take(certificatePem);
    if (gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                          &keyPem) < 0)
        return std::nullopt;
    return fromPem(certificateText, take(keyPem));
}

std::optional<HostIdentity> HostIdentity::fromPem(const QByteArray &certificatePem,
                                                  const QByteArray &keyPem) {
    gnutls_x509_crt_t rawCertificate = nullptr;
    if (gnutls_x509_crt_init(&rawCertificate) < 0)
        return std::nullopt;
    Certificate certificate(rawCertificate);
    gnutls_x509_privkey_t rawKey = nullptr;
    if (gnutls_x509_privkey_init(&rawKey) < 0)
        return std::nullopt;
    Key key(rawKey);
    const gnutls_datum_t certificateData = datumOf(certificatePem);
    const gnutls_datum_t keyData = datumOf(keyPem);
    if (gnutls_x509_crt_import(certificate.get(), &certificateData, GNUTLS_X509_FMT_PEM) < 0 ||
        gnutls_x509_privkey_import2(key.get(), &keyData, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) < 0)
        return std::nullopt;
    // The key must be the certificate's own.
    unsigned char certificateKeyId[64];
    // Goes in as the buffer's capacity and comes back as the length written, so only the real
    // bytes are compared.
    size_t certificateKeyIdSize = sizeof certificateKeyId;
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    if (gnutls_x509_crt_get_key_id(certificate.get(), 0, certificateKeyId, &certificateKeyIdSize) < 0 ||
        gnutls_x509_privkey_get_key_id(key.get(), 0, keyId, &keyIdSize) < 0 ||
        QByteArrayView(certificateKeyId, qsizetype(certificateKeyIdSize)) !=
            QByteArrayView(keyId, qsizetype(keyIdSize)))
        return std::nullopt;
    // Hashed as DER, so line breaks or other differences in the PEM text don't change the
    // fingerprint.
    const std::optional<QByteArray> der = derOf(certificate.get());
    if (!der)
        return std::nullopt;
    return HostIdentity{certificatePem, keyPem, QCryptographicHash::hash(*der, QCryptographicHash::Sha256)};
}

std::optional<HostIdentity> HostIdentity::ensure(SecretStore &store) {
    if (!store.readable())
        return std::nullopt;
    if (store.contains(storeKey)) {
        // A missing or mistyped field reads as an empty text, which fromPem() refuses; the result
        // is then nothing, not a new identity.
        const QJsonObject stored = store.value(storeKey).toObject();
        return fromPem(stored.value(QLatin1String("certificate")).toString().toLatin1(),
                       stored.value(QLatin1String("key")).toString().toLatin1());
    }
    // A failure stores nothing, so a later call tries again.
    std::optional<HostIdentity> made = generate();
    if (made)
        store.setValue(storeKey,
                       QJsonObject{{QStringLiteral("certificate"), QString::fromLatin1(made->certificatePem)},
                                   {QStringLiteral("key"), QString::fromLatin1(made->keyPem)}});
    return made;
}

QString HostIdentity::pairingCode(const QByteArray &hostFingerprint, const QByteArray &token) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("sendwick pairing code"));
    hash.addData(hostFingerprint);
    hash.addData(token);
    const QByteArray digest = hash.result();
    // Reads the digest's first eight bytes as a big-endian number; quint8 keeps a byte above 0x7f
    // from being sign-extended over the others. Six zero bytes, then 1 and 2, give 1 * 256 + 2 =
    // 258, shown as "000258".
    quint64 number = 0;
    for (int i = 0; i < 8; ++i)
        number = (number << 8) | quint8(digest[i]);
    return QStringLiteral("%1").arg(number % 1000000, 6, 10, QLatin1Char('0'));
}
