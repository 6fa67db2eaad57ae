#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

class QNetworkAccessManager;

// A failure of the updater itself, with a message for people.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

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

// Downloads are saved as the base name with "_" and a time stamp before its extension
// (sendwick-setup_1714000000000.deb); a name without an extension gets them at its end.
QString savedDownloadName(const QString &baseName, qint64 stampMs);
// Removes earlier downloads of `baseName` from `folder` (not its subfolders), except `keep`. Failures
// are ignored: a stale file only takes space.
void deleteStaleDownloads(const QString &folder, const QString &baseName, const QString &keep);
// The detached signature of a package lies next to it: ".sig" goes at the end of the URL's path, before
// any query (…/o/releases%2Fx.deb?alt=media → …/o/releases%2Fx.deb.sig?alt=media).
QUrl signatureUrl(const QUrl &packageUrl);

// Streams `url` into the file `path` (created or truncated), calling `progress` with the fraction done
// whenever the length is known. Throws UpdateError with the HTTP client's text on a failed transfer.
QCoro::Task<void> downloadToFile(QNetworkAccessManager *network, QUrl url, QString path,
                                 std::function<void(double)> progress);
// A small body (at most `maxBytes`) fetched within `limit`; throws UpdateError for a status other than
// 200 ("<what> returned <status>"), a transfer failure, a time-out or a larger body.
QCoro::Task<QByteArray> fetchSmall(QNetworkAccessManager *network, QUrl url, std::chrono::milliseconds limit,
                                   qint64 maxBytes, QString what);
