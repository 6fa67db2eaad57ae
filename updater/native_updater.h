#pragma once

#include "update_error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// Downloads are saved as the base name with "_" and a time stamp before its extension
// (sendwick-setup_1714000000000.deb); a name without an extension gets them at its end.
QString savedDownloadName(const QString &baseName, qint64 stampMs);
// Removes earlier downloads of `baseName` from `folder` (not its subfolders), except `keep`. Failures
// are ignored: a stale file only takes space.
void deleteStaleDownloads(const QString &folder, const QString &baseName, const QString &keep);
// The detached signature of a package lies next to it: ".sig" goes at the end of the URL's path, before
// any query (…/o/releases%2Fx.deb?alt=media → …/o/releases%2Fx.deb.sig?alt=media).
QUrl signatureUrl(const QUrl &packageUrl);

// No release comes near this; a larger answer is an attack on the disk.
inline constexpr qint64 maxPackageBytes = qint64(2) << 30;

// Streams `url` into the file `path` (created or truncated), calling `progress` with the fraction done
// whenever the length is known. Throws UpdateError with the HTTP client's text on a failed transfer, an
// answer other than 200 or one larger than `maxBytes` (announced or sent); the file is deleted then, so
// no partial download or error page is left behind.
QCoro::Task<void> downloadToFile(QNetworkAccessManager *network, QUrl url, QString path,
                                 std::function<void(double)> progress, qint64 maxBytes = maxPackageBytes);
// A small body (at most `maxBytes`) fetched within `limit`; throws UpdateError for a status other than
// 200 ("<what> returned <status>"), a transfer failure, a time-out or a larger body.
QCoro::Task<QByteArray> fetchSmall(QNetworkAccessManager *network, QUrl url, std::chrono::milliseconds limit,
                                   qint64 maxBytes, QString what);
