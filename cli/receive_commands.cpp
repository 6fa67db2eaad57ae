// The commands of the receiving side: the steps of the Receive tab (find, pair, list, download, automatic
// download, forget) on the application state, with the same token proof before any token leaves.
#include "app_state.h"
#include "cli_error.h"
#include "commands.h"
#include "console.h"
#include "discovery/discovery_service.h"
#include "receiving/auto_download_pass.h"
#include "receiving/client_service.h"
#include "receiving/downloads_service.h"
#include "receiving/transfers_service.h"
#include "utils/errors.h"
#include "utils/format.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace {

using namespace std::chrono_literals;

// Names can repeat among devices, so the id goes with the name; it can be given back as DEVICE to
// settle which one is meant.
QString describe(const Peer &peer) {
    return QStringLiteral("%1 (%2)").arg(peer.name, peer.id);
}

// The one peer of `candidates` that DEVICE names: its id, else its exact name, else its name in any case.
Peer pick(const QList<Peer> &candidates, const QString &device, ExitCode noneCode,
          const QString &noneReason) {
    // An id match wins at once, even if another device has that text as its name. Names are tried
    // in two rounds, exact case first: with "Desk" and "desk" present, "desk" finds the second,
    // while "DESK" matches both in the second round and is refused with their ids. If nothing
    // matches, the caller's code and reason are thrown, as the same search serves saved devices
    // and visible ones.
    for (const Peer &peer : candidates)
        if (peer.id == device)
            return peer;
    for (const Qt::CaseSensitivity sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        QList<Peer> named;
        for (const Peer &peer : candidates)
            if (peer.name.compare(device, sensitivity) == 0)
                named.append(peer);
        if (named.size() == 1)
            return named.first();
        if (named.size() > 1) {
            QStringList listed;
            for (const Peer &peer : named)
                listed.append(describe(peer));
            throw CliError(ExitCode::usage, device,
                           QStringLiteral("several devices carry this name, give the id of one: ") +
                               listed.join(QStringLiteral(", ")));
        }
    }
    throw CliError(noneCode, device, noneReason);
}

// Suspends the command while the event loop goes on, so discovery and network replies are still
// handled. A blocking sleep would hold up the very thing being waited for.
QCoro::Task<void> pause(std::chrono::milliseconds span) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(span);
    co_await timer;
}

// What the receiving commands share: the settings and the application state the window would have,
// without starting anything the command does not need (no host, no index, no periodic pass).
class Receiver {
public:
    explicit Receiver(Commands::Context context) : context(context) {}
    // The state is still empty if open() threw, hence the test.
    ~Receiver() {
        if (state)
            state->dispose();
    }

    // Has to finish before anything else here is used, since the accessors and browse()
    // dereference state without a test. Problems in the settings go to stderr and do not end the
    // command.
    QCoro::Task<void> open() {
        auto settings = co_await SettingsService::create(context.settings);
        for (const QString &problem : settings->takeProblems())
            Console::error(problem);
        AppStateServices services;
        services.windowShown = [] { return true; };
        state = std::make_unique<AppState>(std::move(settings), std::move(services));
    }

    AppState &app() { return *state; }
    std::chrono::milliseconds lanWait() const { return context.lanWait; }
    SettingsService &settings() { return *state->settings(); }

    // Browses the LAN until `found` holds for what is seen, or the time is up.
    QCoro::Task<void> browse(std::chrono::milliseconds span,
                             std::function<bool(const QList<Peer> &)> found = {}) {
        co_await state->startDiscovery();
        // An outage is printed but not thrown: reach() may still have a relay address to try, so
        // each caller decides what it means.
        if (const auto outage = state->discovery()->outage())
            Console::error(QStringLiteral("local network discovery is not working: ") + outage->reason +
                           QStringLiteral(". ") + outage->remedy);
        // The condition is asked about every 50 ms, so a device that shows after 200 ms ends a
        // wait of 5 s early. Without a condition the whole span is used, which is how discover()
        // collects everyone. Running out of time is no error; callers look at what was seen. With
        // a span of 0 the loop is skipped and the condition is not asked at all.
        const QDeadlineTimer deadline(span);
        while (!deadline.hasExpired()) {
            if (found && found(state->discovery()->peers()))
                co_return;
            co_await pause(50ms);
        }
    }

