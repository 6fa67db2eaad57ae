#pragma once

#include "remote_pictures.h"

#include <QQuickAsyncImageProvider>

// Hands the image loader's requests for one kind of picture over to the registry on the main loop.
class RemotePictureProvider : public QQuickAsyncImageProvider {
public:
    RemotePictureProvider(RemotePictures *pictures, RemotePictures::Kind kind);
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

private:
    RemotePictures *pictures;
    RemotePictures::Kind kind;
};
