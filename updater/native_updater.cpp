/*
 * Moves release files between the network and the disk. A package is streamed chunk by chunk into
 * a file, while a small body such as a signature is collected in memory under a deadline. Both
 * coroutines hook lambdas to the reply that write into locals of the coroutine frame, then wait
 * for the reply to finish and decide the outcome only afterwards. Problems found inside a signal
 * handler are therefore recorded first and thrown as UpdateError after the wait. The remaining
 * functions work out file names and addresses and clear out earlier downloads.
 */
#include "native_updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

namespace {
// A stalled transfer fails after this long without a byte.
constexpr int idleLimitMs = 60'000;

// Splits at the last dot, which stays with the extension: "a.tar.gz" gives "a.tar" and ".gz". A
// dot in first place does not count, so ".profile" is all stem.
std::pair<QString, QString> splitExtension(const QString &baseName) {
    const qsizetype dot = baseName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {baseName, QString()};
    return {baseName.left(dot), baseName.mid(dot)};
}
} // namespace

QString savedDownloadName(const QString &baseName, qint64 stampMs) {
    const auto [stem, extension] = splitExtension(baseName);
    return stem + QLatin1Char('_') + QString::number(stampMs) + extension;
}

void deleteStaleDownloads(const QString &folder, const QString &baseName, const QString &keep) {
    const auto [stem, extension] = splitExtension(baseName);
    // Both sides are compared as absolute paths, so a relative `keep` still matches its directory
    // entry.
    const QString keepPath = QFileInfo(keep).absoluteFilePath();
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || entry.absoluteFilePath() == keepPath)
            continue;
        const QString name = entry.fileName();
        if (name == baseName || (name.startsWith(stem + QLatin1Char('_')) && name.endsWith(extension)))
            QFile::remove(entry.absoluteFilePath());
    }
}

QUrl signatureUrl(const QUrl &packageUrl) {
    QUrl url = packageUrl;
    // The path is taken and set in encoded form so that "%2F" stays an escape. Decoded, it would
    // become a real slash and name another object.
    url.setPath(packageUrl.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
    return url;
}

QCoro::Task<void> downloadToFile(QNetworkAccessManager *network, QUrl url, QString path,
                                 std::function<void(double)> progress, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw UpdateError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(idleLimitMs);
    QNetworkReply *reply = network->get(request);
    // Other schemes carry no HTTP status, so the checks for 200 below apply only to http and
    // https.
    const bool web = url.scheme().startsWith(QLatin1String("http"));
    const QString tooLarge = QStringLiteral("The download is larger than any release.");
    QString failure;
    // Callers test that `failure` is empty before they come here, so the first reason is the one
    // that gets reported.
    const auto fail = [reply, &failure](const QString &why) {
        failure = why;
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    // An announced length beyond the limit is refused before a byte of it is written.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [reply, &failure, fail, maxBytes, tooLarge] {
                         const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                         if (failure.isEmpty() && length.isValid() && length.toLongLong() > maxBytes)
                             fail(tooLarge);
                     });
    QObject::connect(
        reply, &QNetworkReply::readyRead, reply, [reply, &file, &failure, fail, maxBytes, tooLarge, web] {
            // The chunk is read even when it is dropped, so a refused body does not pile up in the
            // reply's buffer.
            const QByteArray chunk = reply->readAll();
            // Only a 200's body is the package; an error page only needs its status.
            if (!failure.isEmpty() ||
                (web && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200))
                return;
            // Counts what the file already holds plus this chunk, before writing it. A body of
            // exactly `maxBytes` passes, one byte more fails.
            if (file.size() + chunk.size() > maxBytes)
                fail(tooLarge);
            else if (file.write(chunk) != chunk.size())
                fail(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
        });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [progress](qint64 received, qint64 total) {
                         // Qt reports a total of -1 when the length is unknown; no progress is
                         // given then.
                         if (total > 0 && progress)
                             progress(std::clamp(double(received) / double(total), 0.0, 1.0));
                     });
    co_await qCoro(reply).waitForFinished();
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Bytes that no readyRead handler has taken are written here, under the same limit and status
    // rules.
    const QByteArray rest = reply->readAll();
    if (failure.isEmpty() && !rest.isEmpty() && (!web || status == 200)) {
        if (file.size() + rest.size() > maxBytes)
            failure = tooLarge;
        else if (file.write(rest) != rest.size())
            failure = QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString());
    }
    // An abort from `fail` also leaves an error on the reply. Looking at `failure` first keeps
    // "larger than any release" from being replaced by a mere "canceled".
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    // Qt already reports answers such as 404 as errors above; this catches the successful ones
    // without a package, such as 204.
    if (failure.isEmpty() && status != 200 && web)
        failure = QStringLiteral("The server answered %1").arg(status);
    file.close();
    if (!failure.isEmpty()) {
        file.remove();
        throw UpdateError(failure);
    }
}

QCoro::Task<QByteArray> fetchSmall(QNetworkAccessManager *network, QUrl url, std::chrono::milliseconds limit,
                                   qint64 maxBytes, QString what) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QPointer<QNetworkReply> reply = network->get(request);
    QByteArray body;
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &body, &tooLarge, maxBytes] {
        const QByteArray chunk = reply->readAll();
        // Only a 200's body is kept; an error page only needs its status.
        if (tooLarge || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        body += chunk;
        if (body.size() > maxBytes) {
            tooLarge = true;
            // Not from inside the reply's own signal.
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    });
    // The limit is a timer of this frame that aborts the reply, not QCoro's wait with a time limit: when
    // the reply finishes just as that limit runs out (a busy start-up), the finished signal it had
    // already queued reaches the awaiter after it is gone.
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    // Covers the whole fetch and is not restarted by arriving bytes, unlike the idle limit of
    // downloadToFile.
    deadline.start(limit);
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    deadline.stop();
    reply->deleteLater();
    // Time-out and size come before the reply's own error, because both abort the reply and would
    // otherwise show up as a cancellation.
    if (timedOut)
        throw UpdateError(what + QStringLiteral(" timed out"));
    if (tooLarge)
        throw UpdateError(what + QStringLiteral(" is too large"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means no HTTP answer came at all. A 404 also sets an error, but it falls through to
    // the next check, which names the number.
    if (reply->error() != QNetworkReply::NoError && status == 0)
        throw UpdateError(reply->errorString());
    if (status != 200)
        throw UpdateError(what + QStringLiteral(" returned ") + QString::number(status));
    // These last bytes did not pass through the handler, so the size is checked once more.
    body += reply->readAll();
    if (body.size() > maxBytes)
        throw UpdateError(what + QStringLiteral(" is too large"));
    co_return body;
}
