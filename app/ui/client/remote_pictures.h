#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

class ClientService;
class QQmlEngine;

// Pictures of a browsed device for the image elements of the browse page: row thumbnails from the
// thumbnail route and the full picture of the preview from the file route, both with the page's token.
// Pages publish their address and token under a key of their own, so neither appears in an image
// source. Everything here runs on the main loop; the providers only hand requests over to it.
class RemotePictures : public QObject {
    Q_OBJECT
public:
    enum class Kind { thumbnail, picture };
    // Resolves to the bytes of one file's picture; `stopper` going away abandons the request.
    using Fetch = std::function<QCoro::Task<QByteArray>(QString baseUrl, QString token, QString fileId,
                                                        QObject *stopper)>;

    // The image providers' names, for the sources of image elements: "image://" + name + "/" + id.
    static constexpr auto thumbnailProvider = "sendwick-thumbnail";
    static constexpr auto pictureProvider = "sendwick-picture";

    // Rows show 44 points at up to three device pixels per point.
    static constexpr int thumbnailWidth = 132;

    RemotePictures(Fetch thumbnail, Fetch picture, QObject *parent = nullptr);

    void publish(const QString &key, const QString &baseUrl, const QString &token);
    void withdraw(const QString &key);

    // `id` is the page's key, "/" and the file id. Throws when the picture can't be had.
    QCoro::Task<QImage> load(Kind kind, QString id, QObject *stopper);

    // Decodes straight to the row's width (never the full picture); nothing when the bytes are no
    // picture. Pictures narrower than that keep their size.
    static QImage decodeThumbnail(const QByteArray &bytes);
    static QImage decodePicture(const QByteArray &bytes);

    // What an image element receives when the picture can't be had: one transparent pixel, so that
    // the page shows the file's icon (or the broken-picture mark) in its place.
    static QImage placeholder();
    static bool isPlaceholder(const QSize &size);

    // Adds both providers to the engine once and returns the registry they share.
    static RemotePictures *install(QQmlEngine *engine, ClientService *client);

private:
    struct Session {
        QString baseUrl;
        QString token;
    };
    Fetch fetchThumbnail;
    Fetch fetchPicture;
    QHash<QString, Session> sessions;
};
