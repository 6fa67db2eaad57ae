// A bounded soak of the desktop application: two real instances of Sendwick, each the full application
// state with its real window loaded (offscreen), each in its own network namespace with its own system
// bus, avahi-daemon, home and private secrets file, joined by a veth pair; the real sendwick-relay beside
// them, with the sharing side's tunnel connected. For the given time, all at once:
//   - the sharing side has thousands of files (of varied ages) in its folders and, through its screens,
//     saves exclusions (by keyboard and by click), changes "Only share recent files", adds and removes
//     folders and rescans,
//   - this program creates and deletes files and folders in the shared folders,
//   - the receiving side pairs with the PIN, lists, downloads single files and batches, switches the
//     automatic download on and off (its pass runs every 10 s) and leaves and reopens the file list.
// Every shared file carries its own name and the seed of its bytes, so each download is checked byte for
// byte without knowing where it came from. The exit status is 1 when an instance or the relay crashed
// or did not end, a sanitizer reported anything, QML printed a warning, a download was not exact, or
// nothing was listed or downloaded.
//
//   desktop_soak [seconds [log folder]]        the soak (default 1800 s); the instances' and the relay's
//                                              output is written to the log folder when one is given
//   desktop_soak instance <share|receive> <work folder> <relay url> <seconds>
//                                              (internal) one instance, started inside its namespace
#include "app_state.h"
#include "fonts.h"
#include "index/file_index.h"
#include "network_namespace.h"
#include "startup.h"
#include "ui/client/browse_model.h"
#include "ui/client/peer_sections.h"
#include "ui/client/receive_states.h"
#include "ui/client/receive_values.h"
#include "ui/host/exclusions_model.h"
#include "ui/host/host_dashboard_model.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

// One program plays two parts, chosen in main(). The driver builds the network, the daemons, the
// files and the relay, starts this same program twice as an instance, and changes the shared
// folders until the time is up. An instance loads the real window and lets a coroutine make random
// choices in it, one coroutine for sharing and one for receiving. They meet through the work
// folder: the sharing side writes the PIN to a file there once it is hosting, and the receiving
// side waits for it. Results travel back as output lines beginning with "soak:" and as the exit
// status, which the driver gathers into its list of failures.
Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

using namespace std::chrono_literals;

namespace {

// Flushed after every line: output into a pipe is buffered in blocks, so the driver would
// otherwise see lines late and lose the last ones when an instance crashes.
void say(const QString &line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// ---- Files that check themselves -------------------------------------------------------------------

// The first line names the file and the seed of the bytes after it.
QByteArray contentFor(const QString &name, quint64 seed, qint64 size) {
    // The size written is that of the bytes after the line, without the line itself. Seed 7, size
    // 3 and name a.txt begin with "soak 7 3 a.txt" and a line feed, and three bytes follow.
    QByteArray data = QStringLiteral("soak %1 %2 %3\n").arg(seed).arg(size).arg(name).toUtf8();
    data.reserve(data.size() + size);
    // An xorshift generator stays at zero once its state is zero, so the lowest bit is forced on.
    // Seeds 6 and 7 therefore give the same bytes, but their first lines still differ.
    quint64 x = seed | 1;
    for (qint64 i = 0; i < size; ++i) {
        // One round for each byte. From state 1 the three steps give 0x2001, 0x2041 and
        // 0x40822041, so the first byte is 0x41.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The lowest eight bits become the byte; the whole state goes on to the next round.
        data.append(char(x & 0xff));
    }
    return data;
}

// Empty when the file holds what its first line promises; otherwise what is wrong.
QString checkContent(const QByteArray &data) {
    // Without a line feed this is -1, and the check below rejects the data before the position is
    // used. An empty file ends there too, as "no header (0 bytes)".
    const qsizetype end = data.indexOf('\n');
    // At least four parts are needed; a name with spaces gives more, which is why the name is not
    // simply taken from head[3].
    const QList<QByteArray> head = data.left(end).split(' ');
    if (end < 0 || head.size() < 4 || head[0] != "soak")
        return QStringLiteral("no header (%1 bytes)").arg(data.size());
    // The name is the rest of the line after three words and three spaces. In "soak 7 3 my
    // file.txt" that is 4 + 1 + 1 + 3 = 9, and the name starts at position 9.
    const QString name =
        QString::fromUtf8(data.mid(head[0].size() + head[1].size() + head[2].size() + 3,
                                   end - (head[0].size() + head[1].size() + head[2].size() + 3)));
    // The whole file is made again from its own first line and compared, so a lost, added, swapped
    // or changed byte shows, as does a damaged number in the line itself.
    const QByteArray expected = contentFor(name, head[1].toULongLong(), head[2].toLongLong());
    if (data != expected)
        return QStringLiteral("%1: %2 bytes, %3 expected").arg(name).arg(data.size()).arg(expected.size());
    return {};
}

// Written under a hidden name and renamed, so the index never sees half a file.
bool writeSoakFile(const QString &path, quint64 seed, qint64 size, int ageDays) {
    // Also creates the folders on the way, so a new tree needs no step of its own.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // In the same folder as the target, so that the rename stays within one file system and
    // replaces the name in a single step.
    const QString temp =
        QFileInfo(path).absolutePath() + QStringLiteral("/.part-") + QFileInfo(path).fileName();
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(contentFor(QFileInfo(path).fileName(), seed, size));
    file.close();
    // The age is set before the rename, so the file already has its final date when it appears
    // under its real name. With an age limit in force the index would otherwise first see it as
    // new.
    if (ageDays > 0) {
        // An age of 30 days moves the time back by 30 × 86,400 = 2,592,000 seconds.
        const qint64 when = QDateTime::currentSecsSinceEpoch() - qint64(ageDays) * 86400;
        const timeval times[2] = {{when, 0}, {when, 0}};
        utimes(QFile::encodeName(temp).constData(), times);
    }
    return ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) == 0;
}

// Of a hundred rolls, 80 give a file below 16 KiB, 17 one below 256 KiB and 3 one below 3 MiB.
// Most files are quick to handle, while a few take long enough for other actions to overlap with
// them.
qint64 pickSize(QRandomGenerator &random) {
    const int roll = random.bounded(100);
    if (roll < 80)
        return random.bounded(200, 16 * 1024);
    if (roll < 97)
        return random.bounded(16 * 1024, 256 * 1024);
    return random.bounded(256 * 1024, 3 * 1024 * 1024);
}

// ---- One instance ----------------------------------------------------------------------------------

int qmlWarnings = 0;
// Reported in the summary only; unlike qmlWarnings, this count does not change the exit status.
int otherWarnings = 0;

// Replaces Qt's own handler for the whole instance and sorts messages into the two counters. The
// category is absent for some messages, so it is checked before use.
void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    const QByteArray category = context.category ? QByteArray(context.category) : QByteArray();
    const bool fromQml = category == "qml" || category == "js" || category.startsWith("qt.qml") ||
                         message.contains(QLatin1String(".qml:"));
    // The offscreen platform says this of every window; it is no fault of the application.
    const bool platformNoise = message.contains(QLatin1String("does not support propagateSizeHints"));
    // Debug and info are excluded by name, because QtInfoMsg has a higher number than QtFatalMsg
    // and a plain "warning or above" would let it in.
    if (type != QtDebugMsg && type != QtInfoMsg && !platformNoise) {
        // The "soak: QML warning" beginning of the line printed here is what the driver looks for
        // when it collects failures.
        if (fromQml && type >= QtWarningMsg) {
            ++qmlWarnings;
            std::fprintf(stderr, "soak: QML warning: %s\n", message.toUtf8().constData());
        } else {
            ++otherWarnings;
            // QT_MESSAGE_PATTERN (passed on by the driver) can add a backtrace to find where one came from.
            std::fprintf(stderr, "%s: %s\n", category.constData(),
                         qFormatLogMessage(type, context, message).toUtf8().constData());
        }
        std::fflush(stderr);
    }
    // Ends the process by a signal, so the driver sees a crash and not an ordinary exit status.
    if (type == QtFatalMsg)
        std::abort();
}

