/*
 * Tests BrowseModel, and the file-kind and picture helpers it works with, against a fake host made
 * of lambdas. A test sets outcomes, gates and host files on a Rig, drives the model as the page
 * would, and compares the model's state with the calls, messages and opened paths the Rig noted
 * down. Slots ending in _data fill the table for the slot of the same name. Gates hold a request
 * open so that states in between, closing and destruction can be examined; work released by a gate
 * may finish later, which is why such tests wait with QTRY_COMPARE or qWait.
 */
#include "test_support.h"
#include "ui/client/browse_screen.h"
#include "ui/client/file_kinds.h"
#include "ui/client/receive_values.h"
#include "ui/client/remote_pictures.h"
#include "utils/errors.h"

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

namespace {

// The name of a row's control (a FileControl enumerator), as the tests spell it.
QString controlKey(const QVariant &value) {
    // valueToKey() gives null for a number that is no enumerator, which becomes an empty string
    // here, so an unknown control fails a comparison and does not crash.
    return QString::fromLatin1(QMetaEnum::fromType<FileControl::Value>().valueToKey(value.toInt()));
}

// The size and the modification time have defaults because few tests depend on them: the time
// decides the date order, and both together form the signature that download records are matched
// by.
SharedFile file(const QString &id, const QString &path, qint64 size = 10,
                qint64 modifiedMs = 1'700'000'000'000) {
    SharedFile f;
    f.id = id;
    f.path = path;
    // The name is what follows the last slash: "Docs/report.pdf" has it at 4, so the name starts
    // at 5. With no slash the index is -1 and the whole path is the name.
    f.name = path.mid(path.lastIndexOf('/') + 1);
    f.size = size;
    f.modified = Instant::fromMillis(modifiedMs);
    return f;
}

// Keeps the order of the list, so comparing ids checks the sorting as well as which files are
// there.
QStringList idsOf(const QList<SharedFile> &files) {
    QStringList out;
    for (const auto &f : files)
        out << f.id;
    return out;
}

// Opens when the test says so; fakes wait on it to hold a request in flight.
class Gate : public QObject {
    Q_OBJECT
public:
    // Nothing sets this back to false: one gate holds the first request, and those made after
    // open() run through unhindered.
    bool isOpen = false;
    void open() {
        // Set before the signal goes out, so a coroutine that comes to pass() while the signal is
        // being delivered does not wait for a second one.
        isOpen = true;
        emit opened();
    }
    QCoro::Task<void> pass() {
        // The signal is not remembered by Qt. Awaiting it after the gate was opened would never
        // end, hence the check first.
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
signals:
    void opened();
};

// Outcomes are written as "ok", "refused:<message>", "pair:<message>", "plain:<message>", "net:<message>" or
// "fs:<message>".
[[noreturn]] void raise(const QString &outcome) {
    // Everything after the first colon, later colons included, so "plain:a:b" carries the message
    // "a:b".
    const QString message = outcome.section(':', 1);
    if (outcome.startsWith("refused:"))
        throw TokenRefused(outcome.mid(8));
    if (outcome.startsWith("pair:"))
        throw PairException(message);
    if (outcome.startsWith("plain:"))
        throw AppError(message);
    if (outcome.startsWith("fs:"))
        throw FileSystemError(message);
    // The fallback for "net:" and for any text without a known prefix. Text without a colon leaves
    // the message empty.
    throw NetworkError(99, message);
}

// The browse page's surroundings: a host with a file list, the stored download records, the message bar.
struct Rig {
    std::optional<QString> token = QStringLiteral("tok");
    // In the order the model tries them: the local address first, the relay as the last resort.
    QStringList candidates{QStringLiteral("http://lan:8723"), QStringLiteral("https://relay/h/a0000001")};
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
    int mostInFlight = 0;
    QStringList deleted;
    QStringList opened; // "open:<path>" / "folder:<path>"
    QStringList messages;
    QList<SavedLocation> savedMessages;
    int copies = 0;

    // Declared after all the fields the backend reads, so it is destroyed before them and a
    // callback made from the model's destructor still finds the Rig's data intact.
    std::unique_ptr<BrowseModel> model = std::make_unique<BrowseModel>();

    Rig() {
        // The times fall from 3000 to 1000, so under the default order, newest first, the rows are
        // f1, f2, f3. There is one picture, one video and one document.
        hostFiles = {file("f1", "DCIM/IMG_1.jpg", 100, 3000), file("f2", "DCIM/clip.mp4", 200, 2000),
                     file("f3", "Docs/report.pdf", 300, 1000)};
        model->setBackend(backend());
        model->setPeer(Peer{"a0000001", "Laptop", "lan", 8723, true});
    }

    // Builds a fresh set of callbacks bound to this Rig. They look up the fields when called, so a
    // test can change outcomes after the model was given its backend. A test that needs more
    // callbacks takes the result, adds them and sets it again.
    BrowseModel::Backend backend() {
        BrowseModel::Backend b;
        b.tokenFor = [this](const QString &) { return token; };
        b.resolveBaseUrls = [this](const Peer &) { return candidates; };
        b.listFiles = [this](QString url, QString,
                             std::chrono::milliseconds timeout) -> QCoro::Task<QList<SharedFile>> {
            listCalls << url + "@" + QString::number(timeout.count());
            // The pointer is read once, when the request starts. Setting listGate to null
            // afterwards frees later requests only; the one already waiting stays on its gate.
            if (listGate)
                co_await listGate->pass();
            // The outcome and the file list are read after the gate, so a held request answers
            // with what the Rig contains when it is released, not when it was asked.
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
            // Raised before the gate and lowered after it, so two downloads held together count as
            // 2. A test can thereby prove that a batch fetches one file at a time.
            mostInFlight = std::max(mostInFlight, ++inFlight);
            // All steps are reported before the gate, so a held download already shows the last
            // one: with 0.25 and 0.5 the model stands at 0.5.
            for (double step : progressSteps)
                onProgress(step);
            if (downloadGate)
                co_await downloadGate->pass();
            --inFlight;
            // A failed download is an empty result here, not an exception. Any text other than
            // "ok" counts as failure, which is why the tests simply write "fail".
            if (downloadOutcome.value(f.id, "ok") != "ok")
                co_return std::nullopt;
            // Numbers successful downloads across all files: number 0 gives "/dl/IMG_1.jpg",
            // number 1 gives "/dl/1-IMG_1.jpg". This is how a test tells a second copy from the
            // first.
            const int copy = copies++;
            const QString path = "/dl/" + (copy ? QString::number(copy) + "-" : QString()) + f.name;
            co_return SavedLocation{path, path, std::nullopt};
        };
        b.deleteOnHost = [this](QString, QString, QString id) -> QCoro::Task<void> {
            if (deleteGate)
                co_await deleteGate->pass();
            if (deleteOutcome != "ok")
                raise(deleteOutcome);
            // Reached only when the outcome is "ok". The file stays in hostFiles, so a row that
            // disappears was removed by the model itself and not by a new listing.
            deleted << id;
        };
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
        b.notify = [this](const QString &text) { messages << text; };
        // The text joins the plain messages too, so one list shows everything the user was told,
        // in order; the location is kept separately for the message's "Open".
        b.notifySaved = [this](const QString &text, const SavedLocation &at) {
            messages << text;
            savedMessages << at;
        };
        return b;
    }