    // This device's own advert can be among the peers, for instance while a host runs here with
    // the same settings. It is dropped by id, so that the device is neither listed nor offered for
    // pairing with itself.
    QList<Peer> othersSeen() const {
        QList<Peer> seen = state->discovery()->peers();
        const QString self = state->deviceId();
        seen.removeIf([&](const Peer &peer) { return peer.id == self; });
        return seen;
    }

    // Searches the stored peers and not the network, so a device that is visible but was not
    // paired is refused here.
    Peer savedPeer(const QString &device) {
        return pick(settings().savedPeers(), device, ExitCode::refused,
                    QStringLiteral("not paired (pair first: sendwick-cli pair DEVICE PIN)"));
    }

    // The address that passed the proof, with the token and the file list that belong to it. get()
    // downloads from this same address instead of searching again.
    struct Reached {
        QString baseUrl;
        QString token;
        QList<SharedFile> files;
    };

    // Finds the paired device and lists its files at the first of its addresses that proves it holds
    // this device's token, as the browse screen does.
    QCoro::Task<Reached> reach(Peer peer) {
        // Looked up before browsing, so that a missing token is reported at once and not after the
        // whole wait for the LAN.
        const std::optional<QString> token = state->tokenFor(peer.id);
        if (!token)
            throw CliError(ExitCode::refused, peer.name,
                           QStringLiteral("not paired (no token saved; pair again)"));
        // The device need not turn up: when the time runs out, baseUrls() is asked all the same,
        // as a relay may offer a way to it.
        co_await browse(context.lanWait, [&](const QList<Peer> &seen) {
            return std::any_of(seen.cbegin(), seen.cend(), [&](const Peer &p) { return p.id == peer.id; });
        });
        const QStringList candidates = state->addressing()->baseUrls(peer);
        if (candidates.isEmpty())
            throw CliError(ExitCode::unreachable, peer.name,
                           QStringLiteral("not found on the local network, and no relay is set up"));
        std::exception_ptr lastFailure;
        // A failed proof outranks other failures. If one address fails the proof and the next one
        // times out, the command ends as refused, with the advice to pair again, and not as
        // unreachable.
        bool impostor = false;
        for (qsizetype i = 0; i < candidates.size(); ++i) {
            const QString candidate = candidates[i];
            // The last address gets 30 s, as nothing comes after it; the ones before get
            // listTimeout, so the search moves on. A single candidate counts as the last.
            const auto timeout = i + 1 == candidates.size() ? 30000ms : AutoDownloadPass::listTimeout;
            try {
                // The order matters: listFilesOf() uses the token for its request, so the host has
                // to prove itself first.
                co_await state->proveHostOf(candidate, *token, peer.id);
                QList<SharedFile> files = co_await state->listFilesOf(peer.id, candidate, *token, timeout);
                co_return Reached{candidate, *token, std::move(files)};
            } catch (const ProofError &) {
                // Something else answers under this device's name here; the next address may be the real one.
                impostor = true;
                lastFailure = std::current_exception();
            } catch (const TokenRefused &) {
                // A refused token ends the search, as do the two handlers below, while a failed
                // proof or another error goes on to the next address. A throw from inside a
                // handler is not caught by the catch (...) of the same try.
                throw CliError(ExitCode::refused, peer.name,
                               QStringLiteral("not paired: the device no longer accepts this device's token; "
                                              "pair again"));
            } catch (const PairException &e) {
                throw CliError(ExitCode::refused, peer.name, e.text());
            } catch (const AnswerTooLarge &e) {
                throw CliError(ExitCode::failure, peer.name, e.text());
            } catch (...) {
                // Only the latest failure is kept for the message.
                lastFailure = std::current_exception();
            }
        }
        // The host there does not hold this device's token: a new PIN revoked it, or another device answers
        // under the name. Either way only pairing again helps, and nothing was sent with the token.
        if (impostor)
            throw CliError(
                ExitCode::refused, peer.name,
                QStringLiteral("not paired: the device answering under this name does not hold this "
                               "device's pairing (a new PIN revokes it, or it is another device); "
                               "nothing was sent to it. Pair again"));
        // lastFailure is set by now: there was at least one candidate, and each round that neither
        // returned nor threw has stored one.
        throw CliError(ExitCode::unreachable, peer.name,
                       QStringLiteral("could not be reached: ") + errorText(lastFailure));
    }

private:
    Commands::Context context;
    std::unique_ptr<AppState> state;
};

