#include "remote_picture_provider.h"

#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QQuickTextureFactory>

namespace {

// One image request. It is made on the image loader's thread and moved to the main loop at once, where
// the request runs; the loader only reads the result after `finished`.
class Response : public QQuickImageResponse {
public:
    Response(RemotePictures *pictures, RemotePictures::Kind kind, QString id)
        : pictures(pictures), kind(kind), id(std::move(id)) {}

    void start() {
        const Alive self(this);
        run(self, pictures, kind, id);
    }

    QQuickTextureFactory *textureFactory() const override {
        return QQuickTextureFactory::textureFactoryForImage(image);
    }

    void cancel() override { finish(QImage(), QStringLiteral("Cancelled")); }

private:
    static QCoro::Task<void> run(Alive<Response> self, RemotePictures *pictures, RemotePictures::Kind kind,
                                 QString id) {
        QImage image;
        QString failure;
        try {
            image = co_await pictures->load(kind, id, self.get());
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (self)
            self->finish(image, failure);
    }

    // A picture that can't be had is an ordinary outcome (a video without a thumbnail, a file gone),
    // but an image element prints every failed load as a warning. It gets the placeholder instead.
    void finish(const QImage &result, const QString &failure) {
        if (done)
            return;
        done = true;
        image = result.isNull() ? RemotePictures::placeholder() : result;
        if (!failure.isEmpty())
            qCDebug(lcClient).noquote() << "Picture not loaded: " + failure;
        emit finished();
    }

    RemotePictures *pictures;
    RemotePictures::Kind kind;
    QString id;
    QImage image;
    bool done = false;
};

} // namespace

RemotePictureProvider::RemotePictureProvider(RemotePictures *pictures, RemotePictures::Kind kind)
    : pictures(pictures), kind(kind) {}

QQuickImageResponse *RemotePictureProvider::requestImageResponse(const QString &id, const QSize &) {
    auto *response = new Response(pictures, kind, id);
    response->moveToThread(QCoreApplication::instance()->thread());
    QMetaObject::invokeMethod(
        response, [response] { response->start(); }, Qt::QueuedConnection);
    return response;
}