// Searches both the object tree and the item tree: items made by a Repeater or shown in a popup have no
// object parent in the tree above them.
template <typename Accept> QObject *findObject(QObject *root, Accept &&accept) {
    // A breadth-first search: of several matches the one nearest the root is returned. The queue
    // holds plain pointers and the search does not suspend, so nothing is deleted through the
    // event loop meanwhile.
    QList<QObject *> queue{root};
    // An item is often reachable through both trees; remembering it avoids searching its whole
    // subtree twice.
    QSet<QObject *> seen;
    while (!queue.isEmpty()) {
        // Null entries are allowed in the queue and dropped here, so callers may pass a root that
        // was not found.
        QObject *object = queue.takeFirst();
        if (!object || seen.contains(object))
            continue;
        seen.insert(object);
        if (accept(object))
            return object;
        // The object tree leads to models and popups, the item tree added below leads to
        // delegates.
        queue += object->children();
        if (auto *item = qobject_cast<QQuickItem *>(object))
            for (QQuickItem *child : item->childItems())
                queue.append(child);
        // A window is not an item itself; its content item is the way into the item tree.
        if (auto *window = qobject_cast<QQuickWindow *>(object))
            queue.append(window->contentItem());
    }
    return nullptr;
}

// Matches on the exact object name and returns null when there is none. For names that repeat,
// such as a button in every tile, the search has to start at the tile.
QObject *findNamed(QObject *root, const QString &name) {
    return findObject(root, [&](QObject *o) { return o->objectName() == name; });
}

// The search returns a QObject, so the type tested inside is cast once more for the caller; a null
// result stays null.
template <typename T> T *findType(QObject *root) {
    return qobject_cast<T *>(findObject(root, [](QObject *o) { return qobject_cast<T *>(o) != nullptr; }));
}

// Tests the condition every 50 ms and lets the event loop run in between, so the window goes on
// working. The condition is taken by value because the coroutine outlives the call expression;
// what it captures by reference must live in the caller, which awaits the result.
QCoro::Task<bool> waitUntil(std::function<bool()> condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns true without any
    // wait, and one that becomes true during the last sleep still counts.
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            co_return false;
        co_await QCoro::sleepFor(50ms);
    }
    co_return true;
}

// What an instance did and what went wrong. The map is sorted, so the summary lists the actions by
// name, and a single entry in failures is enough for exit status 1.
struct Counts {
    QMap<QString, int> actions;
    QStringList failures;
};

// One running application and the choices made in it. run() starts it, hands over to share() or
// receive() according to the role, and ends in finish(). All of it happens in one thread: the
// methods take turns with the window at each co_await, so any object held across one may be gone
// afterwards.
class Instance {
public:
    Instance(QString role, QString work, QString relayUrl, int seconds)
        : role(std::move(role)), work(std::move(work)), relayUrl(std::move(relayUrl)), seconds(seconds) {}

    QCoro::Task<void> run(QQmlApplicationEngine &engine, std::unique_ptr<AppState> &holder);

private:
    QCoro::Task<void> share();
    QCoro::Task<void> receive();
    QCoro::Task<void> editExclusions();
    QCoro::Task<void> chooseAge(bool closeByKey);
    void verifyDownloads(bool all);
    bool downloadsUnderWay() const;
    void checkIndex(bool churnToo);
    void finish();

    QVariant callQml(QObject *object, const char *function, const QVariant &argument = {}) {
        QVariant result;
        const bool ok = argument.isValid()
                            ? QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
                                                        Q_ARG(QVariant, argument))
                            : QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result));
        if (!ok)
            counts.failures.append(QStringLiteral("could not call %1").arg(QLatin1String(function)));
        return result;
    }
    void count(const QString &action) { ++counts.actions[action]; }
    // Measured from the start of run(), so the start-up is part of the time. Widening to 64 bits
    // first keeps long runs from overflowing an int of milliseconds.
    bool timeLeft() const { return clock.elapsed() < qint64(seconds) * 1000; }
    // Gives a path in this instance's home, for example <work>/share/home/Photos; it must follow
    // the layout the driver creates.
    QString homePath(const QString &rest) const {
        return work + QLatin1Char('/') + role + QStringLiteral("/home/") + rest;
    }

    QString role;
    QString work;
    QString relayUrl;
    int seconds;
    QElapsedTimer clock;
    // Seeded from the process id and the clock, so the two instances, and two runs, make different
    // choices.
    QRandomGenerator random{quint32(getpid() ^ QDateTime::currentMSecsSinceEpoch())};
    // Does not own the state, which lives in runInstance(). A QPointer turns null by itself when
    // the object is deleted.
    QPointer<AppState> state;
    // Owned by the QML engine as its root object.
    QQuickWindow *window = nullptr;
    // The navigation of the window: its currentItem is the page on top, and a depth of 1 means
    // that no further page is open.
    QQuickItem *routes = nullptr;
    Counts counts;
    // Receiving side
    QSet<QString> checked;
    // Counts every file compared, exact or not; mismatches is the part of them that differed.
    int verified = 0;
    int mismatches = 0;
    // The largest number of rows seen in one list.
    int listedMost = 0;
    // The number of files in the latest index check. The last check runs at the end with the churn
    // included, which makes it the figure for the summary.
    int indexChecked = 0;
    // The rows of all listings added up, so a file listed five times counts five times. It shows
    // that listing worked, not how many files there are.
    qint64 filesListed = 0;
};

// The order is fixed: the application state first, then the window that is given it, then the
// relay settings, then the role. The state is stored in the caller's holder, so it outlives this
// coroutine.
QCoro::Task<void> Instance::run(QQmlApplicationEngine &engine, std::unique_ptr<AppState> &holder) {
    clock.start();
    try {
        holder = co_await startApplication(SettingsService::Options{});
    } catch (const std::exception &e) {
        // Ends without finish(), which reads the state that does not exist here.
        say(QStringLiteral("soak: start-up failed: ") + QString::fromUtf8(e.what()));
        QCoreApplication::exit(1);
        co_return;
    }
    state = holder.get();
    // Has to come before load(), since initial properties are handed over while the root object is
    // created.
    engine.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue(holder.get())}});
    engine.load(QUrl(QStringLiteral("qrc:/Sendwick/ui/SendwickApp.qml")));
    const auto roots = engine.rootObjects();
    // No root object means that the QML failed to load, and a root that is not a window is refused
    // by the cast.
    window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!window) {
        say(QStringLiteral("soak: no window"));
        QCoreApplication::exit(1);
        co_return;
    }
    window->show();
    // The key presses sent later need an active window with a focused item.
    window->requestActivate();
    routes = qobject_cast<QQuickItem *>(findNamed(window, QStringLiteral("routes")));
    try {
        // Set on both sides before the role begins, so both use the relay that the driver started.
        co_await state->setRelaySettings(relayUrl, QString());
        if (role == QLatin1String("share"))
            co_await share();
        else
            co_await receive();
    } catch (const std::exception &e) {
        // An exception from either role becomes a failure and not a crash, so finish() still
        // prints what was done up to then.
        counts.failures.append(QStringLiteral("operation failed: ") + QString::fromUtf8(e.what()));
    }
    finish();
}

