/*
 * Runs the application state without a window inside the Qt event loop and prints what happens to
 * it. start() claims the settings folder, installs the signal handlers and opens the state. The
 * handlers pass signal numbers through a socket pair to onSignal(), which sets a flag and leaves
 * closing or reopening to work(). The working flag keeps these from overlapping: a signal that
 * arrives meanwhile is noted and acted on afterwards.
 */
#include "headless_host.h"

#include "console.h"
#include "index/file_index.h"
#include "sharing/host_server.h"
#include "tunnel/relay_client.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Signals arrive on any thread at any moment; their handler only writes the number to this socket, and
// the main loop reads it (the usual self-pipe).
int signalSockets[2] = {-1, -1};

// Does no more than a write(), one of the few calls allowed inside a signal handler.
void onPosixSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(signalSockets[0], &byte, 1);
}

void catchSignal(int number) {
    struct sigaction action = {};
    action.sa_handler = onPosixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

QString settingsFolder(const SettingsService::Options &options) {
    return QFileInfo(SettingsService::preferenceFile(options)).absolutePath();
}

QString relayLine(RelayStatus status, RelayProblem problem) {
    // Connected is settled first. Otherwise a problem outranks the status, so a retry after a
    // failure names the failure rather than "Relay: connecting".
    if (status == RelayStatus::connected)
        return QStringLiteral("Relay: connected");
    switch (problem) {
    case RelayProblem::unreachable:
        return QStringLiteral("Relay: cannot be reached; retrying");
    case RelayProblem::wrongSecret:
        return QStringLiteral("Relay: refused this device: the relay secret is wrong or missing");
    case RelayProblem::idHeld:
        return QStringLiteral("Relay: refused this device: another device holds its id there");
    case RelayProblem::notSecure:
        return QStringLiteral("Relay: did not answer securely (HTTPS); for a relay on your own network use "
                              "an address starting with http://");
    case RelayProblem::none:
        break;
    }
    return status == RelayStatus::connecting ? QStringLiteral("Relay: connecting")
                                             : QStringLiteral("Relay: off");
}
} // namespace

// running is built from this->options because the parameter of the same name has already been
// moved from. This relies on options being declared before running in the class.
HeadlessHost::HeadlessHost(Options options, QObject *parent)
    : QObject(parent), options(std::move(options)), running(settingsFolder(this->options.settings)) {}

HeadlessHost::~HeadlessHost() {
    if (state)
        state->dispose();
}

QCoro::Task<void> HeadlessHost::start() {
    qint64 holder = 0;
    if (!running.claim(holder)) {
        fail(QStringLiteral("a host already runs with the settings in %1 (process %2)")
                 .arg(settingsFolder(options.settings))
                 .arg(holder));
        co_return;
    }
    // The pair must exist before the first handler is installed, as onPosixSignal() writes to it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0) {
        fail(QStringLiteral("cannot watch for signals: ") + QString::fromLocal8Bit(strerror(errno)));
        co_return;
    }
    signalNotifier = std::make_unique<QSocketNotifier>(signalSockets[1], QSocketNotifier::Read);
    connect(signalNotifier.get(), &QSocketNotifier::activated, this, &HeadlessHost::onSignal);
    catchSignal(SIGTERM);
    catchSignal(SIGINT);
    catchSignal(SIGHUP);
    // A journal reader that goes away must not end the host.
    std::signal(SIGPIPE, SIG_IGN);

    // While this is set, onSignal() only records a signal, so a SIGTERM during startup cannot
    // close a state that open() is still building. After a failure it stays set, and no later
    // signal starts work on the way out.
    working = true;
    try {
        co_await open();
    } catch (...) {
        fail(QStringLiteral("sharing could not start: ") + errorText(std::current_exception()));
        co_return;
    }
    working = false;
    // A signal that came while starting is acted on now.
    if (stopWanted || rereadWanted)
        work();
}

// QCoreApplication::exit() only asks the event loop to stop, so callers return right after this.
// It has no effect before the loop runs, which is why start() has to be called from inside it.
void HeadlessHost::fail(const QString &reason) {
    Console::error(reason);
    if (state) {
        state->dispose();
        state.reset();
    }
    QCoreApplication::exit(int(1));
}

QCoro::Task<void> HeadlessHost::open() {
    auto settings = co_await SettingsService::create(options.settings);
    for (const QString &problem : settings->takeProblems())
        Console::error(problem);
    AppStateServices services;
    // Nobody sits at a window here: host events are printed, never shown as desktop notifications.
    services.windowShown = [] { return true; };
    state = std::make_unique<AppState>(std::move(settings), std::move(services));
    // Connected before init() and startHosting(), so that what they signal is printed too.
    wire();
    co_await state->init();
    if (!state->isHosting())
        co_await state->startHosting();
    // Told directly as well, for what was there without a signal. tellSharing() stays silent if
    // the same folders were already told.
    tellNotices();
    tellSharing();
    Console::out(QStringLiteral("Listening on http://%1:%2 as \"%3\" (id %4)")
                     .arg(state->lanIp().value_or(QStringLiteral("0.0.0.0")))
                     .arg(state->hostPort())
                     .arg(state->deviceName(), state->deviceId()));
    if (const auto outage = state->discovery()->outage())
        Console::out(QStringLiteral("Not visible on the local network: ") + outage->reason +
                     QStringLiteral(". ") + outage->remedy);
    if (options.showPin)
        Console::out(QStringLiteral("PIN: ") + state->pin());
    tellRelay();
}