QCoro::Task<int> discover(Receiver &receiver, Invocation invocation) {
    int seconds = 3;
    if (invocation.has(QStringLiteral("--seconds"))) {
        bool ok = false;
        seconds = invocation.value(QStringLiteral("--seconds")).toInt(&ok);
        // At least one second is needed, because this command uses its time in full and a span of
        // 0 would not look at all.
        if (!ok || seconds < 1)
            throw CliError(ExitCode::usage, QStringLiteral("--seconds takes a whole number above 0"));
    }
    co_await receiver.browse(std::chrono::seconds(seconds));
    const QList<Peer> seen = receiver.othersSeen();
    // Tested before the empty list, so that broken discovery is told apart from a working network
    // with nobody on it, which exits with 0.
    if (receiver.app().discovery()->outage())
        throw CliError(ExitCode::unreachable, QStringLiteral("local network discovery is not working"));
    if (seen.isEmpty()) {
        Console::out(QStringLiteral("No device found on the local network"));
        co_return 0;
    }
    // The parts are separated by tabs so that scripts can split them. "paired" means that a token
    // is stored here; the other device is not asked whether it still accepts it.
    for (const Peer &peer : seen)
        Console::out(QStringLiteral("%1\t%2\t%3:%4\t%5")
                         .arg(peer.name, peer.id, peer.host)
                         .arg(peer.port)
                         .arg(receiver.app().tokenFor(peer.id) ? QStringLiteral("paired")
                                                               : QStringLiteral("not paired")));
    co_return 0;
}

QCoro::Task<int> pair(Receiver &receiver, QString device, QString pin, std::chrono::milliseconds wait) {
    // Looser than pick(): it ends the wait as soon as something could match, ignoring case, and
    // leaves it to pick() to decide whether that is one device.
    const auto matches = [&](const QList<Peer> &seen) {
        return std::any_of(seen.cbegin(), seen.cend(), [&](const Peer &p) {
            return p.id == device || p.name.compare(device, Qt::CaseInsensitive) == 0;
        });
    };
    co_await receiver.browse(wait, matches);
    // Another device of the same name may show a moment later; a name is only taken when it is one.
    const Peer peer = pick(receiver.othersSeen(), device, ExitCode::unreachable,
                           QStringLiteral("not found on the local network (see sendwick-cli discover)"));
    const std::optional<QString> baseUrl = receiver.app().addressing()->baseUrl(peer);
    if (!baseUrl)
        throw CliError(ExitCode::unreachable, peer.name, QStringLiteral("is not reachable"));
    QString deviceName = receiver.app().deviceName();
    // The name goes to the other device with the request, so an empty one is replaced.
    if (deviceName.isEmpty())
        deviceName = QStringLiteral("My Device");
    QString token;
    try {
        token = co_await receiver.app().client()->pair(*baseUrl, pin.trimmed(), receiver.app().deviceId(),
                                                       deviceName);
    } catch (const PairException &e) {
        // A value here is the time in seconds the host wants before another attempt, told instead
        // of the general text.
        if (const auto wait = e.retryAfter())
            throw CliError(ExitCode::refused, peer.name,
                           QStringLiteral("too many wrong PINs; try again in %1 s").arg(*wait));
        throw CliError(ExitCode::refused, peer.name, e.text());
    } catch (...) {
        // A PairException is an answer from the device and counts as refused. Other errors are
        // taken as no usable answer and count as unreachable, so a script can tell a wrong PIN
        // from a lost link.
        throw CliError(ExitCode::unreachable, peer.name,
                       QStringLiteral("could not be reached: ") + errorText(std::current_exception()));
    }
    // Saved and flushed before the message, so "Paired with" is printed once the token is written
    // out. If the process ended earlier, the other device could count as paired while the token
    // was lost here.
    co_await receiver.app().savePeerPaired(peer, token);
    co_await receiver.settings().flush();
    Console::out(QStringLiteral("Paired with ") + describe(peer));
    co_return 0;
}

