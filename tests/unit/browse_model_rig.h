/*
 * Fakes the host, the transfers and the message bar around a BrowseModel, so tests can drive the
 * model without a network or a disk. The Rig wires a backend of lambdas into the model; they read
 * the rig's fields when called, so a test changes an answer by setting a field and then acts on
 * the model. What the model asked for is logged in lists and counters that the test checks
 * afterwards. Outcome strings choose between success and a thrown error, and a Gate holds a
 * request open so that states in between can be seen.
 */
#pragma once

#include "test_support.h"
#include "ui/client/browse_model.h"
#include "ui/client/file_kinds.h"
#include "ui/client/receive_values.h"
#include "ui/client/remote_picture_provider.h"
#include "ui/client/remote_pictures.h"
#include "utils/errors.h"
#include "wire_paths.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QMetaEnum>
#include <QQuickImageResponse>
#include <QQuickTextureFactory>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <qcoro/qcorosignal.h>

using namespace std::chrono_literals;

// The name is what follows the last slash: "DCIM/IMG_1.jpg" gives "IMG_1.jpg". Without a slash
// lastIndexOf returns -1, so mid(0) keeps the whole path.
inline SharedFile file(const QString &id, const QString &path, qint64 size = 10,
                       qint64 modifiedMs = 1'700'000'000'000) {
    SharedFile f;
    f.id = id;
    f.path = path;
    f.name = path.mid(path.lastIndexOf('/') + 1);
    f.size = size;
    f.modified = Instant::fromMillis(modifiedMs);
    return f;
}

// The name of a row's control (a FileControl enumerator), as the tests spell it.
inline QString controlKey(const QVariant &value) {
    // A value that is no enumerator has a null key, which turns into an empty string here.
    return QString::fromLatin1(QMetaEnum::fromType<FileControl::Value>().valueToKey(value.toInt()));
}

inline QStringList idsOf(const QList<SharedFile> &files) {
    QStringList out;
    for (const auto &f : files)
        out << f.id;
    return out;
}

// Opens when the test says so; fakes wait on it to hold a request in flight.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open() {
        // Set before the signal, so that a waiter resumed by it, or one arriving later, passes
        // straight through.
        isOpen = true;
        emit opened();
    }
    QCoro::Task<void> pass() {
        // The signal is not repeated for latecomers, so waiting on a gate already open would never
        // end.
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
signals:
    void opened();
};

// Outcomes are written as "ok", "refused:<message>", "pair:<message>", "plain:<message>", "large:<message>",
// "net:<message>" or "fs:<message>".
[[noreturn]] inline void raise(const QString &outcome) {
    // Everything after the first colon, later colons included: "net:a:b" gives "a:b".
    const QString message = outcome.section(':', 1);
    if (outcome.startsWith("refused:"))
        throw TokenRefused(outcome.mid(8));
    if (outcome.startsWith("pair:"))
        throw PairException(message);
    if (outcome.startsWith("plain:"))
        throw AppError(message);
    if (outcome.startsWith("fs:"))
        throw FileSystemError(message);
    if (outcome.startsWith("large:"))
        throw AnswerTooLarge(message);
    // Reached by "net:" and also by any prefix not matched above, so a misspelt outcome shows up
    // as a network error.
    throw NetworkError(99, message);
}

// The browse page's surroundings: a host with a file list, the stored download records, the message bar.
struct Rig {
    std::optional<QString> token = QStringLiteral("tok");
    // The relay address carries the same device id as the peer set in the constructor.
    QStringList candidates{QStringLiteral("http://lan:8723"),
                           QStringLiteral("https://relay") +
                               QString::fromLatin1(testWire::relayBase("a0000001"))};
    QHash<QString, QString> listOutcome; // candidate -> outcome; missing means "ok"
    QList<SharedFile> hostFiles;
    QHash<QString, DownloadRecord> records;
    QHash<QString, QString> downloadOutcome; // file id -> outcome; missing means "ok"
    QList<double> progressSteps;
    QString deleteOutcome = QStringLiteral("ok");
    QString openOutcome = QStringLiteral("ok");
    Gate *listGate = nullptr;
    Gate *downloadGate = nullptr;
    Gate *deleteGate = nullptr;

    QStringList listCalls;     // "url@ms"
    QStringList downloadCalls; // file ids, in order
    int inFlight = 0;
    // The peak of inFlight, for checking how many downloads ran side by side.
    int mostInFlight = 0;
    // When set, batches are handed to the transfers (their file ids are kept here) as the application does.
    bool transfersOwnBatches = false;
    QList<QStringList> batches;
    // File id -> the fraction of a download of it running elsewhere.
    QHash<QString, double> runningElsewhere;
    // File id -> what the transfers say of its download.
    QHash<QString, QString> transferStatus;
    QStringList deleted;
    QStringList opened; // "open:<path>" / "folder:<path>"
    QStringList messages;
    QList<SavedLocation> savedMessages;
    QSet<QString> goneCopies; // saved paths no longer on this device
    // Successful downloads so far, over all files; it numbers the saved paths.
    int copies = 0;

    // Declared last so that it is destroyed first, while the fields its backend's lambdas reach
    // through `this` still exist. For the same reason a rig must stay where it was built.
    std::unique_ptr<BrowseModel> model = std::make_unique<BrowseModel>();