void Instance::finish() {
    // On Linux ru_maxrss is the highest memory use in KiB, so 524,288 is printed below as 512.0
    // MiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    QStringList actions;
    for (auto it = counts.actions.cbegin(); it != counts.actions.cend(); ++it)
        actions.append(it.key() + QLatin1Char('=') + QString::number(it.value()));
    // The driver repeats lines beginning with "soak: summary". It also takes their presence as a
    // sign that the instance reached its own end.
    say(QStringLiteral("soak: summary %1 actions %2").arg(role, actions.join(QLatin1Char(' '))));
    if (role == QLatin1String("receive"))
        say(QStringLiteral("soak: summary receive listings_files=%1 most_listed=%2 downloads_checked=%3 "
                           "mismatches=%4")
                .arg(filesListed)
                .arg(listedMost)
                .arg(verified)
                .arg(mismatches));
    if (role == QLatin1String("share"))
        say(QStringLiteral("soak: summary share files_shared_at_end=%1 age_limit=%2 folders=%3")
                .arg(indexChecked)
                .arg(state->shareMaxAgeDays())
                .arg(state->fileIndex()->folders().size()));
    say(QStringLiteral("soak: summary %1 peak_rss_mib=%2 qml_warnings=%3 other_warnings=%4 failures=%5")
            .arg(role)
            .arg(usage.ru_maxrss / 1024.0, 0, 'f', 1)
            .arg(qmlWarnings)
            .arg(otherWarnings)
            .arg(counts.failures.size()));
    // Each line begins with "soak: FAIL", which the driver copies into its own list of failures.
    for (const QString &failure : std::as_const(counts.failures))
        say(QStringLiteral("soak: FAIL %1: %2").arg(role, failure));
    // Other warnings are left out of this on purpose of the counters: any failure, mismatch or QML
    // warning gives status 1.
    QCoreApplication::exit(counts.failures.isEmpty() && mismatches == 0 && qmlWarnings == 0 ? 0 : 1);
}

// ---- Sharing side ----

QCoro::Task<void> Instance::share() {
    // Looked up by name in the loaded window, so the soak works on the same dashboard and model as
    // the screen does.
    auto *dashboard = qobject_cast<QQuickItem *>(findNamed(window, QStringLiteral("hostDashboard")));
    auto *dash = dashboard ? findType<HostDashboardModel>(dashboard) : nullptr;
    if (!dash) {
        counts.failures.append(QStringLiteral("no dashboard"));
        co_return;
    }
    // These two stay shared throughout, while the two in extra come and go. The receiving side
    // therefore has files to list at any time, subject to exclusions and age limit.
    const QStringList kept = {homePath(QStringLiteral("Photos")), homePath(QStringLiteral("Documents"))};
    const QStringList extra = {homePath(QStringLiteral("Music")), homePath(QStringLiteral("Projects"))};
    // Calls the dashboard's own QML function, so adding a folder takes the same way as it does
    // from the screen.
    for (const QString &folder : kept + extra)
        QMetaObject::invokeMethod(dashboard, "shareFolder", Q_ARG(QVariant, folder));
    // Reading thousands of files takes time, so up to two minutes are allowed for all four folders
    // to be in the index.
    if (!co_await waitUntil(
            [&] { return state->fileIndex()->folders().size() == kept.size() + extra.size(); }, 120s))
        counts.failures.append(QStringLiteral("the folders were not added"));
    dash->setHosting(true);
    // A timeout is recorded but does not end the role; the run goes on and reports whatever else
    // it finds.
    if (!co_await waitUntil([&] { return state->isHosting(); }, 60s))
        counts.failures.append(QStringLiteral("sharing did not start"));
    co_await state->setHostInternetEnabled(true);
    // Written only now, because the receiving side takes a non-empty PIN file as a sign that it
    // may pair.
    QFile pinFile(work + QStringLiteral("/pin"));
    if (pinFile.open(QIODevice::WriteOnly))
        pinFile.write(state->pin().toUtf8());
    pinFile.close();
    say(QStringLiteral("soak: share ready with %1 files").arg(state->fileIndex()->fileCount()));

    while (timeLeft()) {
        // Out of 100 turns about 35 edit exclusions, 20 open the age limit, 20 add or remove a
        // folder, 10 rescan, 3 check the index and 12 open a tile.
        const int roll = random.bounded(100);
        if (roll < 35) {
            co_await editExclusions();
        } else if (roll < 55) {
            // One time in four the dialog is dismissed with Esc instead of a choice being made.
            co_await chooseAge(random.bounded(4) == 0);
        } else if (roll < 75) {
            // What happens depends on the present state: a folder in the index is removed, one
            // that is absent is added again.
            const QString folder = extra[random.bounded(extra.size())];
            const bool listed =
                std::any_of(state->fileIndex()->folders().cbegin(), state->fileIndex()->folders().cend(),
                            [&](const MonitoredFolder &f) { return f.path == folder; });
            if (listed) {
                dash->removeFolder(folder);
                count(QStringLiteral("folder_removed"));
            } else {
                QMetaObject::invokeMethod(dashboard, "shareFolder", Q_ARG(QVariant, folder));
                count(QStringLiteral("folder_added"));
            }
        } else if (roll < 85) {
            // A full rescan on top of whatever is still being read, since nothing waits for the
            // earlier change to end.
            dash->refresh();
            count(QStringLiteral("rescan"));
        } else if (roll < 88) {
            // A quiet moment: what was started has ended, and the files the soak began with are shared
            // exactly as the folders, exclusions and age limit now say (files coming and going are left
            // out, their events may still be on the way).
            co_await QCoro::sleepFor(6s);
            // The result is not looked at: after 30 s the check is made even if changes are still
            // pending, and a difference is then recorded as a failure.
            co_await waitUntil([&] { return !state->fileIndex()->hasPendingChanges(); }, 30s);
            // False leaves the churn files out on both sides of the comparison.
            checkIndex(false);
            count(QStringLiteral("index_checked"));
        } else {
            // The tiles are opened and closed, as a person looking at them does.
            QMetaObject::invokeMethod(
                dashboard, "expandTile",
                Q_ARG(QVariant, random.bounded(state->fileIndex()->folders().size() + 1)));
            count(QStringLiteral("tile_opened"));
        }
        // Now and then the next change comes at once, while the last one is still reading the folders.
        co_await QCoro::sleepFor(std::chrono::milliseconds(
            random.bounded(4) == 0 ? random.bounded(0, 30) : random.bounded(100, 1500)));
    }
    // What was started last settles before the end; then the index must be what the disk holds.
    co_await QCoro::sleepFor(8s);
    // The driver stops its churn after the same number of seconds, so the disk is quiet by now and
    // the check below can include those files as well.
    co_await waitUntil([&] { return !state->fileIndex()->hasPendingChanges(); }, 30s);
    checkIndex(true);
}

// Files this program creates and deletes while the soak runs, as opposed to those it starts with.
bool isChurn(const QString &path) {
    // Goes by the names Churn::step gives: "churn-<n>.jpg" for a file and "tree-<n>" for a folder.
    // The slash ties the match to the beginning of a name in the path.
    return path.contains(QLatin1String("/churn-")) || path.contains(QLatin1String("/tree-"));
}

// The files the index shares are exactly those on disk in its folders, less the excluded, hidden and
// (with an age limit) older ones.
void Instance::checkIndex(bool churnToo) {
    // Builds two sets of absolute paths, one from walking the disk and one from the index, and
    // compares them in both directions. It does not suspend, so folders, exclusions and limit stay
    // the same throughout.
    FileIndex *index = state->fileIndex();
    QSet<QString> expected;
    // With a limit of 7 days the cutoff lies 604,800 seconds back, and a file changed 8 days ago
    // is left out. Without a limit it is 0, and any date since 1970 passes.
    const qint64 cutoff = state->shareMaxAgeDays() > 0
                              ? QDateTime::currentSecsSinceEpoch() - qint64(state->shareMaxAgeDays()) * 86400
                              : 0;
    for (const MonitoredFolder &folder : index->folders()) {
        // Hidden files are walked too, so that leaving them out is decided by FileIndex::leavesOut
        // and not by this iterator.
        QDirIterator it(folder.path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Exclusions are stated relative to the folder. For the folder /h/Photos, the file
            // /h/Photos/old/a.jpg gives "old/a.jpg"; the extra 1 skips the slash.
            const QString rel = path.mid(folder.path.size() + 1);
            // The tests are joined by "or": one reason is enough to leave a file out.
            if (FileIndex::leavesOut(it.fileName()) || folder.isExcluded(rel) ||
                it.fileInfo().lastModified().toSecsSinceEpoch() < cutoff || (!churnToo && isChurn(path)))
                continue;
            expected.insert(path);
        }
    }
    // A set, so the order in which the index holds its files does not matter.
    QSet<QString> shared;
    for (const SharedFile &file : index->files())
        if (churnToo || !isChurn(file.absolutePath))
            shared.insert(file.absolutePath);
    indexChecked = int(shared.size());
    // Missing files are on disk but not shared. Extra ones are shared though deleted, excluded,
    // hidden or too old, so both directions are needed.
    const QSet<QString> missing = expected - shared;
    const QSet<QString> extra = shared - expected;
    if (missing.isEmpty() && extra.isEmpty())
        return;
    // Thousands of paths may differ, so at most five missing ones are named, and extra ones until
    // there are ten examples in all.
    QStringList examples;
    for (const QString &path : missing)
        if (examples.size() < 5)
            examples.append(QStringLiteral("missing ") + path);
    for (const QString &path : extra)
        if (examples.size() < 10)
            examples.append(QStringLiteral("extra ") + path);
    counts.failures.append(
        QStringLiteral("the index differs from the disk (age limit %1 days): %2 missing, %3 "
                       "extra; %4")
            .arg(state->shareMaxAgeDays())
            .arg(missing.size())
            .arg(extra.size())
            .arg(examples.join(QStringLiteral(", "))));
}