QCoro::Task<int> list(Receiver &receiver, QString device, bool json) {
    const Peer peer = receiver.savedPeer(device);
    const auto reached = co_await receiver.reach(peer);
    // The downloaded mark comes from these records, matched by file id; this command does not look
    // for the saved file on disk.
    const auto records = receiver.app().downloadedRecords(peer.id);
    if (json) {
        QJsonArray files;
        for (const SharedFile &file : reached.files)
            files.append(QJsonObject{{QStringLiteral("id"), file.id},
                                     {QStringLiteral("name"), file.name},
                                     {QStringLiteral("path"), file.path},
                                     {QStringLiteral("size"), file.size},
                                     {QStringLiteral("modified"), file.modified.toIso8601()},
                                     {QStringLiteral("downloaded"), records.contains(file.id)}});
        Console::out(QString::fromUtf8(QJsonDocument(files).toJson(QJsonDocument::Indented)).trimmed());
        co_return 0;
    }
    // The name column fits the longest name, within 4 to 48 characters. With names of 10 and 60
    // characters it is 48 wide; the longer name is still printed whole and pushes the rest of its
    // row to the right.
    qsizetype width = 4;
    for (const SharedFile &file : reached.files)
        width = std::max(width, std::min<qsizetype>(file.name.size(), 48));
    for (const SharedFile &file : reached.files)
        Console::out(
            QStringLiteral("%1  %2  %3  %4  %5")
                .arg(file.name.leftJustified(width), humanSize(file.size).rightJustified(8),
                     file.modified.toLocalDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")), file.id,
                     records.contains(file.id) ? QStringLiteral("downloaded") : QStringLiteral("-")));
    if (reached.files.isEmpty())
        Console::out(peer.name + QStringLiteral(" shares no file"));
    co_return 0;
}

// The file a FILE argument names: its id, else its exact name or display path.
std::variant<SharedFile, QString> findFile(const QList<SharedFile> &files, const QString &wanted) {
    // An id wins over names. Otherwise the text must equal a name or a whole display path,
    // including case: "x.txt" with both "a/x.txt" and "b/x.txt" shared gives a message listing the
    // two paths with their ids. The failure comes back as text and not as an exception, so that
    // get() can report it for this file and go on with the others.
    for (const SharedFile &file : files)
        if (file.id == wanted)
            return file;
    QList<SharedFile> named;
    for (const SharedFile &file : files)
        if (file.name == wanted || file.path == wanted)
            named.append(file);
    if (named.size() == 1)
        return named.first();
    if (named.isEmpty())
        return QStringLiteral("no such file (see sendwick-cli ls)");
    QStringList listed;
    for (const SharedFile &file : named)
        listed.append(QStringLiteral("%1 (%2)").arg(file.path, file.id));
    return QStringLiteral("several files carry this name, give the id of one: ") +
           listed.join(QStringLiteral(", "));
}

QString bar(const SharedFile &file, double fraction) {
    constexpr int cells = 24;
    // int() cuts the fraction, so 0.5 fills 12 of the 24 cells and the bar is full only from 1.0
    // on. The clamp keeps both repeat counts within 0 to 24.
    const int done = std::clamp(int(fraction * cells), 0, cells);
    return QStringLiteral("%1 [%2%3] %4%  %5 of %6")
        .arg(file.name.left(32), QString(done, QLatin1Char('#')), QString(cells - done, QLatin1Char(' ')))
        .arg(int(fraction * 100), 3)
        .arg(humanSize(qint64(fraction * double(file.size))), humanSize(file.size));
}

