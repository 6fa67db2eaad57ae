/*
 * Fetches and decodes remote pictures for QML image elements without putting addresses or tokens
 * into the image id. A page publishes a session under a key, and an image asks for "key/fileId";
 * load() looks up the session, runs the fetch for that kind and decodes the bytes. Every failure
 * there is an exception, which the image response turns into the placeholder. install() ties one
 * registry and its two providers to the engine.
 */
#include "remote_pictures.h"

#include "receiving/client_service.h"
#include "remote_picture_provider.h"
#include "utils/errors.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlEngine>

using namespace std::chrono_literals;

namespace {

// Returns a null image if the bytes can't be read. With a width, larger pictures are scaled down
// while being read; smaller ones keep their size.
QImage decode(const QByteArray &bytes, std::optional<int> width) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (width && size.isValid() && size.width() > *width) {
        // Photos carry their orientation apart from their pixels; the width meant is the one shown.
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        // The reader scales before it turns, so the size is worked out as shown and then swapped
        // back. Stored 4000x3000 and turned, with width 200: shown 3000x4000, scaled 200x266,
        // handed over as 266x200.
        if (turned)
            size.transpose();
        // The product is taken in 64 bits so that it can't overflow an int. The lower bound
        // matters for very flat pictures: 10000x10 at width 200 would otherwise get height 0.
        QSize scaled(*width, std::max(1, int(qint64(size.height()) * *width / size.width())));
        if (turned)
            scaled.transpose();
        reader.setScaledSize(scaled);
    }
    QImage image;
    if (!reader.read(&image))
        return QImage();
    return image;
}

QCoro::Task<QByteArray> getThumbnail(QPointer<ClientService> client, QString baseUrl, QString token,
                                     QString fileId) {
    if (!client)
        throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("The client was closed"));
    co_return co_await client->thumbnail(baseUrl, token, fileId, 30s);
}

// The whole file, held in memory for the preview and never written anywhere; only from an address that
// has proven it holds the token, and no more of it than a picture needs.
QCoro::Task<QByteArray> getWhole(QPointer<ClientService> client, QString baseUrl, QString token,
                                 QString fileId, QPointer<QObject> stopper) {
    if (!client)
        throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("The client was closed"));
    co_return co_await client->picture(baseUrl, token, fileId, ClientService::pictureTimeout, stopper);
}

} // namespace

RemotePictures::RemotePictures(Fetch thumbnail, Fetch picture, QObject *parent)
    : QObject(parent), fetchThumbnail(std::move(thumbnail)), fetchPicture(std::move(picture)) {}

// Publishing a key again replaces its session. Loads already started keep the address and token
// they began with, also after withdraw().
void RemotePictures::publish(const QString &key, const QString &baseUrl, const QString &token) {
    sessions.insert(key, Session{baseUrl, token});
}

void RemotePictures::withdraw(const QString &key) {
    sessions.remove(key);
}

QCoro::Task<QImage> RemotePictures::load(Kind kind, QString id, QObject *stopper) {
    // Split at the first slash: "k/a/b" means key "k" and file id "a/b", so a key must not contain
    // a slash.
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const auto session = sessions.constFind(id.left(slash));
    if (slash < 0 || session == sessions.cend())
        throw AppError(QStringLiteral("No picture source."));
    const Fetch fetch = kind == Kind::thumbnail ? fetchThumbnail : fetchPicture;
    // The session entry is read only before the wait, as publish() or withdraw() may change the
    // table during it.
    const QByteArray bytes = co_await fetch(session->baseUrl, session->token, id.mid(slash + 1), stopper);
    QImage image = kind == Kind::thumbnail ? decodeThumbnail(bytes) : decodePicture(bytes);
    if (image.isNull())
        throw AppError(QStringLiteral("Not a picture."));
    co_return image;
}

QImage RemotePictures::placeholder() {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// An empty or unset size counts too, as does a real picture of one pixel.
bool RemotePictures::isPlaceholder(const QSize &size) {
    return size.width() <= 1 && size.height() <= 1;
}

QImage RemotePictures::decodeThumbnail(const QByteArray &bytes) {
    return decode(bytes, thumbnailWidth);
}

QImage RemotePictures::decodePicture(const QByteArray &bytes) {
    return decode(bytes, std::nullopt);
}

// Call it as often as needed: the registry is a direct child of the engine, so later calls find it
// and ignore their `client`.
RemotePictures *RemotePictures::install(QQmlEngine *engine, ClientService *client) {
    if (auto *existing = engine->findChild<RemotePictures *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    QPointer<ClientService> guarded(client);
    auto *pictures =
        new RemotePictures([guarded](QString baseUrl, QString token, QString fileId,
                                     QObject *) { return getThumbnail(guarded, baseUrl, token, fileId); },
                           [guarded](QString baseUrl, QString token, QString fileId, QObject *stopper) {
                               return getWhole(guarded, baseUrl, token, fileId, stopper);
                           },
                           engine);
    // The engine takes ownership of both providers, which share the one registry and differ only
    // in kind.
    engine->addImageProvider(QLatin1String(thumbnailProvider),
                             new RemotePictureProvider(pictures, Kind::thumbnail));
    engine->addImageProvider(QLatin1String(pictureProvider),
                             new RemotePictureProvider(pictures, Kind::picture));
    return pictures;
}