// Opens the exclusion screen of a folder from its tile, ticks a few subfolders and saves, by keyboard or
// by click, or goes back without saving; then, often at once, opens "Only share recent files".
QCoro::Task<void> Instance::editExclusions() {
    // A copy, because the index's own list can change at the next co_await.
    const QList<MonitoredFolder> folders = state->fileIndex()->folders();
    if (folders.isEmpty())
        co_return;
    // The label is kept rather than the tile, since tiles are made anew when folders change while
    // the label still identifies the folder.
    const QString label = folders[random.bounded(folders.size())].label;
    // The named row lies inside the tile. The search climbs from it until an item has the
    // excludeRequested signal, which marks the tile itself.
    const auto findTile = [&]() -> QQuickItem * {
        auto *item = qobject_cast<QQuickItem *>(findNamed(window, QStringLiteral("folderRow_") + label));
        for (; item; item = item->parentItem())
            if (item->metaObject()->indexOfSignal("excludeRequested()") >= 0)
                return item;
        return nullptr;
    };
    // Asks the index each time it is called, so the wait below notices when the folder is removed.
    const auto listed = [&] {
        const QList<MonitoredFolder> now = state->fileIndex()->folders();
        return std::any_of(now.cbegin(), now.cend(),
                           [&](const MonitoredFolder &f) { return f.label == label; });
    };
    // A folder just added gets its tile once it has been read; one removed meanwhile has none.
    if (!co_await waitUntil([&] { return findTile() || !listed(); }, 120s)) {
        // Reached only if the folder is still shared after two minutes and yet has no tile.
        counts.failures.append(QStringLiteral("no tile for ") + label);
        co_return;
    }
    QQuickItem *tile = findTile();
    // The wait also ends when the folder has gone; there is nothing to edit then, and it is no
    // failure.
    if (!tile)
        co_return;
    // As a click on the folder's row does.
    tile->setProperty("expanded", true);
    // Time for the expanded part of the tile, where the button is, to be created.
    co_await QCoro::sleepFor(50ms);
    // Looked up again, because the tile could have been replaced during the wait and the old
    // pointer would then be stale.
    if (!(tile = findTile()))
        co_return;
    auto *button = findNamed(tile, QStringLiteral("excludeButton"));
    if (!button) {
        // The tiles were made anew meanwhile (a folder added or removed), closed again.
        count(QStringLiteral("tile_made_anew"));
        co_return;
    }
    // Invoking a signal emits it, so the handlers run as after a click, wherever the button lies
    // in the scrolled page.
    QMetaObject::invokeMethod(button, "clicked");
    ExclusionsModel *model = nullptr;
    if (!co_await waitUntil(
            [&] {
                // Evaluated at each try, because the exclusion screen is pushed later. A model
                // still loading has no rows to tick yet.
                auto *top = routes->property("currentItem").value<QQuickItem *>();
                model = top ? findType<ExclusionsModel>(top) : nullptr;
                return model && !model->loading();
            },
            30s)) {
        counts.failures.append(QStringLiteral("the exclusion screen did not load"));
        co_return;
    }
    // The screen, and the model with it, can be closed while this coroutine sleeps; the pointer
    // then reads null.
    QPointer<ExclusionsModel> exclusions(model);
    auto *screen = routes->property("currentItem").value<QQuickItem *>();
    const int rows = exclusions->rowCount();
    // One to three ticks, or none in a folder without subfolders. The same row can be drawn twice,
    // and its second tick takes back the first.
    for (int i = 0, n = rows ? random.bounded(1, 4) : 0; i < n; ++i)
        exclusions->toggle(
            exclusions->data(exclusions->index(random.bounded(rows)), ExclusionsModel::PathRole).toString());
    co_await QCoro::sleepFor(std::chrono::milliseconds(random.bounded(0, 300)));
    if (!exclusions)
        co_return;
    // 0 to 2 save with Space, 3 and 4 with Return, 5 to 7 through the model, and 8 and 9 go back
    // without saving.
    const int how = random.bounded(10);
    if (how < 5) {
        auto *save = qobject_cast<QQuickItem *>(findNamed(screen, QStringLiteral("saveExclusions")));
        if (save) {
            // The key goes to whatever has the focus, so the button gets it first, with the reason
            // a Tab press would give.
            save->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(window, how < 3 ? Qt::Key_Space : Qt::Key_Return);
            count(QStringLiteral("exclusions_saved_by_key"));
        }
    } else if (how < 8) {
        // Calls the model's save() directly, without a mouse event.
        exclusions->save();
        count(QStringLiteral("exclusions_saved_by_click"));
    } else {
        QMetaObject::invokeMethod(screen, "close");
        count(QStringLiteral("exclusions_discarded"));
    }
    // The screen closes itself once the exclusions are stored.
    if (!co_await waitUntil([&] { return routes->property("depth").toInt() == 1; }, 60s)) {
        // A key the button did not take leaves the screen open: closed by its back button instead.
        if (QPointer<QQuickItem>(screen))
            QMetaObject::invokeMethod(screen, "close");
    }
    // Two times in three the age dialog follows at once, while the saved exclusions may still be
    // being applied; one in three of those is closed by key.
    if (random.bounded(3) != 0)
        co_await chooseAge(random.bounded(3) == 0);
}

// Opens the age dialog through the dashboard's menu handler, then either dismisses it or picks a
// random entry. The caller decides which, so the share of dismissals can differ from place to
// place.
QCoro::Task<void> Instance::chooseAge(bool closeByKey) {
    auto *dashboard = findNamed(window, QStringLiteral("hostDashboard"));
    QMetaObject::invokeMethod(dashboard, "menuChosen", Q_ARG(QVariant, int(HostMenu::MaxAge)));
    count(QStringLiteral("age_dialog_opened"));
    // Up to 399 ms, so the next step comes at times while the dialog is still opening and at times
    // when it is fully open.
    co_await QCoro::sleepFor(std::chrono::milliseconds(random.bounded(0, 400)));
    auto *dialog = findNamed(dashboard, QStringLiteral("ageLimitDialog"));
    if (closeByKey) {
        // The key can arrive before the dialog has the focus and then has no effect; the code
        // after the pause closes the dialog in that case.
        QTest::keyClick(window, Qt::Key_Escape);
        co_await QCoro::sleepFor(100ms);
        if (dialog && dialog->property("visible").toBool())
            QMetaObject::invokeMethod(dialog, "close");
        count(QStringLiteral("age_dialog_closed"));
        co_return;
    }
    // The limits come from the model's own table, so a changed table needs no change here.
    const auto &table = HostDashboardModel::ageTable();
    const int days = table[random.bounded(table.size())].days;
    // The choices are named after their days, so a limit of 30 days would be "age_30". The window
    // is searched first, then the dialog itself, since a popup's contents may not hang below the
    // window.
    QObject *choice = findNamed(window, QStringLiteral("age_%1").arg(days));
    if (!choice && dialog)
        choice = findNamed(dialog, QStringLiteral("age_%1").arg(days));
    if (!choice) {
        counts.failures.append(QStringLiteral("no choice age_%1 in the dialog").arg(days));
        co_return;
    }
    // Chosen by its signal, as with the exclusion button, so no mouse position is needed.
    QMetaObject::invokeMethod(choice, "clicked");
    count(QStringLiteral("age_limit_chosen"));
}