// Needed once for each new state: the senders are reached through it, and a reread replaces it.
void HeadlessHost::wire() {
    AppState *s = state.get();
    connect(s->hostServer(), &HostServer::devicePaired, this,
            [](const QString &deviceName) { Console::out(AppState::pairedMessage(deviceName)); });
    connect(s->hostServer(), &HostServer::fileRequested, this,
            [](const QString &deviceName, const QString &file) {
                Console::out(AppState::downloadedMessage(deviceName, file));
            });
    connect(s->relay(), &RelayClient::statusChanged, this, &HeadlessHost::tellRelay);
    // Folders changed in the settings file (the commands, the window) are followed without a restart.
    connect(s->fileIndex(), &FileIndex::changed, this, &HeadlessHost::tellSharing);
    connect(s, &AppState::autoDownloaded, this,
            [](const QString &message, const QString &) { Console::out(message); });
    connect(s, &AppState::noticesPending, this, &HeadlessHost::tellNotices);
    connect(s->settings(), &SettingsService::problem, this,
            [](const QString &message) { Console::error(message); });
    connect(s->discovery(), &DiscoveryService::outageChanged, this, [this] {
        // state.reset() empties the pointer before it deletes the object, so a signal sent during
        // destruction finds nothing here.
        if (!state)
            return;
        if (const auto outage = state->discovery()->outage())
            Console::out(QStringLiteral("Not visible on the local network: ") + outage->reason);
        else if (state->isHosting())
            Console::out(QStringLiteral("Visible on the local network again"));
    });
}

void HeadlessHost::tellRelay() {
    if (!state)
        return;
    const QString line = relayLine(state->relay()->status(), state->relay()->problem());
    // Before the tunnel was ever wanted there is nothing to tell.
    if (line == relayShown || (relayShown.isEmpty() && line == QStringLiteral("Relay: off")))
        return;
    relayShown = line;
    Console::out(line);
}

void HeadlessHost::tellSharing() {
    if (!state)
        return;
    const FileIndex *index = state->fileIndex();
    const auto folders = index->folders();
    // An unset value means nothing was told yet, which differs from an empty list: a host without
    // folders still prints "Sharing 0 folders" once.
    if (foldersShown == folders)
        return;
    foldersShown = folders;
    Console::out(QStringLiteral("Sharing %1 %2 (%3 %4)")
                     .arg(folders.size())
                     .arg(folders.size() == 1 ? QStringLiteral("folder") : QStringLiteral("folders"))
                     .arg(index->fileCount())
                     .arg(index->fileCount() == 1 ? QStringLiteral("file") : QStringLiteral("files")));
}

void HeadlessHost::tellNotices() {
    if (!state)
        return;
    for (const QString &notice : state->takeNotices())
        Console::out(notice);
}

// Hosting stops first and the flush comes last, so that settings changed on the way down are
// written as well. A stop or flush that throws is printed and does not keep the remaining steps
// from running.
QCoro::Task<void> HeadlessHost::close() {
    if (!state)
        co_return;
    try {
        co_await state->stopHosting();
    } catch (...) {
        Console::error(QStringLiteral("stopping: ") + errorText(std::current_exception()));
    }
    state->dispose();
    try {
        co_await state->settings()->flush();
    } catch (...) {
        Console::error(errorText(std::current_exception()));
    }
    state.reset();
}

void HeadlessHost::onSignal() {
    char number = 0;
    // One byte, and so one signal, is taken per activation; the notifier fires again while more
    // are waiting.
    if (::read(signalSockets[1], &number, 1) != 1)
        return;
    qCDebug(lcHost).noquote() << "Signal received:" << int(number);
    if (number == SIGHUP)
        rereadWanted = true;
    else
        stopWanted = true;
    if (!working)
        work();
}

// Loops because signals that arrive during close() or open() only set their flags. A stop goes
// before a reread: with both wanted, the host closes and exits without opening again.
QCoro::Task<void> HeadlessHost::work() {
    // Each co_await gives control back to the event loop, where this object could be destroyed, so
    // self is tested before the loop goes on.
    const Alive self(this);
    working = true;
    while (self && (stopWanted || rereadWanted)) {
        if (stopWanted) {
            co_await close();
            Console::out(QStringLiteral("Stopped"));
            QCoreApplication::exit(0);
            co_return;
        }
        // The settings are read as a new start does: whatever changed in the file (folders, PIN,
        // switches, relay) takes effect the way it would after a restart.
        Console::out(QStringLiteral("Rereading the settings"));
        co_await close();
        if (!self)
            co_return;
        // A SIGHUP that came while closing is served by this start, which reads the file as it is now.
        rereadWanted = false;
        // Forgetting what was told makes open() print the relay and sharing lines again even if
        // they are the same as before.
        relayShown.clear();
        foldersShown.reset();
        try {
            co_await open();
        } catch (...) {
            fail(QStringLiteral("sharing could not start again: ") + errorText(std::current_exception()));
            co_return;
        }
    }
    if (self)
        working = false;
}
