/*
 * Runs one pass over the saved peers at a time, started by the timer or by a direct call to run().
 * For each peer in turn, fetchFrom finds an address that proves itself and lists its files, picks
 * the new or changed ones within the budget and hands them one by one to parts.fetch. Nothing here
 * stores a signature, so a file counts as done only once it shows up in the settings. This object
 * may be deleted or disposed during an await, so both are checked before its members are used
 * again.
 */
#include "auto_download_pass.h"

#include "receiving/client_service.h"
#include "receiving/peer_addressing.h"
#include "settings/settings_service.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

AutoDownloadPass::AutoDownloadPass(Parts value, QObject *parent) : QObject(parent), parts(std::move(value)) {}

// A file modified at 5000 ms with 20 bytes gives "5000:20". Stored signatures are compared as
// text, so another format would make every file look changed.
QString AutoDownloadPass::fileSignature(const SharedFile &file) {
    return QString::number(file.modified.toMillis()) + QLatin1Char(':') + QString::number(file.size);
}

std::optional<AutoDownloadPass::Progress> AutoDownloadPass::progress(const QString &peerId) const {
    const auto at = passProgress.constFind(peerId);
    if (at == passProgress.cend())
        return std::nullopt;
    return *at;
}

void AutoDownloadPass::setProgressForTests(const QString &peerId, Progress progress) {
    passProgress.insert(peerId, progress);
    emit progressChanged();
}

void AutoDownloadPass::startPeriodic(std::chrono::milliseconds interval) {
    // A second call keeps the first timer and its interval.
    if (periodic || disposed)
        return;
    periodic = std::make_unique<QTimer>();
    connect(periodic.get(), &QTimer::timeout, this, [this] { run(); });
    periodic->start(interval);
}

void AutoDownloadPass::dispose() {
    disposed = true;
    periodic.reset();
}

QCoro::Task<void> AutoDownloadPass::run() {
    // A tick that comes during a pass is dropped, not queued.
    if (isRunning || disposed)
        co_return;
    isRunning = true;
    const Alive self(this);
    // The destructor also runs on early returns, so isRunning can't stay set and block later
    // passes.
    struct Reset {
        Alive<AutoDownloadPass> pass;
        ~Reset() {
            if (pass) {
                pass->isRunning = false;
                emit pass->finished();
            }
        }
    } reset{self};

    try {
        const QList<Peer> peers = parts.peers ? parts.peers() : QList<Peer>();
        for (const Peer &peer : peers) {
            if (!self || disposed)
                co_return;
            co_await fetchFrom(peer);
        }
    } catch (const std::exception &e) {
        qCDebug(lcClient).noquote() << "Auto-download pass ended: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> AutoDownloadPass::fetchFrom(Peer peer) {
    const Alive self(this);
    SettingsService *settings = parts.settings;
    if (!settings->autoDownloadEnabled(peer.id))
        co_return;
    const auto token = settings->peerToken(peer.id);
    // A refused token is not offered again until the person has paired anew.
    if (!token || (parts.pairingNeeded && parts.pairingNeeded(peer.id)))
        co_return;
    std::optional<QString> peerUrl;
    QList<SharedFile> listing;
    for (const QString &url : parts.addressing->baseUrls(peer)) {
        try {
            // A device that can't show it holds the token never gets it; like any other failure, its
            // address is then tried last for a while.
            co_await parts.client->proveHost(url, *token, peer.id);
            if (!self || disposed)
                co_return;
            listing = co_await parts.client->listFiles(url, *token, listTimeout);
            if (!self || disposed)
                co_return;
            parts.addressing->answered(peer.id, url);
            peerUrl = url;
            break;
        } catch (const TokenRefused &) {
            // The refusal concerns the token, not the address, so the peer's other addresses are
            // not tried.
            break;
        } catch (const std::exception &) {
            if (!self || disposed)
                co_return;
            parts.addressing->failed(peer.id, url);
        }
    }
    if (!peerUrl)
        co_return;
    const auto since = settings->autoDownloadSince(peer.id);
    const auto known = settings->autoDownloadedSignatures(peer.id);
    QList<SharedFile> wanted;
    qint64 wantedBytes = 0;
    for (const SharedFile &file : std::as_const(listing)) {
        const auto stored = known.constFind(file.id);
        if (stored != known.constEnd() && *stored == fileSignature(file))
            continue;
        // A file changed exactly at the chosen moment is still taken.
        if (since && file.modified.toMillis() < since->toMSecsSinceEpoch())
            continue;
        // With 10 GiB allowed and 9 GiB chosen, a 2 GiB file exceeds the 1 GiB left and ends the
        // selection, even if smaller files follow. After an oversized first file the remainder is
        // negative, so even an empty file stops here.
        if (wanted.size() >= budget.files || (!wanted.isEmpty() && file.size > budget.bytes - wantedBytes))
            break;
        wanted.append(file);
        wantedBytes += file.size;
    }
    if (wanted.isEmpty())
        co_return;
    // The row shows the pass while it runs; whatever ends it, the row stops showing it.
    struct ProgressReset {
        Alive<AutoDownloadPass> pass;
        QString peerId;
        ~ProgressReset() {
            if (pass && pass->passProgress.remove(peerId) > 0)
                emit pass->progressChanged();
        }
    } progressReset{self, peer.id};
    int fetchedCount = 0;
    QString lastPath;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        passProgress.insert(peer.id, {int(i) + 1, int(wanted.size())});
        emit progressChanged();
        const auto saved = co_await parts.fetch(*peerUrl, *token, wanted.at(i), peer.id);
        if (!self || disposed)
            co_return;
        // A fetch without a saved path is just not counted, whereas an exception from it ends the
        // whole pass in run(), later peers included.
        if (saved && saved->path) {
            ++fetchedCount;
            lastPath = *saved->path;
        }
    }
    if (fetchedCount > 0)
        emit fetched(peer, fetchedCount, lastPath);
}