// ---- Receiving side ----

QCoro::Task<void> Instance::receive() {
    // Recognised by having both properties, since it is not looked up by an object name.
    auto *home = findObject(window, [](QObject *o) {
        return o->property("discover").isValid() && o->property("currentIndex").isValid();
    });
    auto *discover = qobject_cast<QQuickItem *>(findNamed(window, QStringLiteral("receivePage")));
    auto *sections = discover ? findType<PeerSections>(discover) : nullptr;
    // Without these two nothing on this side can work, so the role ends here, and run() still
    // prints the summary.
    if (!home || !sections) {
        counts.failures.append(QStringLiteral("no receive tab"));
        co_return;
    }
    // Page 1 is the Receive tab; it is brought to the front before devices are looked for.
    home->setProperty("currentIndex", 1);
    QString pin;
    QVariantMap peer;
    // Each try reads the PIN file until it holds something and walks the device list again. The
    // limit is half the run but at least 120 s: 900 s for the default 1800, and 120 s for a run of
    // 60.
    const bool found = co_await waitUntil(
        [&] {
            QFile file(work + QStringLiteral("/pin"));
            // A file that exists but is still empty leaves pin empty, so it is simply read again
            // at the next try.
            if (pin.isEmpty() && file.open(QIODevice::ReadOnly))
                pin = QString::fromUtf8(file.readAll()).trimmed();
            for (int i = 0; i < sections->rowCount(); ++i) {
                const QModelIndex index = sections->index(i);
                // Only a device found on the local network counts, so one reachable through the
                // relay alone does not end the wait.
                if (sections->data(index, PeerSections::ReachRole).toInt() == PeerReach::Lan)
                    peer = sections->data(index, PeerSections::PeerRole).toMap();
            }
            return !pin.isEmpty() && !peer.isEmpty();
        },
        std::chrono::seconds(std::max(120, seconds / 2)));
    if (!found) {
        counts.failures.append(QStringLiteral("the sharing side was not found (pin %1)")
                                   .arg(pin.isEmpty() ? "missing" : "read"));
        co_return;
    }
    // Two steps, as a person would do it: first the dialog for this device, then the PIN.
    QMetaObject::invokeMethod(discover, "askPin", Q_ARG(QVariant, peer));
    co_await QCoro::sleepFor(300ms);
    QMetaObject::invokeMethod(discover, "tryPin", Q_ARG(QVariant, pin));
    BrowseModel *browse = nullptr;
    // Besides answering, this sets browse to the model of the page on top, or to null when another
    // page is there. It has to be called again before browse is used after any wait.
    const auto browseShown = [&] {
        auto *top = routes->property("currentItem").value<QQuickItem *>();
        browse =
            top && top->objectName() == QLatin1String("browseScreen") ? findType<BrowseModel>(top) : nullptr;
        return browse != nullptr;
    };
    if (!co_await waitUntil(browseShown, 60s)) {
        counts.failures.append(QStringLiteral("pairing did not open the file list"));
        co_return;
    }
    count(QStringLiteral("paired"));
    // Converted once; the automatic download is switched for this host throughout the run.
    const Peer host = ReceiveValues::toPeer(peer);
    bool autoOn = false;
    while (timeLeft()) {
        // The "back" action below leaves the list, and the next turn comes here and opens it again
        // without a new PIN.
        if (!browseShown()) {
            QMetaObject::invokeMethod(discover, "openBrowse", Q_ARG(QVariant, peer));
            if (!co_await waitUntil(browseShown, 10s)) {
                counts.failures.append(QStringLiteral("the file list did not open again"));
                co_return;
            }
        }
        // The page can close during the waits below, so the model is held by a pointer that turns
        // null with it.
        QPointer<BrowseModel> model(browse);
        const int rows = model->rowCount();
        if (model->body() == BrowseBody::List) {
            listedMost = std::max(listedMost, rows);
        }
        const int roll = random.bounded(100);
        // Of 100 turns about 20 reload, 25 fetch one file, 10 a batch, 7 switch the automatic
        // download, 10 search and sort, 8 leave the list and 20 check files. With an empty list
        // the download turns fall through to the automatic download.
        if (roll < 20) {
            model->reload();
            count(QStringLiteral("listed"));
            // Also ends when the model is gone; both lines after it test for that before reading.
            co_await waitUntil([&] { return !model || model->body() != BrowseBody::Loading; }, 40s);
            if (model && model->body() == BrowseBody::List)
                filesListed += model->rowCount();
        } else if (roll < 45 && rows > 0) {
            // Any row will do, including a file that is already here or under way, so repeated
            // requests are part of the soak.
            model->downloadFile(model->fileIdAt(random.bounded(rows)));
            count(QStringLiteral("downloaded_single"));
        } else if (roll < 55 && rows > 0) {
            model->startSelecting();
            // Between 2 and 19 ticks. A row drawn twice is unticked again, so the batch can be
            // smaller than the number of ticks.
            for (int i = 0, n = random.bounded(2, 20); i < n; ++i)
                model->toggle(model->fileIdAt(random.bounded(rows)));
            model->downloadSelection();
            count(QStringLiteral("downloaded_batch"));
        } else if (roll < 62) {
            // When it is off it is switched on. When it is on, it stays on three times in four
            // with a new start date and goes off the fourth time.
            autoOn = !autoOn || random.bounded(4) != 0;
            co_await state->setAutoDownload(host, autoOn,
                                            QDateTime::currentDateTime().addDays(-random.bounded(1, 20)));
            count(autoOn ? QStringLiteral("auto_on") : QStringLiteral("auto_off"));
        } else if (roll < 72) {
            static const QStringList needles = {QStringLiteral("a"), QStringLiteral("photo"),
                                                QStringLiteral("1"), QStringLiteral("churn"), QString()};
            // One of the five choices is empty and clears the search, so the list is not narrowed
            // for good.
            model->setSearchText(needles[random.bounded(needles.size())]);
            model->setSortIndex(random.bounded(model->sortOptions().size()));
            count(QStringLiteral("searched_sorted"));
        } else if (roll < 80) {
            auto *top = routes->property("currentItem").value<QQuickItem *>();
            QMetaObject::invokeMethod(top, "back");
            count(QStringLiteral("list_left"));
        } else {
            verifyDownloads(false);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(random.bounded(100, 1200)));
    }
    // Switched off first, so that no new pass begins while the last downloads are awaited and
    // checked.
    co_await state->setAutoDownload(host, false, QDateTime::currentDateTime());
    // Downloads under way end before everything is checked: a batch may still be going, and a download
    // writes its bytes into "<name>.part" until it is whole. A file that stays empty for a minute is a
    // fault, and is reported below.
    for (int waited = 0; waited < 60 && downloadsUnderWay(); ++waited)
        co_await QCoro::sleepFor(1s);
    // Checks every file not yet compared, including recent and empty ones; an empty one has no
    // first line and counts as a mismatch.
    verifyDownloads(true);
    // A run in which nothing happened would have no mismatches either, so this and the next check
    // keep it from passing.
    if (verified == 0)
        counts.failures.append(QStringLiteral("nothing was downloaded"));
    if (filesListed == 0)
        counts.failures.append(QStringLiteral("nothing was listed"));
}

// Whether a download still holds its name empty or writes its hidden part.
bool Instance::downloadsUnderWay() const {
    // Hidden files are included because the unfinished parts are hidden. A missing folder yields
    // no files and so counts as nothing under way.
    QDirIterator it(homePath(QStringLiteral("Downloads")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.size() == 0 || info.fileName().endsWith(QLatin1String(".part")))
            return true;
    }
    return false;
}