// The bar of the download under way, redrawn from its part's progress while it runs.
class ProgressLine {
public:
    ProgressLine(const TransfersService &transfers, QString key, SharedFile file)
        : transfers(transfers), key(std::move(key)), file(std::move(file)) {
        // The transfer is polled every 100 ms. The timer is a member, so the polling ends with
        // this object, while the transfers service is held by reference and must outlive it.
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, [this] { draw(); });
        draw();
        timer.start();
    }
    // Clears the bar however the download ended, so that the next message starts on an empty line.
    ~ProgressLine() { Console::overwriteLine(QString()); }
    // The last bar shows the file whole before the line is given to what follows.
    void complete() { show(1.0); }

private:
    void draw() {
        const TransfersService::Transfer *t = transfers.find(key);
        // Without a transfer under the key nothing is drawn, and a size of 0 is left out because
        // it would be divided by. A count above the listed size is shown as 100 %.
        if (t && file.size > 0)
            show(std::min(1.0, double(t->received) / double(file.size)));
    }
    void show(double fraction) {
        const int percent = int(fraction * 100);
        // Redraws when the whole percentage changes, not at every tick; shownPercent starts at -1
        // so that 0 % is drawn as well.
        if (percent == shownPercent)
            return;
        shownPercent = percent;
        Console::overwriteLine(bar(file, fraction));
    }

    const TransfersService &transfers;
    const QString key;
    const SharedFile file;
    QTimer timer;
    int shownPercent = -1;
};

// Compares the tidied absolute paths as text: "/a/b/" and "/a/c/../b" are the same folder, a
// symbolic link and its target are not.
bool sameFolder(const QString &a, const QString &b) {
    return QDir::cleanPath(QFileInfo(a).absoluteFilePath()) ==
           QDir::cleanPath(QFileInfo(b).absoluteFilePath());
}

// Why a download did not end saved, in the words the window uses.
QString notSavedReason(const TransfersService::Transfer *transfer) {
    // A transfer that is no longer under its key is taken as cancelled. Otherwise its own reason
    // goes first, and its state supplies the words when it has none.
    if (!transfer)
        return QStringLiteral("Cancelled.");
    if (!transfer->reason.isEmpty())
        return transfer->reason;
    return transfer->state == TransfersService::State::paused ? QStringLiteral("Paused.")
                                                              : QStringLiteral("Not saved.");
}

