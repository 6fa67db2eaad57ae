#pragma once

#include "update_error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// The operating system's word on whether a downloaded package may be installed: on Linux a detached
// Ed25519 signature fetched next to the package and checked against the key built into the program, on
// Windows the installer's Authenticode signature. `verify` throws UpdateError when the file is not signed,
// not trusted or cannot be checked.
class TrustCheck {
public:
    virtual ~TrustCheck() = default;
    virtual QCoro::Task<void> verify(QString path, QUrl source) = 0;

    // The check of this platform. `publicKeyPem` is the Linux signing key (unused on Windows).
    static std::unique_ptr<TrustCheck> create(QNetworkAccessManager *network, QByteArray publicKeyPem);
    // What every refused download says (the file is gone by then).
    static QString refusedMessage();
};