// Checks the downloads not checked yet; while the soak runs only those untouched for a while, since a
// download under way writes into its file.
void Instance::verifyDownloads(bool all) {
    QDirIterator it(homePath(QStringLiteral("Downloads")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    // Files changed within the last 20 seconds are left for a later pass, unless this is the final
    // one.
    const QDateTime settled = QDateTime::currentDateTime().addSecs(-20);
    while (it.hasNext()) {
        const QString path = it.next();
        // A path is compared once. That keeps repeated passes short, but a later change to the
        // same file is not looked at.
        if (checked.contains(path))
            continue;
        const QFileInfo info(path);
        // A part is a download not finished (it may wait for its host); it is no saved file.
        if (info.fileName().endsWith(QLatin1String(".part")))
            continue;
        // An empty file may be the name a download holds while its bytes arrive; it is judged at the end.
        if (!all && (info.lastModified() > settled || info.size() == 0))
            continue;
        QFile file(path);
        // A file that cannot be opened is not marked as checked, so the next pass tries it again.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString problem = checkContent(file.readAll());
        checked.insert(path);
        // Counted before the result is looked at, so verified includes the mismatches.
        ++verified;
        if (!problem.isEmpty()) {
            ++mismatches;
            // The driver searches for lines beginning with "soak: MISMATCH", so this wording
            // belongs to both sides.
            say(QStringLiteral("soak: MISMATCH %1: %2").arg(path, problem));
        }
    }
    count(QStringLiteral("checked"));
}

int runInstance(int argc, char **argv) {
    // Installed before the application object exists, so messages from its construction are
    // counted too.
    qInstallMessageHandler(onMessage);
    QGuiApplication::setApplicationName(QStringLiteral("Sendwick"));
    QGuiApplication::setOrganizationName(QStringLiteral("Sendwick"));
    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    orvaneLoadFonts();
    const QStringList args = app.arguments();
    // The order is that of startApp(): role, work folder, relay address, seconds. main() has made
    // sure that all of them are there.
    Instance instance(args[2], args[3], args[4], args[5].toInt());
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // Otherwise the engine would also print each warning through the message handler, and it would
    // be counted twice, here and in onMessage.
    engine.setOutputWarningsToStandardError(false);
    QObject::connect(&engine, &QQmlApplicationEngine::warnings, [](const QList<QQmlError> &warnings) {
        for (const auto &w : warnings) {
            ++qmlWarnings;
            std::fprintf(stderr, "soak: QML warning: %s\n", w.toString().toUtf8().constData());
        }
    });
    std::unique_ptr<AppState> state;
    // Started from the event loop, since QCoreApplication::exit() has no effect before exec()
    // runs. The task runs on after its return value is dropped, and the objects captured by
    // reference live until exec() returns.
    QTimer::singleShot(0, [&] { instance.run(engine, state); });
    const int code = app.exec();
    engine.clearComponentCache();
    return code;
}

} // namespace

// ---- The driver ------------------------------------------------------------------------------------

namespace {

// All that belongs to one side of the test. Members are destroyed in reverse order, so the
// application and avahi go before the namespace they were started in.
struct Side {
    QString name; // share or receive
    QString address;
    std::unique_ptr<netns::Namespace> ns;
    QString dir;
    std::unique_ptr<netns::Daemon> bus;
    std::unique_ptr<netns::Daemon> avahi;
    std::unique_ptr<netns::Daemon> app;
    bool stopped = false; // by this program, which has said why
};

// For set-up only, where going on makes no sense. Once the instances run, problems are added to a
// list instead, so that the logs are still collected and both sides reported.
[[noreturn]] void fail(const QString &why) {
    say(QStringLiteral("desktop soak: FAIL: ") + why);
    std::exit(1);
}

// Used for the daemons' configuration, without which they cannot start, so a file that cannot be
// opened ends the run.
void writeText(const QString &path, const QString &text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write ") + path);
    file.write(text.toUtf8());
}

// The order matters: folders and configuration first, then the bus, then avahi, which registers on
// that bus. Each daemon is awaited before the next step depends on it.
void startDaemons(Side &side) {
    const QString dir = side.dir;
    QDir().mkpath(dir + QStringLiteral("/home/.config"));
    QDir().mkpath(dir + QStringLiteral("/run"));
    // A runtime folder has to belong to its user alone; Qt warns about one with wider permissions,
    // and that would add to the warnings counted.
    QFile::setPermissions(dir + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The bus listens on a socket inside this side's folder, so the two sides and the machine's
    // own bus stay apart.
    writeText(
        dir + QStringLiteral("/bus.conf"),
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_type="method_call"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
)")
            .arg(dir));
    // Limited to the veth end, which carries the same name as the namespace, and given a host name
    // of its own so that the two sides do not clash.
    writeText(dir + QStringLiteral("/avahi.conf"),
              QStringLiteral("[server]\nhost-name=soak-%1\nuse-ipv4=yes\n"
                             "use-ipv6=no\nallow-interfaces=%2\n"
                             "enable-dbus=yes\n[publish]\n"
                             "publish-hinfo=no\npublish-workstation=no\n")
                  .arg(side.name, side.ns->name()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    side.bus = std::make_unique<netns::Daemon>();
    // --nofork keeps the daemon as the process started here. --print-address makes it write its
    // address, and that output is the sign awaited below that it is listening.
    side.bus->start(netns::findProgram(QStringLiteral("dbus-daemon")),
                    {QStringLiteral("--config-file=") + dir + QStringLiteral("/bus.conf"),
                     QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                     QStringLiteral("--print-address")},
                    env);
    if (!side.bus->waitForOutput("unix:"))
        fail(QStringLiteral("the %1 bus did not start: ").arg(side.name) +
             QString::fromUtf8(side.bus->output));
    // Added after the bus was started, so it applies to avahi, which must find this bus and not
    // the machine's.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dir + QStringLiteral("/bus"));
    // A private /run in its own mount namespace: the daemon's pid file and socket, and none of the
    // machine's static service files.
    side.avahi = std::make_unique<netns::Daemon>();
    // The shell mounts first and then replaces itself with avahi through exec, so the process held
    // here is the daemon itself and stopping it leaves no child behind.
    side.avahi->start(
        QStringLiteral("ip"),
        side.ns->execArguments(
            {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
             QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral(
                 "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                 "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
                 "exec avahi-daemon -f '%1/avahi.conf' --no-drop-root --no-chroot --no-rlimits "
                 "--no-proc-title")
                 .arg(dir)}),
        env);
    if (!side.avahi->waitForOutput("Server startup complete"))
        fail(QStringLiteral("the %1 avahi-daemon did not start: ").arg(side.name) +
             QString::fromUtf8(side.avahi->output));
}

void startApp(Side &side, const QString &work, const QString &relayUrl, int seconds) {
    const QString home = side.dir + QStringLiteral("/home");
    // Starts out empty rather than as a copy, so nothing of the caller's desktop, locale or
    // settings reaches the instance except what is named below.
    QProcessEnvironment env;
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), outer.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    // All the folders the application may use lie below this side's home, so the two instances
    // share no settings, data or cache.
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), side.dir + QStringLiteral("/run"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // There is no session bus for the instance, and the value keeps the D-Bus library from
    // starting one by itself.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + side.dir + QStringLiteral("/bus"));
    // A sanitizer report ends the instance at once, so that it cannot be missed.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               outer.value(QStringLiteral("ASAN_OPTIONS"),
                           QStringLiteral("detect_leaks=0:abort_on_error=1:halt_on_error=1")));
    // As above, options the caller has set win over this default.
    env.insert(
        QStringLiteral("UBSAN_OPTIONS"),
        outer.value(QStringLiteral("UBSAN_OPTIONS"), QStringLiteral("print_stacktrace=1:halt_on_error=1")));
    // Passed on only when set, so the instance does not see them as present but empty.
    for (const char *name : {"MALLOC_PERTURB_", "GLIBC_TUNABLES", "LD_PRELOAD", "QT_MESSAGE_PATTERN"})
        if (outer.contains(QLatin1String(name)))
            env.insert(QLatin1String(name), outer.value(QLatin1String(name)));
    side.app = std::make_unique<netns::Daemon>();
    // Runs this same program inside the namespace. "instance" is its first argument and the rest
    // follow in the order runInstance() reads them.
    side.app->start(
        QStringLiteral("ip"),
        side.ns->execArguments({QCoreApplication::applicationFilePath(), QStringLiteral("instance"),
                                side.name, work, relayUrl, QString::number(seconds)}),
        env);
}

// What a log shows of a sanitizer or the C library finding a fault.
QStringList faultLines(const QByteArray &log) {
    // Plain pieces of text, searched anywhere in a line, since such reports begin with a process
    // id or a file name.
    static const char *const marks[] = {"AddressSanitizer", "UndefinedBehaviorSanitizer",
                                        "runtime error:",   "LeakSanitizer",
                                        "malloc():",        "free():",
                                        "double free",      "Segmentation fault"};
    QStringList lines;
    for (const QByteArray &line : log.split('\n'))
        for (const char *mark : marks)
            if (line.contains(mark)) {
                lines.append(QString::fromUtf8(line));
                // One mark is enough; a line that contains two of them is reported once.
                break;
            }
    return lines;
}

// The folders the sharing side starts with, and two it adds and removes along the way: 4,536 files of
// ages up to two years in nested subfolders.
QStringList makeShare(const QString &home, QRandomGenerator &random) {
    // The order counts: the first two folders are the ones share() keeps, the other two those it
    // adds and removes.
    const QStringList folders = {QStringLiteral("Photos"), QStringLiteral("Documents"),
                                 QStringLiteral("Music"), QStringLiteral("Projects")};
    const QStringList subs = {QStringLiteral("2024"),        QStringLiteral("2025/spring"),
                              QStringLiteral("2025/autumn"), QStringLiteral("work/drafts"),
                              QStringLiteral("work/final"),  QStringLiteral("old"),
                              QStringLiteral("misc/a/b")};
    QStringList churnDirs;
    int made = 0;
    for (int f = 0; f < folders.size(); ++f) {
        // Twice 1500 and twice 768 give the 4,536 files.
        const int files = f < 2 ? 1500 : 768;
        for (int i = 0; i < files; ++i) {
            // Every ninth file lies directly in the folder, the others in a subfolder by number.
            // File 10 of Photos goes to subfolder 3 and, as 10 % 3 is 1, becomes
            // Photos/work/drafts/photos-10.jpg.
            const QString sub = i % 9 == 0 ? QString() : subs[i % subs.size()] + QLatin1Char('/');
            const QString path = QStringLiteral("%1/%2/%3%4-%5.%6")
                                     .arg(home, folders[f], sub, folders[f].toLower())
                                     .arg(i)
                                     .arg(i % 3 ? QStringLiteral("jpg") : QStringLiteral("txt"));
            // Ages run from 0 to 729 days, so every age limit within that range divides the files
            // differently.
            if (!writeSoakFile(path, random.generate64(), pickSize(random), random.bounded(0, 730)))
                fail(QStringLiteral("cannot write ") + path);
            ++made;
        }
        // The result is every folder in which churn may happen: seven subfolders and the folder
        // itself, for four folders, 32 in all.
        for (const QString &sub : subs)
            churnDirs.append(QStringLiteral("%1/%2/%3").arg(home, folders[f], sub));
        churnDirs.append(home + QLatin1Char('/') + folders[f]);
    }
    say(QStringLiteral("desktop soak: %1 files in %2 folders").arg(made).arg(folders.size()));
    return churnDirs;
}

// Keeps track of what this program itself added, so that it deletes nothing else. The files from
// makeShare() stay in place, which is what lets checkIndex(false) rely on them.
struct Churn {
    QStringList dirs;
    QStringList created;
    QStringList trees;
    int files = 0;
    int removed = 0;
    int treesMade = 0;
    int treesRemoved = 0;

    void step(QRandomGenerator &random) {
        // Half the steps add a file, 45 in 100 delete one, 3 add a tree and 2 remove one.
        const int roll = random.bounded(100);
        // Until 50 files exist every step adds one, so a deletion always has something to choose
        // from and the list does not run dry.
        if (roll < 50 || created.size() < 50) {
            const QString path =
                QStringLiteral("%1/churn-%2.jpg").arg(dirs[random.bounded(dirs.size())]).arg(files);
            // The number in the name moves on only after a successful write, so a failed one is
            // tried again under the same number, perhaps in another folder.
            if (writeSoakFile(path, random.generate64(), pickSize(random), 0)) {
                created.append(path);
                ++files;
            }
        } else if (roll < 95) {
            // Taken out of the list as it is deleted, so it is not chosen a second time.
            QFile::remove(created.takeAt(random.bounded(created.size())));
            ++removed;
        } else if (roll < 98 || trees.isEmpty()) {
            // Also the choice when a tree should be removed but there is none. The number rises at
            // once, so no two trees share a name.
            const QString tree =
                QStringLiteral("%1/tree-%2").arg(dirs[random.bounded(dirs.size())]).arg(treesMade++);
            // Thirty files over sub0, sub1 and sub2, ten in each, so a whole nested folder appears
            // in a short burst.
            for (int i = 0; i < 30; ++i)
                writeSoakFile(QStringLiteral("%1/sub%2/file-%3.txt").arg(tree).arg(i % 3).arg(i),
                              random.generate64(), random.bounded(100, 4000), 0);
            trees.append(tree);
        } else {
            // The opposite burst: a folder disappears with all its files, as when a person deletes
            // it.
            QDir(trees.takeAt(random.bounded(trees.size()))).removeRecursively();
            ++treesRemoved;
        }
    }
};

int runDriver(int seconds, const QString &logDir) {
    // The requirements are checked before anything is created, so a missing one ends the run with
    // nothing to clear away.
    if (getuid() != 0)
        fail(QStringLiteral("needs root for network namespaces"));
    for (const char *program : {"ip", "unshare", "dbus-daemon", "avahi-daemon"})
        if (netns::findProgram(QString::fromLatin1(program)).isEmpty())
            fail(QStringLiteral("%1 is missing; scripts/setup installs it").arg(QLatin1String(program)));
    // Comes before new namespaces are made, so that remains of an interrupted run do not take
    // their names.
    netns::removeStale();
    // Removed with everything in it when this function returns, which is why logs to be kept go to
    // logDir.
    QTemporaryDir workDir(QDir::tempPath() + QStringLiteral("/sendwick-desktop-soak.XXXXXX"));
    const QString work = workDir.path();
    QRandomGenerator random{quint32(getpid())};
    say(QStringLiteral("desktop soak: %1 s, work folder %2").arg(seconds).arg(work));

    Side share{QStringLiteral("share"),
               QStringLiteral("10.79.0.1"),
               {},
               work + QStringLiteral("/share"),
               {},
               {},
               {},
               false};
    Side receive{QStringLiteral("receive"),
                 QStringLiteral("10.79.0.2"),
                 {},
                 work + QStringLiteral("/receive"),
                 {},
                 {},
                 {},
                 false};
    share.ns = std::make_unique<netns::Namespace>(QStringLiteral("ds"));
    receive.ns = std::make_unique<netns::Namespace>(QStringLiteral("dr"));
    // Both are checked together; the message joins the two errors, and the one that succeeded adds
    // nothing useful to it.
    if (!share.ns->isValid() || !receive.ns->isValid())
        fail(QStringLiteral("no network namespace: ") + share.ns->error() + receive.ns->error());
    // Each end of the pair is created directly in its own namespace and named after it, which is
    // why the address, the link and avahi's configuration all use ns->name().
    const netns::CommandResult link =
        netns::run(QStringLiteral("ip"),
                   {QStringLiteral("link"), QStringLiteral("add"), share.ns->name(), QStringLiteral("netns"),
                    share.ns->name(), QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                    QStringLiteral("name"), receive.ns->name(), QStringLiteral("netns"), receive.ns->name()});
    if (!link.ok())
        fail(QStringLiteral("no veth pair: ") + QString::fromUtf8(link.output));
    // The address and the link must be up before avahi starts on that interface. With /24 both
    // addresses lie in one network, so no route is needed.
    for (Side *side : {&share, &receive}) {
        side->ns->ip({QStringLiteral("addr"), QStringLiteral("add"), side->address + QStringLiteral("/24"),
                      QStringLiteral("dev"), side->ns->name()});
        side->ns->ip({QStringLiteral("link"), QStringLiteral("set"), side->ns->name(), QStringLiteral("up")});
        startDaemons(*side);
    }
    // Made before the instance starts, so the folder is there when the application first looks for
    // it.
    QDir().mkpath(receive.dir + QStringLiteral("/home/Downloads"));
    Churn churn;
    // All files exist before the sharing side starts, so its first reading covers the full number.
    churn.dirs = makeShare(share.dir + QStringLiteral("/home"), random);

    // The relay, in the sharing side's namespace on its link address, so that both sides reach it.
    netns::Daemon relay;
    // Port 0 lets the system choose a free one; the number is read from the relay's output below.
    relay.start(QStringLiteral("ip"),
                share.ns->execArguments({QStringLiteral(SENDWICK_RELAY_BINARY), QStringLiteral("--address"),
                                         share.address, QStringLiteral("--port"), QStringLiteral("0"),
                                         QStringLiteral("--data"), work + QStringLiteral("/relay.sqlite")}),
                QProcessEnvironment::systemEnvironment());
    if (!relay.waitForOutput("listening on"))
        fail(QStringLiteral("the relay did not start: ") + QString::fromUtf8(relay.output));
    // From the words "listening on" to the end of that line, the text after the last colon is the
    // port: an address ending in ":43210" gives "43210".
    const qsizetype at = relay.output.indexOf("listening on");
    const QByteArray listening = relay.output.mid(at, relay.output.indexOf('\n', at) - at);
    const QString port = QString::fromUtf8(listening.mid(listening.lastIndexOf(':') + 1)).trimmed();
    const QString relayUrl = QStringLiteral("http://%1:%2").arg(share.address, port);
    say(QStringLiteral("desktop soak: relay at ") + relayUrl);

    // Started after the relay, whose address both need. The receiving side may come up first, as
    // it waits for the PIN file.
    startApp(share, work, relayUrl, seconds);
    startApp(receive, work, relayUrl, seconds);

    QElapsedTimer clock;
    clock.start();
    QStringList failures;
    // 300 s on top of the run for start-up and the final waits; for 1800 s the limit is 2,100,000
    // ms.
    const qint64 limitMs = (qint64(seconds) + 300) * 1000;
    qint64 nextReport = 60000;
    while (share.app->isRunning() || receive.app->isRunning()) {
        for (Side *side : {&share, &receive}) {
            // The driver runs no event loop of its own here, so the pipes are read by hand. Left
            // unread, a full pipe would block the instance that writes to it.
            side->app->process.waitForReadyRead(0);
            side->app->output += side->app->process.readAll();
        }
        relay.output += relay.process.readAll();
        // The churn ends with the set time, which leaves the disk unchanged for the final index
        // check of the sharing side.
        if (clock.elapsed() < qint64(seconds) * 1000)
            churn.step(random);
        QCoreApplication::processEvents();
        // One churn step in 50 to 399 ms, which is also how often the state of the processes is
        // looked at.
        QThread::msleep(random.bounded(50, 400));
        if (clock.elapsed() > nextReport) {
            say(QStringLiteral("desktop soak: %1 s, %2 files created, %3 deleted")
                    .arg(clock.elapsed() / 1000)
                    .arg(churn.files)
                    .arg(churn.removed));
            nextReport += 60000;
        }
        // The empty list is part of the condition so that the message is not added again at every
        // turn.
        if (!relay.isRunning() && failures.isEmpty())
            failures.append(QStringLiteral("the relay died"));
        // One side ended early: the other has nobody to talk to.
        for (Side *side : {&share, &receive})
            if (!side->app->isRunning() && clock.elapsed() < qint64(seconds) * 1000 &&
                !side->app->output.contains("soak: summary"))
                for (Side *other : {&share, &receive})
                    if (other->app->isRunning()) {
                        // Early means before the time is up and without a summary line, that is,
                        // by a crash or a failed start and not through finish().
                        failures.append(QStringLiteral("the %1 instance ended early").arg(side->name));
                        // Set before stopping, so that the exit status caused by this stop is not
                        // reported as a failure of the other side.
                        other->stopped = true;
                        other->app->stop();
                    }
        // The way out when an instance hangs: both are stopped, and the entry in failures makes
        // the run fail even though their exit status is then ignored.
        if (clock.elapsed() > limitMs) {
            failures.append(QStringLiteral("the instances did not end"));
            share.stopped = receive.stopped = true;
            share.app->stop();
            receive.app->stop();
        }
    }
    relay.stop();
    for (Side *side : {&share, &receive}) {
        // What was written just before the process ended is still waiting to be read, and that
        // includes the summary.
        side->app->output += side->app->process.readAll();
        if (!logDir.isEmpty()) {
            QDir().mkpath(logDir);
            // Written for good runs too, so the output can be read whatever the result.
            QFile log(logDir + QLatin1Char('/') + side->name + QStringLiteral(".log"));
            if (log.open(QIODevice::WriteOnly))
                log.write(side->app->output);
        }
        const QByteArray &out = side->app->output;
        // Only the figures are repeated here; the full output is in the log folder, if one was
        // given.
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("soak: summary") || line.startsWith("soak: share ready"))
                say(QString::fromUtf8(line));
        const QProcess &p = side->app->process;
        // An instance stopped by the driver is left out, as its reason is already in the list. For
        // the others, a crash and a status other than 0 both count.
        if (!side->stopped && (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0))
            failures.append(QStringLiteral("the %1 instance ended with %2 %3")
                                .arg(side->name, p.exitStatus() == QProcess::NormalExit
                                                     ? QStringLiteral("status")
                                                     : QStringLiteral("a crash"))
                                .arg(p.exitCode()));
        // Searched even when the exit status was 0, so a report that did not end the process is
        // still found.
        for (const QString &line : faultLines(out))
            failures.append(side->name + QStringLiteral(": ") + line);
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("soak: FAIL") || line.startsWith("soak: QML warning") ||
                line.startsWith("soak: MISMATCH"))
                failures.append(QString::fromUtf8(line));
    }
    if (!logDir.isEmpty()) {
        QFile log(logDir + QStringLiteral("/relay.log"));
        if (log.open(QIODevice::WriteOnly))
            log.write(relay.output);
    }
    // The relay's output is searched for the same marks, though no exit status of it is looked at.
    for (const QString &line : faultLines(relay.output))
        failures.append(QStringLiteral("relay: ") + line);
    say(QStringLiteral("desktop soak: churn created %1 files, deleted %2, made %3 folders, removed %4")
            .arg(churn.files)
            .arg(churn.removed)
            .arg(churn.treesMade)
            .arg(churn.treesRemoved));
    // One entry is enough to fail the run. The ends of both outputs come first and the reasons
    // last, where they are seen at once.
    if (!failures.isEmpty()) {
        for (Side *side : {&share, &receive}) {
            const QList<QByteArray> lines = side->app->output.split('\n');
            say(QStringLiteral("--- last lines of the %1 instance").arg(side->name));
            // The last 60 lines: of 200 lines it starts at 140, and with fewer than 60 the lower
            // bound of 0 applies.
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - 60); i < lines.size(); ++i)
                say(QString::fromUtf8(lines[i]));
        }
        for (const QString &failure : std::as_const(failures))
            say(QStringLiteral("desktop soak: FAIL: ") + failure);
        return 1;
    }
    // Reached only with an empty list, after both instances ended by themselves with status 0.
    say(QStringLiteral("desktop soak: OK in %1 s").arg(clock.elapsed() / 1000));
    return 0;
}

} // namespace

// The instance branch comes before any application object is made, because runInstance() creates a
// QGuiApplication and a process can have just one. With too few arguments "instance" is read as a
// number of seconds, gives 0 and leads to the usage text.
int main(int argc, char **argv) {
    if (argc >= 6 && qstrcmp(argv[1], "instance") == 0)
        return runInstance(argc, argv);
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1800;
    // Text that is not a number is read as 0 and refused here too. Status 2 sets a wrong call
    // apart from a failed soak, which gives 1.
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: desktop_soak [seconds [log folder]]\n");
        return 2;
    }
    // The log folder is made absolute; an empty string means that no logs are written.
    return runDriver(seconds, argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).absolutePath() : QString());
}