// Through the transfers, as the window downloads: each file goes to "<name>.part" and takes its name only
// whole, and a `get` that was interrupted (killed, or its link gone) is taken up where it stopped.
QCoro::Task<int> get(Receiver &receiver, QString device, QStringList wanted, std::optional<QString> to) {
    const Peer peer = receiver.savedPeer(device);
    AppState &app = receiver.app();
    // A folder given is kept with each download, so that one taken up later goes on there; without one
    // the download follows the download folder of the settings, as the window's do.
    const QString folder = to ? QDir::cleanPath(QFileInfo(*to).absoluteFilePath()) : QString();
    // folder is handed to start() and stays empty without --to, while into is the folder in effect
    // either way, for the checks in this function.
    const QString into = to ? folder : app.downloads()->desktopDir(receiver.settings().downloadDir());
    // Done before reach(), so that an unusable folder is reported without waiting for the network.
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(into) || !QFileInfo(into).isDir())
        throw CliError(ExitCode::failure, into, QStringLiteral("cannot be made a folder to save into"));
    const auto reached = co_await receiver.reach(peer);
    // Every FILE is looked up before the first download starts, because restore() below needs the
    // complete set of keys. found runs parallel to wanted: found[i] is the answer for wanted[i],
    // either the file or the reason there is none.
    QList<std::variant<SharedFile, QString>> found;
    QSet<QString> keys;
    for (const QString &item : std::as_const(wanted)) {
        found.append(findFile(reached.files, item));
        if (const auto *file = std::get_if<SharedFile>(&found.last()))
            keys.insert(TransfersService::keyOf(peer.id, file->id));
    }
    TransfersService *transfers = app.transfers();
    // Only these files are taken up from the journal; the other downloads it holds stay for the window.
    transfers->restore([&keys](const QString &key) { return keys.contains(key); });

    int saved = 0;
    int failed = 0;
    const bool terminal = Console::outIsTerminal();
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const QString &item = wanted[i];
        // A file that cannot be found is reported and counted, and the loop goes on with the next
        // one.
        if (const auto *reason = std::get_if<QString>(&found[i])) {
            Console::error(QStringLiteral("%1: %2: %3").arg(peer.name, item, *reason));
            ++failed;
            continue;
        }
        const SharedFile file = std::get<SharedFile>(found[i]);
        const QString key = TransfersService::keyOf(peer.id, file.id);
        // Taken up from the journal into another folder than asked now: it starts afresh where asked.
        if (const TransfersService::Transfer *earlier = transfers->find(key);
            earlier && !sameFolder(QFileInfo(earlier->path).absolutePath(), into))
            transfers->cancel(key);
        std::optional<SavedLocation> location;
        QString failure;
        try {
            // Has to come before the progress line and outcome(), which both look the transfer up
            // by its key. The address and token are those that reach() has just proven.
            transfers->start(peer, file, TransfersService::Origin::single, QString(), reached.baseUrl,
                             reached.token, folder);
            // Declared inside the try block, so its destructor clears the bar before the saved
            // line or an error is printed, also when outcome() throws.
            std::optional<ProgressLine> line;
            if (terminal)
                line.emplace(*transfers, key, file);
            location = co_await transfers->outcome(key);
            if (location && line)
                line->complete();
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        // Two ways lead here: an exception, whose text is in failure, or an outcome without a
        // location, for which the transfer itself is asked why.
        if (!location) {
            Console::error(QStringLiteral("%1: %2: %3")
                               .arg(peer.name, item,
                                    failure.isEmpty() ? notSavedReason(transfers->find(key)) : failure));
            ++failed;
            continue;
        }
        Console::out(
            QStringLiteral("Saved %1 (%2) to %3").arg(file.name, humanSize(file.size), location->display));
        ++saved;
    }
    receiver.settings().flushRecords();
    if (failed == 0)
        co_return 0;
    // At least one file failed if this is reached. Two saved and one failed gives partial; none
    // saved gives failure.
    co_return int(saved > 0 ? ExitCode::partial : ExitCode::failure);
}

// Without --since the count starts now, so files changed earlier are left alone. "all" becomes the
// epoch, which autoDownload() recognises by its 0 ms and prints as "any time".
QDateTime parseSince(const Invocation &invocation) {
    if (!invocation.has(QStringLiteral("--since")))
        return QDateTime::currentDateTime();
    const QString text = invocation.value(QStringLiteral("--since"));
    if (text == QStringLiteral("all"))
        return QDateTime::fromMSecsSinceEpoch(0);
    QDateTime since = QDateTime::fromString(text, Qt::ISODate);
    // Text that does not read as a date with a time is tried as a date alone, counted from local
    // midnight at its start.
    if (!since.isValid())
        if (const QDate date = QDate::fromString(text, Qt::ISODate); date.isValid())
            since = QDateTime(date, QTime(0, 0));
    if (!since.isValid())
        throw CliError(ExitCode::usage,
                       QStringLiteral("--since takes a date such as 2026-12-24, or \"all\""));
    return since;
}

