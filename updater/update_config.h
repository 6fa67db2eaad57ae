#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// Where the release manifests live: a storage service reached through its public download form
// "<storage>/v0/b/<bucket>/o/<object path as one URI component>?alt=media".
struct UpdateConfig {
    QString appKey = QStringLiteral("sendwick");
    QString storageUrl; // scheme, host and port, e.g. https://firebasestorage.googleapis.com
    QString storageBucket;
    QByteArray publicKeyPem; // Ed25519 key that signs Linux packages; empty: nothing can be installed

    // Both the storage service and the bucket are known: checks can run.
    bool configured() const { return !storageUrl.isEmpty() && !storageBucket.isEmpty(); }
    QUrl manifestUrl(const QString &objectPath) const;
    QUrl versionJsonUrl() const {
        return manifestUrl(QStringLiteral("releases/") + appKey + "/version.json");
    }
    QUrl testVersionJsonUrl() const {
        return manifestUrl(QStringLiteral("releases/") + appKey + "/test/version.json");
    }

    // The values this program was built with (SENDWICK_UPDATE_STORAGE_URL, SENDWICK_UPDATE_BUCKET,
    // SENDWICK_UPDATE_PUBLIC_KEY).
    static UpdateConfig fromBuild();
};