    Rig() {
        // Sizes rise while modification times fall, so sorting by size and by date give different
        // orders.
        hostFiles = {file("f1", "DCIM/IMG_1.jpg", 100, 3000), file("f2", "DCIM/clip.mp4", 200, 2000),
                     file("f3", "Docs/report.pdf", 300, 1000)};
        model->setBackend(backend());
        model->setPeer(Peer{"a0000001", "Laptop", "lan", 8723, true});
    }

    // The coroutine lambdas find `this` in their closure even after a co_await, so the backend
    // must not be replaced while a gate holds one of its requests.
    BrowseModel::Backend backend() {
        BrowseModel::Backend b;
        b.tokenFor = [this](const QString &) { return token; };
        b.resolveBaseUrls = [this](const Peer &) { return candidates; };
        b.listFiles = [this](QString url, QString,
                             std::chrono::milliseconds timeout) -> QCoro::Task<QList<SharedFile>> {
            // Logged before the gate, so a test can see the call while it is held. The outcome and
            // hostFiles are read after it, so changes made meanwhile count.
            listCalls << url + "@" + QString::number(timeout.count());
            if (listGate)
                co_await listGate->pass();
            const QString outcome = listOutcome.value(url, "ok");
            if (outcome != "ok")
                raise(outcome);
            // A copy: handing the member itself to co_return would move it away.
            co_return QList<SharedFile>(hostFiles);
        };
        b.downloadedRecords = [this](const QString &) { return records; };
        b.downloadToDevice =
            [this](QString, QString, SharedFile f, QString,
                   std::function<void(double)> onProgress) -> QCoro::Task<std::optional<SavedLocation>> {
            downloadCalls << f.id;
            // Counted up before the gate and down after it, ahead of any raise, so a failed
            // download does not stay counted.
            mostInFlight = std::max(mostInFlight, ++inFlight);
            // Reported before the gate, so a held download already shows its last step.
            for (double step : progressSteps)
                onProgress(step);
            if (downloadGate)
                co_await downloadGate->pass();
            --inFlight;
            const QString outcome = downloadOutcome.value(f.id, "ok");
            // "fail" ends without a location and without an exception, unlike the outcomes given
            // to raise.
            if (outcome == "fail")
                co_return std::nullopt;
            if (outcome != "ok")
                raise(outcome);
            const int copy = copies++;
            // The first copy keeps its plain name and later ones get a number, whichever file they
            // are: f1 then f2 give "/dl/IMG_1.jpg" and "/dl/1-clip.mp4".
            const QString path = "/dl/" + (copy ? QString::number(copy) + "-" : QString()) + f.name;
            co_return SavedLocation{path, path, std::nullopt};
        };
        b.transferStatus = [this](const QString &, const QString &fileId) {
            return transferStatus.value(fileId);
        };
        b.activeDownload = [this](const QString &, const QString &fileId) {
            const auto at = runningElsewhere.constFind(fileId);
            // No entry means nothing is running, which differs from a running download at 0.0.
            return at == runningElsewhere.cend() ? std::nullopt : std::optional(*at);
        };
        // Read while the backend is built, unlike the other fields. The constructor has already
        // built one with the flag off, so a test that sets it must call setBackend(backend())
        // again.
        if (transfersOwnBatches)
            b.startBatch = [this](QString, QString, QList<SharedFile> files, QString) {
                QStringList ids;
                for (const SharedFile &f : files)
                    ids << f.id;
                batches << ids;
            };
        b.deleteOnHost = [this](QString, QString, QString id) -> QCoro::Task<void> {
            if (deleteGate)
                co_await deleteGate->pass();
            if (deleteOutcome != "ok")
                raise(deleteOutcome);
            // Only logged: hostFiles keeps the file, so a later listing still returns it unless
            // the test removes it.
            deleted << id;
        };
        // The co_return makes this a coroutine although it never waits, so an error from raise is
        // kept in the task and reaches whoever awaits it.
        b.open = [this](SavedLocation at) -> QCoro::Task<void> {
            if (openOutcome != "ok")
                raise(openOutcome);
            opened << "open:" + at.path.value_or(QString());
            co_return;
        };
        b.openFolder = [this](SavedLocation at) -> QCoro::Task<void> {
            if (openOutcome != "ok")
                raise(openOutcome);
            opened << "folder:" + at.path.value_or(QString());
            co_return;
        };
        b.present = [this](const SavedLocation &at) {
            // Copies count as present until a test lists their path in goneCopies.
            return !goneCopies.contains(at.path.value_or(QString()));
        };
        b.notify = [this](const QString &text) { messages << text; };
        b.notifySaved = [this](const QString &text, const SavedLocation &at) {
            // Also added to messages, so that list holds both kinds in the order they came.
            messages << text;
            savedMessages << at;
        };
        return b;
    }

    void load() { runTask(model->load()); }
    // Looks through the model's current rows, not hostFiles, so a file the model leaves out gives
    // "hidden".
    QString control(const QString &id) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data(BrowseModel::FileIdRole) == id)
                return controlKey(model->index(row).data(BrowseModel::ControlRole));
        return "hidden";
    }
    QVariant role(const QString &id, int role) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data(BrowseModel::FileIdRole) == id)
                return model->index(row).data(role);
        return {};
    }
    // Returns a copy; changing it does not change what the host lists. An unknown id gives a
    // default SharedFile.
    SharedFile hosted(const QString &id) {
        for (const auto &f : hostFiles)
            if (f.id == id)
                return f;
        return {};
    }
};

// Picture bytes for tests that need real image data; `format` must be one Qt can write.
inline QByteArray encoded(const QSize &size, const char *format) {
    QImage image(size, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so filling it keeps the bytes the same from run to
    // run.
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}
