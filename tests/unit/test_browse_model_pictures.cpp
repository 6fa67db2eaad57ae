/*
 * Follows a picture from the source string of a row to the decoded image. The model hands out
 * sources made of a provider name, its picture key and the file id, and publishes address and
 * token separately under that key through its backend. RemotePictures resolves the key, fetches
 * the bytes and decodes them, either scaled down as a thumbnail or at full size. A key has to be
 * published before a provider can serve it, and a picture that can't be had ends as a placeholder.
 */
#include "browse_model_rig.h"

// Thumbnails and previews: which rows get one, where the loaders find them, decoding, the providers.
class BrowseModelPicturesTest : public QObject {
    Q_OBJECT

private slots:
    // f1 and f2 get a thumbnail source, while f3 has an empty one and falls back to an icon.
    // Thumbnail and preview of a file share the key and the id and differ only in the provider's
    // name.
    void thumbnailsOnlyForPicturesAndVideos() {
        Rig rig;
        rig.load();
        const QString key = rig.model->pictureKey();
        QCOMPARE(rig.role("f1", BrowseModel::ThumbnailRole).toString(),
                 "image://sendwick-thumbnail/" + key + "/f1");
        QCOMPARE(rig.role("f2", BrowseModel::ThumbnailRole).toString(),
                 "image://sendwick-thumbnail/" + key + "/f2");
        QCOMPARE(rig.role("f3", BrowseModel::ThumbnailRole).toString(), QString());
        QCOMPARE(rig.role("f3", BrowseModel::IconRole).toString(), QStringLiteral("picture_as_pdf"));
        QCOMPARE(rig.model->previewSource("f1"), "image://sendwick-picture/" + key + "/f1");
        // Neither the address nor the token is part of a picture's source.
        QVERIFY(!rig.role("f1", BrowseModel::ThumbnailRole).toString().contains("tok"));
    }

    void picturesPublishedUnderKey() {
        Rig rig;
        QStringList published;
        auto b = rig.backend();
        b.publishPictures = [&](const QString &key, const QString &url, const QString &token) {
            published << key + "|" + url + "|" + token;
        };
        b.withdrawPictures = [&](const QString &key) { published << "gone:" + key; };
        // The replaced callbacks have to be in place before load(), which is what publishes the
        // address and token.
        rig.model->setBackend(b);
        rig.load();
        const QString key = rig.model->pictureKey();
        QCOMPARE(published.last(), key + "|http://lan:8723|tok");
        // Destroying the model has to withdraw the same key it published, or the address and token
        // would stay available to the providers.
        rig.model.reset();
        QCOMPARE(published.last(), "gone:" + key);
    }

    // Thumbnails are at most 132 wide and the height follows: 4000x3000 gives 132 * 3000 / 4000 =
    // 99. Height has no limit of its own, so 300x600 becomes 132x264. An image narrower than 132
    // is not enlarged.
    void thumbnailDecode_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("decoded");
        QTest::newRow("large photo") << QSize(4000, 3000) << QByteArray("jpg") << QSize(132, 99);
        QTest::newRow("tall png") << QSize(300, 600) << QByteArray("png") << QSize(132, 264);
        QTest::newRow("small stays") << QSize(100, 40) << QByteArray("png") << QSize(100, 40);
    }

    void thumbnailDecode() {
        QFETCH(QSize, size);
        QFETCH(QByteArray, format);
        QFETCH(QSize, decoded);
        QCOMPARE(RemotePictures::decodeThumbnail(encoded(size, format)).size(), decoded);
        QCOMPARE(RemotePictures::decodePicture(encoded(size, format)).size(), size);
        // Bytes that can't be decoded give a null image, not an exception.
        QVERIFY(RemotePictures::decodeThumbnail("not a picture").isNull());
    }

    void pictureProvider_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QSize>("size"); // invalid: the picture can't be had
        QTest::newRow("thumbnail") << "k1/f1" << int(RemotePictures::Kind::thumbnail)
                                   << encoded({800, 400}, "jpg") << QSize(132, 66);
        QTest::newRow("preview at full size")
            << "k1/f1" << int(RemotePictures::Kind::picture) << encoded({800, 400}, "jpg") << QSize(800, 400);
        // These bytes arrive but don't decode, whereas the empty answer in the next row makes the
        // fetch itself throw.
        QTest::newRow("not a picture")
            << "k1/f1" << int(RemotePictures::Kind::thumbnail) << QByteArray("<html>") << QSize();
        QTest::newRow("host refuses")
            << "k1/f1" << int(RemotePictures::Kind::thumbnail) << QByteArray() << QSize();
        // Only k1 is published, so zz leads to no address or token although the host would answer.
        QTest::newRow("unknown page")
            << "zz/f1" << int(RemotePictures::Kind::thumbnail) << encoded({800, 400}, "jpg") << QSize();
    }

    void pictureProvider() {
        QFETCH(QString, id);
        QFETCH(int, kind);
        QFETCH(QByteArray, answer);
        QFETCH(QSize, size);
        QStringList asked;
        // Parameters are taken by value so that the coroutine keeps its own copies. The co_return
        // makes this a coroutine, so the exception is stored in the task and reaches whoever
        // awaits it.
        const auto fetch = [&](QString url, QString token, QString fileId,
                               QObject *) -> QCoro::Task<QByteArray> {
            asked << url + "|" + token + "|" + fileId;
            if (answer.isEmpty())
                throw AppError("Thumbnail failed (404).");
            co_return answer;
        };
        RemotePictures pictures(fetch, fetch);
        pictures.publish("k1", "http://lan:8723", "tok");
        RemotePictureProvider provider(&pictures, RemotePictures::Kind(kind));
        std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, QSize()));
        // The spy is attached only after the request was made, so the signal has to come later
        // through the event loop. Emitted during the request, it would be missed and the wait
        // would run out.
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait(2000));
        // A failure reaches the image element as the placeholder, never as an error it would print.
        QVERIFY(response->errorString().isEmpty());
        std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
        // An invalid expected size stands for failure, which shows up as a 1x1 image.
        QCOMPARE(texture->image().size(), size.isValid() ? size : QSize(1, 1));
        QCOMPARE(RemotePictures::isPlaceholder(texture->image().size()), !size.isValid());
        // The id "k1/f1" was split into the published key and the file id, and one fetch was
        // enough.
        if (size.isValid())
            QCOMPARE(asked, QStringList{"http://lan:8723|tok|f1"});
    }
};

QTEST_MAIN(BrowseModelPicturesTest)
#include "test_browse_model_pictures.moc"