QCoro::Task<int> autoDownload(Receiver &receiver, QString device, QString word, Invocation invocation) {
    // Both the word and --since are checked before the device is looked up, and --since also when
    // switching off, so a mistyped date is reported in either case.
    if (word != QStringLiteral("on") && word != QStringLiteral("off"))
        throw CliError(ExitCode::usage, QStringLiteral("\"%1\": say on or off").arg(word));
    const QDateTime since = parseSince(invocation);
    const Peer peer = receiver.savedPeer(device);
    AppState &app = receiver.app();
    if (word == QStringLiteral("off")) {
        // Keeps the starting time already stored, so switching off does not move it; since is used
        // when there is none.
        co_await app.setAutoDownload(peer, false, app.autoDownloadSince(peer.id).value_or(since));
        co_await receiver.settings().flush();
        Console::out(QStringLiteral("Automatic download from %1 is off").arg(peer.name));
        co_return 0;
    }
    // The first pass runs now, so the device is looked for first; a later pass is a running host's.
    co_await receiver.browse(receiver.lanWait(), [&](const QList<Peer> &seen) {
        return std::any_of(seen.cbegin(), seen.cend(), [&](const Peer &p) { return p.id == peer.id; });
    });
    int fetched = 0;
    // Set by the signal that ends the loop below. The connections are made before
    // setAutoDownload(), as a pass that finished during that call would otherwise go unnoticed and
    // the loop would wait for ever.
    bool finished = false;
    // The lambdas refer to locals of this coroutine. guard is their context object and is declared
    // after the counters, so it is destroyed before them and takes the connections along.
    QObject guard;
    QObject::connect(app.autoDownload(), &AutoDownloadPass::fetched, &guard,
                     [&](const Peer &from, int count, const QString &) {
                         // The pass may also fetch from other devices that have automatic download
                         // on; their files are not counted here.
                         if (from.id == peer.id)
                             fetched += count;
                     });
    QObject::connect(app.autoDownload(), &AutoDownloadPass::finished, &guard, [&] { finished = true; });
    co_await app.setAutoDownload(peer, true, since);
    Console::out(QStringLiteral("Automatic download from %1 is on, for files changed since %2")
                     .arg(peer.name, since.toMSecsSinceEpoch() == 0
                                         ? QStringLiteral("any time")
                                         : since.toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
    // Each pause returns to the event loop, in which the pass makes its progress.
    while (!finished)
        co_await pause(50ms);
    receiver.settings().flushRecords();
    co_await receiver.settings().flush();
    if (fetched > 0)
        Console::out(AppState::autoDownloadedMessage(peer.name, fetched) + QStringLiteral(" into ") +
                     app.downloads()->desktopDir(receiver.settings().downloadDir()));
    else
        Console::out(QStringLiteral("No new files from %1 now").arg(peer.name));
    co_return 0;
}

QCoro::Task<int> forget(Receiver &receiver, QString device) {
    // Held as a copy, because the message below still needs the name and id after the saved entry
    // is gone.
    const Peer peer = receiver.savedPeer(device);
    co_await receiver.app().forgetPeer(peer.id);
    co_await receiver.settings().flush();
    Console::out(QStringLiteral("Forgot ") + describe(peer));
    co_return 0;
}

} // namespace

// The Receiver lives in this coroutine and is passed on by reference. Every command is awaited
// here, so it outlasts them, and its destructor disposes of the state also when an exception
// leaves. As on the host side, args is indexed without a look at its size, so the number of
// arguments must be settled beforehand.
QCoro::Task<int> Commands::runReceiveCommand(Context context, Invocation invocation) {
    Receiver receiver(context);
    co_await receiver.open();
    const QString name = invocation.command->name;
    const QStringList &args = invocation.arguments;
    try {
        if (name == QStringLiteral("discover"))
            co_return co_await discover(receiver, invocation);
        if (name == QStringLiteral("pair"))
            co_return co_await pair(receiver, args[0], args[1], context.lanWait);
        if (name == QStringLiteral("ls"))
            co_return co_await list(receiver, args[0], invocation.has(QStringLiteral("--json")));
        if (name == QStringLiteral("get")) {
            // Worked out before the co_await: GCC 12 destroys temporaries of a conditional inside a co_await
            // expression twice.
            std::optional<QString> to;
            if (invocation.has(QStringLiteral("--to")))
                to = invocation.value(QStringLiteral("--to"));
            // Everything after the device names a file, so one call can fetch several.
            co_return co_await get(receiver, args[0], args.mid(1), to);
        }
        if (name == QStringLiteral("auto"))
            co_return co_await autoDownload(receiver, args[0], args[1], invocation);
        if (name == QStringLiteral("forget"))
            co_return co_await forget(receiver, args[0]);
    } catch (const CliError &) {
        throw;
    } catch (const AppError &e) {
        // Errors of the services become a plain failure with their own text. Exceptions of other
        // types pass through to runCommand() in main.cpp, which reports them with the same code.
        throw CliError(ExitCode::failure, e.text());
    }
    // Names that neither side knows end here too, as runCommand() sends everything isHostCommand()
    // does not list to this function.
    throw CliError(ExitCode::usage, QStringLiteral("unknown command ") + name);
}
