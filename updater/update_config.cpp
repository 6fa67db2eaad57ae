/*
 * Builds the download address of a manifest from the configured storage service and bucket, and
 * fills that configuration from build-time values.
 */
#include "update_config.h"

#include "update_build_config.h"

QUrl UpdateConfig::manifestUrl(const QString &objectPath) const {
    QString base = storageUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The object path is one component: its slashes travel as %2F.
    const QByteArray object = QUrl::toPercentEncoding(objectPath);
    const QByteArray bucket = QUrl::toPercentEncoding(storageBucket);
    // The parts are already encoded: "releases/sendwick/version.json" travels as
    // "releases%2Fsendwick%2Fversion.json", and fromEncoded keeps its percent signs from being
    // encoded again.
    return QUrl::fromEncoded(base.toUtf8() + "/v0/b/" + bucket + "/o/" + object + "?alt=media",
                             QUrl::StrictMode);
}

UpdateConfig UpdateConfig::fromBuild() {
    UpdateConfig config;
    config.storageUrl = QStringLiteral(SENDWICK_UPDATE_STORAGE_URL);
    config.storageBucket = QStringLiteral(SENDWICK_UPDATE_BUCKET);
    config.publicKeyPem = QByteArray(updatePublicKeyPem);
    return config;
}