    // Returns when the load has finished, unlike the model's own reload(), which only starts it.
    // Tests with a closed listGate must use reload(), or they would wait here for a gate that
    // nobody opens.
    void load() { runTask(model->load()); }
    // Searches the rows on show, not the host's files. A file filtered out by a search and a file
    // deleted from the list both read "hidden".
    QString control(const QString &id) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data(BrowseModel::FileIdRole) == id)
                return controlKey(model->index(row).data(BrowseModel::ControlRole));
        return "hidden";
    }
    // Gives an invalid QVariant when no row has that id, which reads as an empty string, false or
    // 0 after conversion.
    QVariant role(const QString &id, int role) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data(BrowseModel::FileIdRole) == id)
                return model->index(row).data(role);
        return {};
    }
    SharedFile hosted(const QString &id) {
        for (const auto &f : hostFiles)
            if (f.id == id)
                return f;
        return {};
    }
};

// Encodes a real picture in memory, so that size reduction and decoding run on genuine jpg or png
// data. The colour has no meaning; the tests compare sizes only.
QByteArray encoded(const QSize &size, const char *format) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

} // namespace

class BrowseModelTest : public QObject {
    Q_OBJECT

private slots:
    void loadSequence_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QStringList>("candidates");
        // Outcomes belong to the candidates at the same position, while "calls" holds the requests
        // expected, each with its timeout in milliseconds. A call missing there means that
        // candidate must not be tried.
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("error");
        const QString lan = "http://lan:8723", relay = "https://relay/h/a0000001";
        const QString loadFailed =
            "Could not load files. The sharing device may be offline or its app is in the background.\n\n";
        // The relay would answer too, but the first success ends the trial. The LAN address gets
        // only 8000 ms because another candidate is left to try.
        QTest::newRow("first candidate answers") << true << QStringList{lan, relay} << QStringList{"ok", "ok"}
                                                 << QStringList{lan + "@8000"} << lan << "";
        // After the LAN address fails, the relay is the last candidate and may take 30000 ms. The
        // earlier failure leaves no error text behind.
        QTest::newRow("silent LAN gives way to the relay")
            << true << QStringList{lan, relay} << QStringList{"net:Connection timed out", "ok"}
            << QStringList{lan + "@8000", relay + "@30000"} << relay << "";
        // The relay would accept here, yet it is never asked: a refused token stops the loop, and
        // its message is shown without the general "Could not load files" text.
        QTest::newRow("refused token ends the trial")
            << true << QStringList{lan, relay} << QStringList{"refused:Pairing expired — re-pair.", "ok"}
            << QStringList{lan + "@8000"} << ""
            << "Pairing expired — re-pair.";
        // Only the last failure is told. "Connection refused" from the first candidate is lost in
        // favour of "Host is offline.".
        QTest::newRow("every candidate fails, last with a message")
            << true << QStringList{lan, relay}
            << QStringList{"net:Connection refused", "plain:Host is offline."}
            << QStringList{lan + "@8000", relay + "@30000"} << "" << loadFailed + "Host is offline.";
        // The same LAN address as above now gets 30000 ms, because the timeout follows from being
        // the last candidate and not from the kind of address.
        QTest::newRow("single candidate fails in the network")
            << true << QStringList{lan} << QStringList{"net:Connection refused"}
            << QStringList{lan + "@30000"} << "" << loadFailed + "Connection refused";
        QTest::newRow("other status")
            << true << QStringList{relay} << QStringList{"plain:Could not load files (500)."}
            << QStringList{relay + "@30000"} << "" << loadFailed + "Could not load files (500).";
        // Without a token no request goes out at all, so the expected call list is empty although
        // the address would answer.
        QTest::newRow("not paired") << false << QStringList{lan} << QStringList{"ok"} << QStringList{} << ""
                                    << "Not paired with this device.";
        QTest::newRow("no address") << true << QStringList{} << QStringList{} << QStringList{} << ""
                                    << "Device is offline and no internet relay is set up.";
    }
    void loadSequence() {
        QFETCH(bool, paired);
        QFETCH(QStringList, candidates);
        QFETCH(QStringList, outcomes);
        QFETCH(QStringList, calls);
        QFETCH(QString, active);
        QFETCH(QString, error);
        Rig rig;
        if (!paired)
            rig.token.reset();
        rig.candidates = candidates;
        // Walks the candidates and takes the outcome at the same index, so a row needs at least as
        // many outcomes as candidates.
        for (int i = 0; i < candidates.size(); ++i)
            rig.listOutcome.insert(candidates[i], outcomes[i]);
        rig.load();
        QCOMPARE(rig.listCalls, calls);
        // No address is turned into an empty string, so the table can write "" for a load that
        // must leave none set.
        QCOMPARE(rig.model->activeBaseUrl().value_or(QString()), active);
        QCOMPARE(rig.model->errorText(), error);
        // The body follows from the error column: a row without an error text expects the list,
        // any other the error page.
        QCOMPARE(rig.model->body(), error.isEmpty() ? BrowseBody::List : BrowseBody::Error);
        if (error.isEmpty()) {
            QCOMPARE(rig.model->token().value_or(QString()), QStringLiteral("tok"));
            QCOMPARE(rig.model->files()->size(), 3);
        }
    }

    // "Retry" only where trying again can work: a refused pairing needs pairing again, not a retry.
    void retryOfferedOnlyWhereItCanHelp_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("retry");
        QTest::newRow("token refused") << true << "refused:Pairing expired — re-pair." << false;
        // The outcome "ok" is never used in this row, since the missing token ends the load before
        // a request is made.
        QTest::newRow("not paired") << false << "ok" << false;
        QTest::newRow("unreachable") << true << "net:Connection refused" << true;
        QTest::newRow("host error") << true << "plain:Could not load files (500)." << true;
        QTest::newRow("listed") << true << "ok" << false;
    }
    void retryOfferedOnlyWhereItCanHelp() {
        QFETCH(bool, paired);
        QFETCH(QString, outcome);
        QFETCH(bool, retry);
        Rig rig;
        if (!paired)
            rig.token.reset();
        // Both addresses get the same outcome, so the result does not depend on which of them was
        // the last one tried.
        for (const QString &candidate : std::as_const(rig.candidates))
            rig.listOutcome.insert(candidate, outcome);
        rig.load();
        QCOMPARE(rig.model->retryHelps(), retry);
    }

    void failedReloadKeepsAddress() {
        Rig rig;
        rig.load();
        // Both candidates have to fail for the reload to fail; with one of them still answering,
        // the list would come back under that address.
        rig.listOutcome.insert(rig.candidates[0], "net:Connection refused");
        rig.listOutcome.insert(rig.candidates[1], "net:Connection refused");
        rig.load();
        QCOMPARE(rig.model->body(), BrowseBody::Error);
        // The failed reload shows an error yet leaves the address from the first load in place,
        // which the download below relies on.
        QCOMPARE(rig.model->activeBaseUrl(), std::optional<QString>(rig.candidates[0]));
        // Downloads still go to the address that answered last.
        QVERIFY(runTask(rig.model->fetchToDevice(rig.hostFiles[0])).has_value());
    }

    void spinnerWhileLoading() {
        Rig rig;
        Gate gate;
        rig.listGate = &gate;
        QSignalSpy changed(rig.model.get(), &BrowseModel::changed);
        // Starts the load and returns while the request waits at the gate, so the state in between
        // can be read without a race.
        rig.model->reload();
        QCOMPARE(rig.model->body(), BrowseBody::Loading);
        // No list at all, which differs from an empty one: the host has not answered yet, so the
        // page may not claim that nothing is shared.
        QVERIFY(!rig.model->files().has_value());
        gate.open();
        QTRY_COMPARE(rig.model->body(), BrowseBody::List);
        // A lower limit only, so the model may announce more changes than the start and the end of
        // the load without failing the test.
        QVERIFY(changed.count() >= 2);
    }

    // The first load is held with the gate while a second one completes with two files. The host
    // then grows to three again and the first load is released, so its late answer has three
    // files. The count must stay 2; a 3 would mean that an outdated answer replaced a newer one.
    void newerLoadWins() {
        Rig rig;
        Gate first;
        rig.listGate = &first;
        rig.model->reload();
        rig.listGate = nullptr;
        rig.hostFiles.removeLast();
        rig.load();
        QCOMPARE(rig.model->files()->size(), 2);
        rig.hostFiles.append(file("f9", "X/late.txt"));
        first.open();
        // There is no signal for "nothing happened", so the test gives the released request a
        // moment to run before it checks that the list is unchanged.
        QTest::qWait(20);
        QCOMPARE(rig.model->files()->size(), 2);
    }

    void emptyTexts() {
        Rig rig;
        rig.hostFiles.clear();
        rig.load();
        QCOMPARE(rig.model->body(), BrowseBody::Empty);
        QCOMPARE(rig.model->emptyText(), QStringLiteral("No files shared here yet."));
        rig.hostFiles = {file("f1", "DCIM/a.jpg")};
        rig.load();
        // The same Empty body has two causes, a host without files and a search without matches,
        // and the text has to tell them apart. Clearing the search brings the row back without
        // another load.
        rig.model->setQuery("zzz");
        QCOMPARE(rig.model->body(), BrowseBody::Empty);
        QCOMPARE(rig.model->emptyText(), QStringLiteral("No matches."));
        rig.model->setQuery("");
        QCOMPARE(rig.model->body(), BrowseBody::List);
        QCOMPARE(rig.model->rowCount(), 1);
    }

    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("everything") << "" << QStringList{"a", "b", "c", "d"};
        // Finds d as well, whose folder is "Notes": its name "dcim-list.txt" matches because case
        // is ignored.
        QTest::newRow("folder label finds all under it") << "DCIM" << QStringList{"a", "b", "d"};
        QTest::newRow("any part of the name, any case") << "g_1.J" << QStringList{"a"};
        // The asterisk is an ordinary character, and no path contains one, so nothing is found
        // although two pictures exist and one ends in ".jpg".
        QTest::newRow("no wildcards") << "*.jpg" << QStringList{};
        QTest::newRow("no word splitting") << "report summer" << QStringList{};
        // "Docs/report.pdf" contains "s/rep" across the slash, so folder and name are searched as
        // one text and not one after the other.
        QTest::newRow("across the separator") << "s/rep" << QStringList{"c"};
    }
    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        Rig rig;
        // The times fall from a to d, so each expected list can be written in alphabetical order
        // of the ids.
        rig.hostFiles = {file("a", "DCIM/IMG_1.jpg", 1, 4000), file("b", "DCIM/holiday.png", 1, 3000),
                         file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000)};
        rig.load();
        rig.model->setQuery(query);
        QCOMPARE(idsOf(rig.model->filtered()), expected);
        QCOMPARE(rig.model->rowCount(), expected.size());
    }

    // A burst of typing is one search once it pauses; the list is not rebuilt for each key.
    void typedSearchWaitsForAPause() {
        Rig rig;
        rig.hostFiles = {file("a", "DCIM/IMG_1.jpg", 1, 4000), file("b", "DCIM/holiday.png", 1, 3000),
                         file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000)};
        rig.load();
        // Set up after the load, so the reset caused by the first listing is not counted.
        QSignalSpy resets(rig.model.get(), &QAbstractItemModel::modelReset);
        for (const char *text : {"D", "DC", "DCI", "DCIM"})
            rig.model->setSearchText(text);
        QCOMPARE(rig.model->searchText(), QStringLiteral("DCIM"));
        // The field already reads "DCIM" but all four rows are still there: the text changes at
        // once, while the search waits for the pause.
        QCOMPARE(rig.model->rowCount(), 4);
        QTRY_COMPARE(rig.model->query(), QStringLiteral("DCIM"));
        QCOMPARE(idsOf(rig.model->filtered()), (QStringList{"a", "b", "d"}));
        // Four texts set in a row led to a single rebuild of the rows.
        QCOMPARE(resets.count(), 1);
        // Setting the query directly applies at once and drops the pending text.
        rig.model->setSearchText("zz");
        // If "zz" were still pending it would later empty the list. The wait below lasts twice the
        // debounce time, long enough for a forgotten timer to fire and be noticed.
        rig.model->setQuery("report");
        QCOMPARE(rig.model->searchText(), QStringLiteral("report"));
        QTest::qWait(int(BrowseModel::searchDebounce.count()) * 2);
        QCOMPARE(idsOf(rig.model->filtered()), QStringList{"c"});
    }

    // Narrowing a search reuses the rows already kept; any path through searches, orders and deletions
    // ends with the rows a fresh search shows.
    void searchStepsMatchAFreshSearch_data() {
        // A step is "q:" with a search text, "sort:" with a sort index, or "delete:" with a file
        // id. They are carried out in order on the same model.
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("narrowing") << QStringList{"q:d", "q:dc", "q:dcim", "q:dcim/i"};
        // Every step allows more than the one before, so the rows kept so far are too few and the
        // search must go back to the whole list.
        QTest::newRow("widening") << QStringList{"q:dcim/i", "q:dcim", "q:d"};
        QTest::newRow("changing") << QStringList{"q:img", "q:report", "q:"};
        // The order changes while only some files are kept, so both the kept rows and the order
        // used for later searches have to follow.
        QTest::newRow("order changes mid-search") << QStringList{"q:d", "sort:2", "q:dc", "sort:1", "q:dcim"};
        QTest::newRow("case changes") << QStringList{"q:I", "q:IM", "q:Img", "q:img_"};
        // File b is removed while the rows are narrowed to "d". The next step may not bring it
        // back from rows remembered earlier.
        QTest::newRow("deleted while narrowed") << QStringList{"q:d", "delete:b", "q:dc"};
    }
    // Takes one model through all the steps, then gives a second one only the end state: the
    // remaining files, the last order and the last query. Both must show the same rows, so the
    // table needs no expected results and a new path is just one more row.
    void searchStepsMatchAFreshSearch() {
        QFETCH(QStringList, steps);
        const QList<SharedFile> files = {
            file("a", "DCIM/IMG_1.jpg", 1, 4000),  file("b", "DCIM/holiday.png", 1, 3000),
            file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000),
            file("e", "DCIM/img_2.jpg", 1, 5000),  file("f", "Docs/Dc.txt", 1, 500)};
        Rig rig;
        rig.hostFiles = files;
        rig.load();
        QString query;
        int order = 0;
        QStringList removed;
        for (const QString &step : steps) {
            const QString value = step.section(':', 1);
            if (step.startsWith("q:"))
                rig.model->setQuery(query = value);
            else if (step.startsWith("sort:"))
                rig.model->setSortIndex(order = value.toInt());
            else {
                rig.model->requestDelete(value);
                rig.model->confirmDelete(value);
                // confirmDelete() only starts the request, so the next step has to wait until the
                // file has left the model's list.
                QTRY_VERIFY(!idsOf(*rig.model->files()).contains(value));
                removed << value;
            }
        }
        Rig fresh;
        // The fake host does not drop deleted files from its own list, so the fresh Rig's list is
        // built here without them.
        fresh.hostFiles.clear();
        for (const SharedFile &f : files)
            if (!removed.contains(f.id))
                fresh.hostFiles << f;
        fresh.load();
        fresh.model->setSortIndex(order);
        fresh.model->setQuery(query);
        QCOMPARE(idsOf(rig.model->filtered()), idsOf(fresh.model->filtered()));
        // filtered() alone could be right while the rows on show lag behind, so the id at every
        // row is compared too.
        for (int row = 0; row < rig.model->rowCount(); ++row)
            QCOMPARE(rig.model->fileIdAt(row), fresh.model->fileIdAt(row));
    }

    // The wheel zooms the preview within the same limits as pinching.
    void wheelZoomStaysInRange_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("angle");
        QTest::addColumn<double>("expected");
        // 120 is Qt's angle for one ordinary wheel notch. A notch multiplies the scale by 1.2 and
        // a notch back divides by it: 1.0 becomes 1.2, and 1.2 becomes 1.0 again.
        QTest::newRow("one notch in") << 1.0 << 120 << 1.2;
        QTest::newRow("one notch out") << 1.2 << -120 << 1.0;
        QTest::newRow("out at the fit") << 1.0 << -120 << 1.0;
        // A hundred notches at once would take 3.0 far below the fit, so the result stops at the
        // lower limit of 1.0.
        QTest::newRow("far out") << 3.0 << -12000 << 1.0;
        QTest::newRow("far in") << 3.0 << 12000 << 8.0;
        QTest::newRow("in at the limit") << 8.0 << 120 << 8.0;
        // Even without any turning, a scale beyond the limit is brought back: 40.0 becomes 8.0.
        QTest::newRow("out of range before") << 40.0 << 0 << 8.0;
    }
    void wheelZoomStaysInRange() {
        QFETCH(double, scale);
        QFETCH(int, angle);
        QFETCH(double, expected);
        // The scales come from floating-point arithmetic, so they are compared with a small
        // relative tolerance and not bit by bit.
        QVERIFY(qFuzzyCompare(BrowseModel::wheelZoom(scale, angle), expected));
        QCOMPARE(BrowseModel::minZoom, 1.0);
        QCOMPARE(BrowseModel::maxZoom, 8.0);
    }

    void sortOrders_data() {
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("newest first") << int(SortOrder::dateNewest) << QStringList{"m", "b", "a"};
        QTest::newRow("oldest first") << int(SortOrder::dateOldest) << QStringList{"a", "b", "m"};
        QTest::newRow("name, case ignored") << int(SortOrder::nameAsc) << QStringList{"a", "b", "m"};
    }
    void sortOrders() {
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        Rig rig;
        // The files are listed in an order that matches none of the expected ones. "Banana" has a
        // capital letter on purpose: with case respected it would come before "apple".
        rig.hostFiles = {file("b", "P/Banana.jpg", 1, 2000), file("m", "P/mango.jpg", 1, 3000),
                         file("a", "P/apple.jpg", 1, 1000)};
        rig.load();
        rig.model->setSortIndex(order);
        QCOMPARE(idsOf(rig.model->filtered()), expected);
        // The sort index doubles as the position in the options, so the option at place n must
        // carry the value n. Reordering the options without the enumeration would break the page's
        // choice.
        QCOMPARE(rig.model->sortOptions().at(order).toMap().value("value").toInt(), order);
    }

    void sortLabels() {
        QStringList labels;
        for (const QVariant &option : BrowseModel::sortOptions())
            labels << option.toMap().value("label").toString();
        QCOMPARE(labels, (QStringList{"Newest first", "Oldest first", "Name (A–Z)"}));
        // A model nobody has touched starts with the newest files first, which many tables in
        // these tests rely on.
        QCOMPARE(BrowseModel().sortIndex(), int(SortOrder::dateNewest));
    }

    void selection() {
        Rig rig;
        rig.load();
        // Outside selection mode a tap on a picture asks the page for a preview; further down the
        // same tap only ticks the row.
        QCOMPARE(rig.model->tap("f1"), BrowseReply::Preview);
        rig.model->longPress("f2");
        QVERIFY(rig.model->selecting());
        QCOMPARE(rig.model->selectionTitle(), QStringLiteral("1 selected"));
        QCOMPARE(rig.model->downloadSelectedLabel(), QStringLiteral("Download (1)"));
        QVERIFY(rig.role("f2", BrowseModel::HighlightedRole).toBool());

        // Taps tick and untick while selecting.
        QCOMPARE(rig.model->tap("f1"), BrowseReply::Nothing);
        QCOMPARE(rig.model->selectedCount(), 2);
        rig.model->toggle("f1");
        QCOMPARE(rig.model->selectedCount(), 1);

        // "Select all" takes what is listed; what was selected before stays even when hidden.
        rig.model->setQuery("report");
        // The search hides f2 and leaves f3 alone on show. Selecting all adds f3 to the set that
        // already holds f2, so two files are selected while one row is visible.
        rig.model->selectAll();
        QCOMPARE(rig.model->selectedIds(), (QSet<QString>{"f2", "f3"}));
        QCOMPARE(rig.model->downloadSelectedLabel(), QStringLiteral("Download (2)"));

        // Ends the mode and empties the set together, including the files the search is hiding.
        rig.model->cancelSelection();
        QVERIFY(!rig.model->selecting());
        QCOMPARE(rig.model->selectedCount(), 0);
        QCOMPARE(rig.model->selectionTitle(), QStringLiteral("0 selected"));

        // "Select" keeps the set as it is.
        rig.model->toggle("f3");
        // f3 was ticked outside selection mode, and entering the mode must not throw that away.
        rig.model->startSelecting();
        QCOMPARE(rig.model->selectedIds(), QSet<QString>{"f3"});
    }

    void tapOpensOnlyPictures_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<BrowseReply::Value>("result");
        QTest::newRow("picture") << "a.jpg" << BrowseReply::Preview;
        QTest::newRow("picture, upper case") << "IMG.HEIC" << BrowseReply::Preview;
        QTest::newRow("video") << "a.mp4" << BrowseReply::Nothing;
        QTest::newRow("document") << "a.pdf" << BrowseReply::Nothing;
    }
    void tapOpensOnlyPictures() {
        QFETCH(QString, name);
        QFETCH(BrowseReply::Value, result);
        Rig rig;
        rig.hostFiles = {file("x", "P/" + name)};
        rig.load();
        QCOMPARE(rig.model->tap("x"), result);
        // Every file gets a preview source, a video or a document as well. It is the reply of
        // tap() that keeps the preview to pictures, so the source being there is no sign that a
        // file can be shown.
        QCOMPARE(rig.model->previewSource("x").isEmpty(), false);
    }

    void fileKinds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("icon");
        QTest::newRow("jpeg") << "a.JPEG" << true << false << "image";
        QTest::newRow("heif") << "b.heif" << true << false << "image";
        QTest::newRow("3gp") << "c.3gp" << false << true << "movie";
        QTest::newRow("webm") << "c.WebM" << false << true << "movie";
        QTest::newRow("flac") << "d.flac" << false << false << "music_note";
        QTest::newRow("pdf") << "e.pdf" << false << false << "picture_as_pdf";
        // Only "gz" decides, the part after the last dot.
        QTest::newRow("last extension counts") << "backup.tar.gz" << false << false << "folder_zip";
        QTest::newRow("7z") << "x.7z" << false << false << "folder_zip";
        QTest::newRow("no dot") << "README" << false << false << "description";
        // The dot belongs to the folder. Looking for the last dot in the whole path would take
        // this file for a picture.
        QTest::newRow("dot in folder only") << "photos.jpg/README" << false << false << "description";
        // The counterpart to the row above: an earlier ".jpg" within the name must not count
        // either.
        QTest::newRow("jpg inside name") << "a.jpg.txt" << false << false << "description";
    }
    void fileKinds() {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QFETCH(bool, video);
        QFETCH(QString, icon);
        QCOMPARE(FileKinds::isImage(name), image);
        QCOMPARE(FileKinds::isVideo(name), video);
        QCOMPARE(FileKinds::iconFor(name), icon);
    }

    void thumbnailsOnlyForPicturesAndVideos() {
        Rig rig;
        rig.load();
        // The sources are built from this key and the file id. The address and the token stay out
        // of them and are looked up by the key.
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

    // Adds the two picture callbacks to the Rig's backend and checks that a load publishes the
    // address and token under the model's key, and that destroying the model withdraws that key.
    void picturesPublishedUnderKey() {
        Rig rig;
        QStringList published;
        auto b = rig.backend();
        b.publishPictures = [&](const QString &key, const QString &url, const QString &token) {
            published << key + "|" + url + "|" + token;
        };
        b.withdrawPictures = [&](const QString &key) { published << "gone:" + key; };
        rig.model->setBackend(b);
        rig.load();
        const QString key = rig.model->pictureKey();
        QCOMPARE(published.last(), key + "|http://lan:8723|tok");
        // Destroyed here by hand, because the callback writes to "published", which is declared
        // after the Rig and would be gone by the time the Rig destroyed its model.
        rig.model.reset();
        QCOMPARE(published.last(), "gone:" + key);
    }

    void singleDownload() {
        Rig rig;
        rig.load();
        QCOMPARE(rig.control("f1"), QStringLiteral("Download"));
        QCOMPARE(rig.role("f1", BrowseModel::ToolTipRole).toString(), QStringLiteral("Download"));

        Gate gate;
        rig.downloadGate = &gate;
        // A step of 0.0 says nothing about progress yet, so the row reports -1.0, the value for a
        // spinner without an amount.
        rig.progressSteps = {0.0};
        rig.model->downloadFile("f1");
        // downloadFile() only starts the download, but the state has already changed when it
        // returns, so the row reacts to the press at once.
        QCOMPARE(rig.model->stateOf("f1"), std::optional(DownloadState::downloading));
        QCOMPARE(rig.control("f1"), QStringLiteral("Progress"));
        QCOMPARE(rig.role("f1", BrowseModel::ProgressRole).toDouble(), -1.0); // spins without a value
        gate.open();
        QTRY_COMPARE(rig.model->stateOf("f1"), std::optional(DownloadState::done));
        // The progress is dropped when the download ends, so the row cannot go on showing an old
        // amount.
        QVERIFY(!rig.model->progressOf("f1"));
        QCOMPARE(rig.control("f1"), QStringLiteral("Menu"));
        QCOMPARE(rig.role("f1", BrowseModel::ToolTipRole).toString(), QStringLiteral("Downloaded"));
        QCOMPARE(rig.messages, QStringList{"Saved to /dl/IMG_1.jpg"});
        QCOMPARE(rig.savedMessages.first().path, std::optional<QString>("/dl/IMG_1.jpg"));

        // The message's "Open" opens that copy.
        rig.model->openSaved(ReceiveValues::fromLocation(rig.savedMessages.first()));
        QCOMPARE(rig.opened, QStringList{"open:/dl/IMG_1.jpg"});
    }

    void progressShown() {
        Rig rig;
        rig.load();
        Gate gate;
        rig.downloadGate = &gate;
        rig.progressSteps = {0.25, 0.5};
        rig.model->downloadFile("f1");
        // Both steps arrived before the gate, and the last one is kept.
        QCOMPARE(rig.model->progressOf("f1"), std::optional(0.5));
        QCOMPARE(rig.role("f1", BrowseModel::ProgressRole).toDouble(), 0.5);
        gate.open();
        QTRY_VERIFY(!rig.model->progressOf("f1"));
    }

    void failedDownload() {
        Rig rig;
        rig.load();
        // Any text but "ok" makes the fake return no location, which the model has to turn into
        // the failed state and a message.
        rig.downloadOutcome.insert("f2", "fail");
        runTask(rig.model->download(rig.hostFiles[1]));
        QCOMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::failed));
        QCOMPARE(rig.control("f2"), QStringLiteral("Retry"));
        QCOMPARE(rig.role("f2", BrowseModel::ToolTipRole).toString(),
                 QStringLiteral("Failed — tap to retry"));
        QCOMPARE(rig.messages, QStringList{"Download failed: clip.mp4"});
        // Pressing the red control tries again.
        rig.downloadOutcome.clear();
        // The same button does different things by state: on a failed file it starts the download
        // again and the page has nothing to do; once the file is there, it tells the page to open
        // the menu.
        QCOMPARE(rig.model->pressControl("f2"), BrowseReply::Nothing);
        QTRY_COMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::done));
        QCOMPARE(rig.model->pressControl("f2"), BrowseReply::FileMenu);
    }

    // Without a token the load leaves no address, so neither call may reach the backend.
    // download() tells the user and fetchToDevice() just returns nothing, hence one message for
    // two calls. The file does not get the failed state, since nothing was tried.
    void downloadWithoutAddress() {
        Rig rig;
        rig.token.reset();
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        QVERIFY(!runTask(rig.model->fetchToDevice(rig.hostFiles[0])));
        QCOMPARE(rig.messages, QStringList{"Device is not reachable."});
        QVERIFY(rig.downloadCalls.isEmpty());
        QVERIFY(!rig.model->stateOf("f1"));
    }

    void batch_data() {
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("controls");
        // A failure in the middle must not stop the batch: the third file is still fetched, and
        // the summary counts 2 of 3.
        QTest::newRow("second of three fails") << QStringList{"ok", "fail", "ok"} << "Downloaded 2 of 3 files"
                                               << QStringList{"Menu", "Retry", "Menu"};
        // The word "file" follows the total and not the number that succeeded, so "0 of 1 file" is
        // singular as well.
        QTest::newRow("one file") << QStringList{"ok"} << "Downloaded 1 of 1 file" << QStringList{"Menu"};
        QTest::newRow("one file failing")
            << QStringList{"fail"} << "Downloaded 0 of 1 file" << QStringList{"Retry"};
        QTest::newRow("all fail") << QStringList{"fail", "fail"} << "Downloaded 0 of 2 files"
                                  << QStringList{"Retry", "Retry"};
    }
    void batch() {
        QFETCH(QStringList, outcomes);
        QFETCH(QString, summary);
        QFETCH(QStringList, controls);
        Rig rig;
        rig.hostFiles.clear();
        QStringList ids;
        for (int i = 0; i < outcomes.size(); ++i) {
            const QString id = QString("b%1").arg(i);
            // Newest first, so the list order is the order written here.
            rig.hostFiles << file(id, QString("P/file%1.bin").arg(i), 10, 10'000 - i);
            rig.downloadOutcome.insert(id, outcomes[i]);
            ids << id;
        }
        rig.load();
        // The first long press starts the selection and each further one adds its file.
        for (const QString &id : ids)
            rig.model->longPress(id);

        // States while the first file is on its way.
        QStringList seenAtFirst;
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        // The selection mode ends as soon as the batch starts, while the first file is still held
        // at the gate.
        QVERIFY(!rig.model->selecting());
        for (const QString &id : ids)
            seenAtFirst << rig.control(id);
        gate.open();
        // The summary is the only message. Files fetched in a batch do not announce themselves one
        // by one as a single download does.
        QTRY_COMPARE(rig.messages, QStringList{summary});

        // With the first file held, the others must read "Queued", which shows that the batch has
        // marked them before their turn comes.
        QStringList expectedAtFirst{"Progress"};
        for (int i = 1; i < ids.size(); ++i)
            expectedAtFirst << "Queued";
        QCOMPARE(seenAtFirst, expectedAtFirst);
        QStringList after;
        for (const QString &id : ids)
            after << rig.control(id);
        QCOMPARE(after, controls);
        QCOMPARE(rig.downloadCalls, ids);
        // No two downloads overlapped, so the batch goes through its files strictly one after the
        // other.
        QCOMPARE(rig.mostInFlight, 1);
        QCOMPARE(rig.model->selectedCount(), 0);
        QCOMPARE(rig.role(ids[0], BrowseModel::ToolTipRole).toString(),
                 outcomes[0] == "ok" ? QStringLiteral("Downloaded")
                                     : QStringLiteral("Failed — tap to retry"));
    }

    void queuedTooltipAndHiddenSelection() {
        Rig rig;
        rig.load();
        rig.model->longPress("f1");
        rig.model->toggle("f3");
        // f1 and f3 are selected, but only "IMG_1.jpg" matches, so the batch consists of one file
        // and the summary says 1 of 1.
        rig.model->setQuery("IMG");
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        gate.open();
        QTRY_COMPARE(rig.messages, QStringList{"Downloaded 1 of 1 file"});
        // The selected file the search hid was left alone.
        QCOMPARE(rig.downloadCalls, QStringList{"f1"});
        QVERIFY(!rig.model->stateOf("f3"));
    }

    void batchNeedsSelection() {
        Rig rig;
        rig.load();
        rig.model->startSelecting();
        // With nothing ticked the call has no effect: no "0 of 0" message, and the page stays in
        // selection mode so that files can still be chosen.
        rig.model->downloadSelection();
        QVERIFY(rig.messages.isEmpty());
        QVERIFY(rig.model->selecting());
    }

    void restoreFromRecords_data() {
        // The signature is the modification time in milliseconds, a colon and the size, so
        // "3000:100" fits f1 as the host lists it now.
        QTest::addColumn<QString>("sig");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("shown");
        // f1 is 100 bytes, modified at 3000 ms.
        QTest::newRow("unchanged") << "3000:100"
                                   << "/dl/IMG_1.jpg"
                                   << "Menu"
                                   << "/dl/IMG_1.jpg";
        // The record has neither a path nor a display text. The file still counts as downloaded,
        // and its plain name is shown in place of a location.
        QTest::newRow("signature only (older form)") << "3000:100"
                                                     << ""
                                                     << "Menu"
                                                     << "IMG_1.jpg";
        // One byte of difference means the host has another version, so the old copy is not
        // offered and the file can be downloaded again.
        QTest::newRow("size changed") << "3000:101"
                                      << "/dl/IMG_1.jpg"
                                      << "Download"
                                      << "";
        QTest::newRow("modified changed") << "3001:100"
                                          << "/dl/IMG_1.jpg"
                                          << "Download"
                                          << "";
    }
    void restoreFromRecords() {
        QFETCH(QString, sig);
        QFETCH(QString, display);
        QFETCH(QString, control);
        QFETCH(QString, shown);
        Rig rig;
        DownloadRecord record{sig, display, std::nullopt, std::nullopt};
        // A record with a display text also gets a path; the row without one leaves it unset, as
        // in the older form.
        if (!display.isEmpty())
            record.path = display;
        rig.records.insert("f1", record);
        rig.load();
        QCOMPARE(rig.control("f1"), control);
        QCOMPARE(rig.control("f2"), QStringLiteral("Download"));
        QCOMPARE(rig.model->locationOf("f1").value_or(SavedLocation{}).display, shown);
    }

    // There is no stored record for f1 at all, only the download made through this model. The
    // second load finds a different size and no record, and must still leave the finished state
    // alone: loading adds states but takes none away.
    void restoreNeverRemoves() {
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        // The host's file changes after it was fetched during this visit; it stays ticked here.
        rig.hostFiles[0].size = 999;
        rig.load();
        QCOMPARE(rig.control("f1"), QStringLiteral("Menu"));
    }

    void signatureForm() {
        SharedFile f = file("x", "P/x", 42);
        // 123 ms and 999 µs past the second: the signature ends in 123, so the rest is cut off and
        // not rounded up to 124. The path and the name are not part of it.
        f.modified = Instant::fromMicros(1'700'000'000'123'999);
        QCOMPARE(BrowseModel::signatureOf(f), QStringLiteral("1700000000123:42"));
    }

    void fileMenu() {
        Rig rig;
        rig.load();
        // A file that was never downloaded has no menu; its button offers the download instead.
        QVERIFY(rig.model->fileMenu("f1").isEmpty());
        runTask(rig.model->download(rig.hostFiles[0]));
        QStringList entries;
        for (const QVariant &item : rig.model->fileMenu("f1"))
            entries << item.toMap().value("label").toString() + "=" + item.toMap().value("value").toString();
        QCOMPARE(entries, (QStringList{"Open file=open", "Open containing folder=folder",
                                       "Download again=again", "Delete from host=delete"}));

        rig.model->chooseFromMenu("f1", "open");
        rig.model->chooseFromMenu("f1", "folder");
        QCOMPARE(rig.opened, (QStringList{"open:/dl/IMG_1.jpg", "folder:/dl/IMG_1.jpg"}));

        // A second copy under a new name; "Open file" then opens that one.
        rig.model->chooseFromMenu("f1", "again");
        // "Download again" runs in the background, so the second message marks its end. Only then
        // does "Open file" point to the new copy.
        QTRY_COMPARE(rig.messages.size(), 2);
        QCOMPARE(rig.messages.last(), QStringLiteral("Saved to /dl/1-IMG_1.jpg"));
        rig.model->chooseFromMenu("f1", "open");
        QCOMPARE(rig.opened.last(), QStringLiteral("open:/dl/1-IMG_1.jpg"));
    }

    void safeOpenFailures_data() {
        // The backend may fail with an application error or a file system error. Both have to end
        // as a message with the same beginning and must not escape from the menu action.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("no program") << "plain:No application can open this file."
                                    << "Could not open: No application can open this file.";
        QTest::newRow("file gone") << "fs:No such file"
                                   << "Could not open: No such file";
    }
    void safeOpenFailures() {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        // Drops the "Saved to" message of the download, so that only the one about opening is
        // compared.
        rig.messages.clear();
        rig.openOutcome = failure;
        rig.model->chooseFromMenu("f1", "folder");
        QCOMPARE(rig.messages, QStringList{message});
    }

    void deleteConfirmation() {
        Rig rig;
        QSignalSpy asked(rig.model.get(), &BrowseModel::deleteConfirmationRequested);
        rig.model->requestDelete("f1");
        // The request is ignored without an address and a listed file, so the page never asks
        // about something it could not delete.
        QCOMPARE(asked.count(), 0); // nothing loaded, no address yet
        rig.load();
        rig.model->requestDelete("f1");
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.first().at(1).toString(), QStringLiteral("Delete from host?"));
        QCOMPARE(
            asked.first().at(2).toString(),
            QStringLiteral("This permanently deletes \"IMG_1.jpg\" on Laptop. Your downloaded copy is not "
                           "affected."));
        // requestDelete() only asks. Nothing is sent to the host until the answer is confirmed.
        QVERIFY(rig.deleted.isEmpty());
    }

    // The Delete key asks only where the file menu offers "Delete from host": for a downloaded file.
    void deleteKeyAsksForDownloadedFiles() {
        Rig rig;
        rig.load();
        QSignalSpy asked(rig.model.get(), &BrowseModel::deleteConfirmationRequested);
        // f1 is listed but not downloaded, and the other id does not exist. Neither may raise the
        // question.
        rig.model->deleteKey("f1");
        rig.model->deleteKey("missing");
        QCOMPARE(asked.count(), 0);
        runTask(rig.model->download(rig.hostFiles[0]));
        rig.model->deleteKey("f1");
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.first().at(0).toString(), QStringLiteral("f1"));
        QVERIFY(rig.deleted.isEmpty());
    }

    void deleteOutcomes_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("message");
        QTest::newRow("deleted") << "ok"
                                 << "Deleted \"IMG_1.jpg\" on host";
        // Failures are shown in their own words with nothing put in front, unlike failures to open
        // a file.
        QTest::newRow("declined") << "plain:Deletion was declined on the host device."
                                  << "Deletion was declined on the host device.";
        QTest::newRow("pairing expired") << "pair:Pairing expired — re-pair."
                                         << "Pairing expired — re-pair.";
        QTest::newRow("not found") << "plain:Delete failed (404)."
                                   << "Delete failed (404).";
        QTest::newRow("time-out") << "net:Connection timed out"
                                  << "Connection timed out";
    }
    void deleteOutcomes() {
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        Rig rig;
        rig.load();
        // The download and the long press give the file a location, a finished state and a place
        // in the selection, so the test can see each of them go, or stay when the host does not
        // delete.
        runTask(rig.model->download(rig.hostFiles[0]));
        rig.model->longPress("f1");
        rig.messages.clear();
        rig.deleteOutcome = outcome;
        // Calls the step after the question directly, since this one can be waited for until its
        // message is out.
        runTask(rig.model->deleteConfirmed(rig.hostFiles[0]));
        QCOMPARE(rig.messages, QStringList{message});
        const bool gone = outcome == "ok";
        QCOMPARE(rig.control("f1"), gone ? QStringLiteral("hidden") : QStringLiteral("Menu"));
        // The model takes the file out of its own list without loading again. After a failure all
        // three files remain.
        QCOMPARE(rig.model->files()->size(), gone ? 2 : 3);
        QCOMPARE(rig.model->locationOf("f1").has_value(), !gone);
        QCOMPARE(rig.model->selectedIds().contains("f1"), !gone);
    }

    // Whatever arrives after the page closed leaves the page as it was.
    void closedPageIgnoresResults() {
        Rig rig;
        Gate listing;
        rig.listGate = &listing;
        rig.model->reload();
        // Closed while the listing waits at the gate. The answer that comes afterwards must set
        // neither the files nor the address.
        rig.model->close();
        listing.open();
        QTest::qWait(20);
        QVERIFY(!rig.model->files().has_value());
        QVERIFY(!rig.model->activeBaseUrl().has_value());

        Rig second;
        second.load();
        Gate fetching;
        second.downloadGate = &fetching;
        second.model->downloadFile("f1");
        second.model->close();
        fetching.open();
        QTest::qWait(20);
        // The download finished after closing, but the state stays at the moment of closing:
        // neither done nor a message.
        QCOMPARE(second.model->stateOf("f1"), std::optional(DownloadState::downloading));
        QVERIFY(second.messages.isEmpty());
        QCOMPARE(second.downloadCalls, QStringList{"f1"}); // the fetch itself completed
    }

    void batchEndsWhenPageCloses() {
        Rig rig;
        rig.load();
        rig.model->selectAll();
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        rig.model->close();
        gate.open();
        QTest::qWait(20);
        // Three files were selected and the first was held. Once it returns, the batch sees that
        // the page is closed and does not ask for the second.
        QCOMPARE(rig.downloadCalls.size(), 1);
        QVERIFY(rig.messages.isEmpty());
    }

    void deletionToldAfterPageCloses() {
        Rig rig;
        rig.load();
        Gate gate;
        rig.deleteGate = &gate;
        rig.model->confirmDelete("f1");
        // The model is destroyed while the host is still deleting. The user confirmed the deletion
        // and must learn the outcome, so this message may not depend on the model being alive,
        // unlike those about downloads.
        rig.model.reset();
        gate.open();
        QTRY_COMPARE(rig.messages, QStringList{"Deleted \"IMG_1.jpg\" on host"});
    }

    // The page object may be gone entirely while requests run; nothing may touch it then.
    void destroyedPageIgnoresResults() {
        Rig rig;
        Gate listing;
        rig.listGate = &listing;
        rig.model->reload();
        // The suspended load must notice on waking that its model is gone. Touching a member would
        // be a use after free, which may show up as a crash and not as a failed comparison.
        rig.model.reset();
        listing.open();
        QTest::qWait(20);

        Rig second;
        second.load();
        Gate fetching;
        second.downloadGate = &fetching;
        second.progressSteps = {};
        second.model->selectAll();
        second.model->downloadSelection();
        // f3 is still queued in the batch, which is held at f1. A direct download does not wait
        // for the batch, so f3 is asked for at once.
        second.model->downloadFile("f3");
        second.model.reset();
        fetching.open();
        QTest::qWait(20);
        // f1 came from the batch and f3 from the direct call. f2 is missing because the batch did
        // not go on after the model was gone.
        QCOMPARE(second.downloadCalls, (QStringList{"f1", "f3"}));
        QVERIFY(second.messages.isEmpty());
    }

    void thumbnailDecode_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("decoded");
        // The width is brought to 132 and the height follows: 3000 * 132 / 4000 = 99.
        QTest::newRow("large photo") << QSize(4000, 3000) << QByteArray("jpg") << QSize(132, 99);
        // Only the width is limited, so a tall picture may end up higher than 132: 600 * 132 / 300
        // = 264.
        QTest::newRow("tall png") << QSize(300, 600) << QByteArray("png") << QSize(132, 264);
        // Narrower than 132 already, so it is left as it is and not enlarged.
        QTest::newRow("small stays") << QSize(100, 40) << QByteArray("png") << QSize(100, 40);
    }
    void thumbnailDecode() {
        QFETCH(QSize, size);
        QFETCH(QByteArray, format);
        QFETCH(QSize, decoded);
        QCOMPARE(RemotePictures::decodeThumbnail(encoded(size, format)).size(), decoded);
        QCOMPARE(RemotePictures::decodePicture(encoded(size, format)).size(), size);
        // Bytes that cannot be decoded give a null image, which callers have to check for.
        QVERIFY(RemotePictures::decodeThumbnail("not a picture").isNull());
    }

    void pictureProvider_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QSize>("size"); // invalid: the picture can't be had
        // The id is the page's key, a slash and the file id. At 800 by 400 the thumbnail becomes
        // 132 by 66.
        QTest::newRow("thumbnail") << "k1/f1" << int(RemotePictures::Kind::thumbnail)
                                   << encoded({800, 400}, "jpg") << QSize(132, 66);
        QTest::newRow("preview at full size")
            << "k1/f1" << int(RemotePictures::Kind::picture) << encoded({800, 400}, "jpg") << QSize(800, 400);
        QTest::newRow("not a picture")
            << "k1/f1" << int(RemotePictures::Kind::thumbnail) << QByteArray("<html>") << QSize();
        // An empty answer makes the fetch below throw, as a failing request would.
        QTest::newRow("host refuses")
            << "k1/f1" << int(RemotePictures::Kind::thumbnail) << QByteArray() << QSize();
        // Only "k1" is published, so this key leads to no address or token, although the picture
        // itself would be fine.
        QTest::newRow("unknown page")
            << "zz/f1" << int(RemotePictures::Kind::thumbnail) << encoded({800, 400}, "jpg") << QSize();
    }
    void pictureProvider() {
        QFETCH(QString, id);
        QFETCH(int, kind);
        QFETCH(QByteArray, answer);
        QFETCH(QSize, size);
        QStringList asked;
        const auto fetch = [&](QString url, QString token, QString fileId,
                               QObject *) -> QCoro::Task<QByteArray> {
            asked << url + "|" + token + "|" + fileId;
            if (answer.isEmpty())
                throw AppError("Thumbnail failed (404).");
            co_return answer;
        };
        // The same function fetches thumbnails and full pictures, so a difference in size can come
        // only from the kind the provider was made for.
        RemotePictures pictures(fetch, fetch);
        pictures.publish("k1", "http://lan:8723", "tok");
        RemotePictureProvider provider(&pictures, RemotePictures::Kind(kind));
        std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, QSize()));
        // The spy is attached after the request was made, so the test relies on finished() being
        // emitted later from the event loop and not within requestImageResponse().
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait(2000));
        // A failure reaches the image element as the placeholder, never as an error it would print.
        QVERIFY(response->errorString().isEmpty());
        std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
        // A picture that cannot be had is replaced by an image of 1 by 1, which isPlaceholder()
        // recognises by its size.
        QCOMPARE(texture->image().size(), size.isValid() ? size : QSize(1, 1));
        QCOMPARE(RemotePictures::isPlaceholder(texture->image().size()), !size.isValid());
        // Checked only for successful rows: the key was resolved to its address and token, and
        // exactly one request was made.
        if (size.isValid())
            QCOMPARE(asked, QStringList{"http://lan:8723|tok|f1"});
    }
};

// Supplies the application object and event loop that the waiting macros need. The moc file is
// included below because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(BrowseModelTest)
#include "test_browse_model.moc"
