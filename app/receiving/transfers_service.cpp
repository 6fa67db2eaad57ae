/*
 * Runs downloads as a state machine over one table of transfers, with `order` keeping their
 * sequence. Requests enter as queued, pump starts as many as `concurrent` allows, and run takes
 * each through its addresses until it is done, failed, waiting or queued again. Stopping a
 * transfer raises its generation, so a suspended run that wakes later finds itself superseded and
 * leaves the record alone. Signals announce each change, and outcome waits on them. A journal
 * holds the unfinished and failed transfers, and restore rebuilds the table from it.
 */
#include "transfers_service.h"

#include "platform/file_system.h"
#include "receiving/client_service.h"
#include "receiving/downloads_service.h"
#include "receiving/peer_addressing.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <coroutine>
#include <memory>

namespace {

using State = TransfersService::State;
using Origin = TransfersService::Origin;

// These words go into the journal. restore compares them with "paused" and "failed" and takes
// anything else as queued, so a new spelling has to be made in both places.
QString stateName(State state) {
    switch (state) {
    case State::queued:
        return QStringLiteral("queued");
    case State::running:
        return QStringLiteral("running");
    case State::waiting:
        return QStringLiteral("waiting");
    case State::paused:
        return QStringLiteral("paused");
    case State::failed:
        return QStringLiteral("failed");
    case State::done:
        return QStringLiteral("done");
    }
    return {};
}

// Written to the journal too; restore knows "automatic" and "batch" and reads anything else as
// single.
QString originName(Origin origin) {
    switch (origin) {
    case Origin::single:
        return QStringLiteral("single");
    case Origin::batch:
        return QStringLiteral("batch");
    case Origin::automatic:
        return QStringLiteral("automatic");
    }
    return {};
}

// Paused and waiting transfers have not ended: start resumes them instead of replacing them, and
// unfinishedCount includes them.
bool ended(State state) {
    return state == State::failed || state == State::done;
}

// How an attempt ended, for what comes next.
enum class Failure { unreachable, impostor, refused, again, other };

// Rethrows the stored exception to sort it by type. Handlers are tried from the top, so the
// specific types stand before AppError. The result steers run: unreachable and impostor move on to
// the next address, the others end the attempt.
Failure classify(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const TokenRefused &) {
        return Failure::refused;
    } catch (const ProofError &) {
        return Failure::impostor;
    } catch (const NetworkError &) {
        return Failure::unreachable;
    } catch (const AppError &e) {
        // The relay's word for a host that is not connected.
        if (e.message() == QLatin1String("Host is offline."))
            return Failure::unreachable;
        // Recognised by its opening words. Were the message reworded where it is thrown, this
        // would fall to `other`, and the transfer would fail instead of being queued afresh.
        if (e.message().startsWith(QLatin1String("The file changed on the host")))
            return Failure::again;
        return Failure::other;
    } catch (...) {
        return Failure::other;
    }
}

// Partial files of earlier versions of this program: hidden, named after their file, a random suffix.
bool legacyPart(const QString &name) {
    // ".film.mkv.3fa9.part" matches; "film.mkv.part", the form used now, does not, for want of the
    // leading dot.
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.[0-9a-f]{1,8}\\.part$"));
    return pattern.match(name).hasMatch();
}

} // namespace

TransfersService::TransfersService(Parts value, QObject *parent) : QObject(parent), parts(std::move(value)) {
    // Only set up here: pump starts it when something runs, and tick stops it when nothing does.
    ticker.setInterval(1000);
    connect(&ticker, &QTimer::timeout, this, &TransfersService::tick);
    // Single shot, and writeJournal does not restart it while it is pending, so a steady stream of
    // changes cannot put the write off for longer than journalDelay.
    journalTimer.setSingleShot(true);
    journalTimer.setInterval(journalDelay);
    connect(&journalTimer, &QTimer::timeout, this, &TransfersService::writeJournalNow);
}

TransfersService::~TransfersService() {
    // Done while the members still exist, because runs woken by dispose use them as they unwind.
    dispose();
}

// The peer id is part of the key because file ids are made by each host: the same id at two hosts
// names two transfers.
QString TransfersService::keyOf(const QString &peerId, const QString &fileId) {
    return peerId + QLatin1Char('/') + fileId;
}

// Read by the next scheduleRetry; a wait already under way keeps its delay.
void TransfersService::setBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    backoffFirst = first;
    backoffLongest = longest;
}

// The pointer leads into `all`, so it holds only until an entry is added or removed. Look the key
// up again after a co_await, a signal or a call that may do either.
TransfersService::Transfer *TransfersService::get(const QString &key) {
    const auto it = all.find(key);
    return it == all.end() ? nullptr : &*it;
}

const TransfersService::Transfer *TransfersService::find(const QString &key) const {
    const auto it = all.constFind(key);
    return it == all.cend() ? nullptr : &*it;
}

const TransfersService::Transfer *TransfersService::findFile(const QString &peerId,
                                                             const QString &fileId) const {
    return find(keyOf(peerId, fileId));
}

QList<TransfersService::Transfer> TransfersService::transfers() const {
    QList<Transfer> list;
    list.reserve(order.size());
    for (const QString &key : order)
        list.append(all.value(key));
    return list;
}

int TransfersService::unfinishedCount() const {
    return int(std::count_if(all.cbegin(), all.cend(), [](const Transfer &t) { return !ended(t.state); }));
}

// An empty folder means the one set at the time of the call. The transfer keeps the empty value,
// so a retry that has to claim a new name follows a setting changed since.
QString TransfersService::folderFor(const QString &own) const {
    return own.isEmpty() ? parts.folder() : own;
}

int TransfersService::runningCount() const {
    return int(
        std::count_if(all.cbegin(), all.cend(), [](const Transfer &t) { return t.state == State::running; }));
}

// There are three ways through: an unfinished transfer is kept and, if paused or waiting, resumed;
// a failed one with the same size, the same modified time and its part still on disk is retried;
// otherwise a new record replaces the old. Claiming a name can throw, which startBatch and fetch
// take as a download that did not start.
QString TransfersService::start(const Peer &peer, const SharedFile &file, Origin origin, const QString &batch,
                                const QString &baseUrl, const QString &token, const QString &folder) {
    const QString key = keyOf(peer.id, file.id);
    if (Transfer *existing = get(key)) {
        if (!ended(existing->state)) {
            // The same file from the same device is never fetched twice at once; asking again resumes
            // a paused one.
            if (existing->state == State::paused || existing->state == State::waiting)
                resume(key);
            return key;
        }
        // An ended one makes room for the new attempt; a failed one's part is taken up again.
        if (existing->state == State::failed && existing->file.size == file.size &&
            existing->file.modified == file.modified && QFileInfo::exists(existing->partPath())) {
            // The new request's address and token are stored before retry, since the run that
            // retry may start at once reads them from the record.
            existing->origin = origin;
            existing->batch = batch;
            existing->file = file;
            existing->baseUrl = baseUrl;
            existing->token = token;
            retry(key);
            return key;
        }
        // `order` and `all` must name the same keys. A key left behind in `order` would be listed
        // twice once it is appended again below.
        order.removeAll(key);
        all.remove(key);
    }
    const QString where = folderFor(folder);
    QDir().mkpath(where);
    Transfer transfer;
    transfer.key = key;
    transfer.peerId = peer.id;
    transfer.peerName = peer.name;
    transfer.file = file;
    transfer.origin = origin;
    transfer.batch = batch;
    transfer.baseUrl = baseUrl;
    transfer.token = token;
    transfer.folder = folder;
    // Claimed before the record is inserted, so an exception here leaves no new entry without a
    // part.
    transfer.path = DownloadsService::claimPartPath(where, file.name);
    transfer.lastProgress = std::chrono::steady_clock::now();
    all.insert(key, transfer);
    order.append(key);
    // At once, not coalesced: a part the journal does not name would hold its name after a kill.
    if (!inBatch)
        writeJournalNow();
    // Announced before pump, so listeners know the entry before its first transferChanged arrives.
    emit listChanged();
    pump();
    return key;
}

QString TransfersService::startBatch(const Peer &peer, const QList<SharedFile> &files, const QString &baseUrl,
                                     const QString &token) {
    const QString batch = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // One journal for the whole batch: thousands of files would otherwise each write all the others.
    inBatch = true;
    for (const SharedFile &file : files) {
        try {
            // A file still unfinished from an earlier request keeps that request's batch and is
            // not counted in this one. One that throws is skipped, so batchEnded may report fewer
            // files than were asked for.
            start(peer, file, Origin::batch, batch, baseUrl, token);
        } catch (const std::exception &e) {
            qCDebug(lcClient).noquote() << "Could not start a download: " + QString::fromUtf8(e.what());
        }
    }
    inBatch = false;
    writeJournalNow();
    checkBatch(batch);
    return batch;
}

// Arguments are taken by value because the coroutine goes on after the caller has returned, when
// references to the caller's objects could dangle.
QCoro::Task<std::optional<SavedLocation>> TransfersService::fetch(Peer peer, SharedFile file, Origin origin,
                                                                  QString baseUrl, QString token) {
    QString key;
    try {
        key = start(peer, file, origin, QString(), baseUrl, token);
    } catch (const std::exception &e) {
        qCDebug(lcClient).noquote() << "Could not start a download: " + QString::fromUtf8(e.what());
        co_return std::nullopt;
    }
    co_return co_await outcome(key);
}

namespace {

// Resumes, queued and exactly once, at the next transferEnded of the service, or when it goes.
struct NextEnd {
    TransfersService *service;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // Shared by both connections, so whichever fires first can drop the other. `fired` is
        // still needed: several ends may have queued several calls before the first one runs, and
        // disconnecting does not withdraw those. Resuming the same handle twice would be undefined
        // behaviour.
        struct Wait {
            QMetaObject::Connection ended;
            QMetaObject::Connection gone;
            bool fired = false;
        };
        auto wait = std::make_shared<Wait>();
        auto resume = [wait, handle] {
            if (wait->fired)
                return;
            wait->fired = true;
            QObject::disconnect(wait->ended);
            QObject::disconnect(wait->gone);
            handle.resume();
        };
        // Queued, so the waiter resumes from the event loop and not in the middle of finish or
        // cancel, which still have work to do after the signal. The state may have moved on by
        // then, which is why outcome looks it up again.
        wait->ended = QObject::connect(service, &TransfersService::transferEnded, service, resume,
                                       Qt::QueuedConnection);
        // Without this a waiter would stay suspended for good once the service is gone. outcome's
        // QPointer is already null when destroyed is emitted, so it returns nothing.
        wait->gone = QObject::connect(service, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

} // namespace

std::optional<double> TransfersService::activeFraction(const QString &peerId, const QString &fileId) const {
    const Transfer *t = findFile(peerId, fileId);
    if (!t || (t->state != State::running && t->state != State::queued && t->state != State::waiting))
        return std::nullopt;
    return t->file.size > 0 ? double(t->received) / double(t->file.size) : 0.0;
}

// transferEnded is emitted for whichever transfer ended, so each wake looks at this key afresh and
// waits again if nothing is settled. Nothing is returned for a failed, paused or cancelled
// transfer, nor for a waiting one unless `throughWaits` is set.
QCoro::Task<std::optional<SavedLocation>> TransfersService::outcome(QString key, bool throughWaits) {
    QPointer<TransfersService> self(this);
    for (;;) {
        if (!self)
            co_return std::nullopt;
        const Transfer *transfer = self->find(key);
        if (!transfer)
            co_return std::nullopt; // cancelled
        if (transfer->state == State::done)
            co_return SavedLocation{transfer->path, transfer->path, std::nullopt};
        if (transfer->state == State::failed || transfer->state == State::paused ||
            (transfer->state == State::waiting && !throughWaits))
            co_return std::nullopt;
        co_await NextEnd{self.data()};
    }
}

// The one place where a queued transfer becomes running, called whenever a place may have come
// free or something was queued. It can be entered again from within run, because a coroutine runs
// at once up to its first suspension.
void TransfersService::pump() {
    if (disposed)
        return;
    // A copy: a download that ends at once changes the list.
    const QList<QString> keys = order;
    int running = runningCount();
    for (const QString &key : keys) {
        if (disposed || running >= concurrent)
            break;
        Transfer *transfer = get(key);
        // The key's previous run may not have left its coroutine yet. Starting now would put two
        // runs on one part, so the key is passed over; the old run pumps again when it has
        // unwound.
        if (!transfer || transfer->state != State::queued || unwinding.value(key))
            continue;
        transfer->state = State::running;
        transfer->reason.clear();
        transfer->lastProgress = std::chrono::steady_clock::now();
        transfer->bytesPerSecond = 0;
        // The starting point for tick's speed. A part resumed at 500 MB begins at 500 MB, so what
        // was fetched earlier does not show as a burst.
        lastTickBytes.insert(key, transfer->received);
        // Each start gets a number of its own. stopRunning and dispose raise it as well, which is
        // how an older run and its callbacks learn that they no longer count.
        const int generation = ++generations[key];
        emit transferChanged(key);
        run(key, generation);
        // Counted again: a download that ended at once started others itself.
        running = runningCount();
    }
    if (runningCount() > 0 && !ticker.isActive())
        ticker.start();
}

// One attempt over the peer's addresses, followed by saving the file. During each co_await the
// transfer may be paused, cancelled or started again, and the service may be destroyed, so a check
// must come before the record or a member is touched again.
QCoro::Task<void> TransfersService::run(QString key, int generation) {
    QPointer<TransfersService> self(this);
    unwinding.insert(key, true);
    // Handed to downloadPart and registered by key, so that stopRunning and dispose can reach this
    // download by deleting the object.
    auto *stopper = new QObject(this);
    stoppers.insert(key, stopper);
    // `self` is tested first because the remaining conditions read members of the service.
    const auto current = [&] {
        return self && !self->disposed && self->generations.value(key) == generation &&
               self->all.contains(key);
    };
    // Its destructor runs on each way out of the coroutine, early returns and exceptions included.
    // The QPointers allow for a service or stopper that is already gone.
    struct Unwound {
        QPointer<TransfersService> service;
        QString key;
        QPointer<QObject> stopper;
        ~Unwound() {
            if (!service)
                return;
            // Cleared before the pump below, which would otherwise pass over this key. That pump
            // is also what restarts a transfer that run itself has put back to queued.
            service->unwinding.remove(key);
            if (stopper && service->stoppers.value(key) == stopper)
                service->stoppers.remove(key);
            delete stopper.data();
            service->pump();
        }
    } unwound{self, key, stopper};

    // A copy, since a reference into `all` might not outlive the waits below.
    const Transfer snapshot = *get(key);
    const bool known = parts.peerOf && parts.peerOf(snapshot.peerId);
    std::optional<Peer> peer = parts.peerOf ? parts.peerOf(snapshot.peerId) : std::nullopt;
    std::optional<QString> token = parts.tokenFor ? parts.tokenFor(snapshot.peerId) : std::nullopt;
    if (!snapshot.token.isEmpty())
        token = snapshot.token;
    // A peer that is not known can still be served from the address given with the request. As
    // `known` is false, that address is then the only one tried.
    if (!peer && !snapshot.baseUrl.isEmpty())
        peer = Peer{snapshot.peerId, snapshot.peerName, QString(), 0, false};
    if (!peer || !token) {
        finish(*get(key), State::failed,
               QStringLiteral("This device is no longer paired with %1.").arg(snapshot.peerName));
        co_return;
    }
    ClientService *client = parts.client;
    PeerAddressing *addressing = parts.addressing;
    std::exception_ptr lastFailure;
    // Stays unreachable when there is no address to try, so such a transfer waits and is tried
    // again instead of failing.
    Failure kind = Failure::unreachable;
    bool saved = false;
    QStringList urls = known ? addressing->baseUrls(*peer) : QStringList();
    if (!snapshot.baseUrl.isEmpty()) {
        // Removed before it is put in front, so the address given with the request is tried first
        // and not a second time.
        urls.removeAll(snapshot.baseUrl);
        urls.prepend(snapshot.baseUrl);
    }
    for (const QString &url : urls) {
        try {
            // Proven at each attempt: proofs are forgotten when the network changes, and a download
            // that outlived that must not be refused for it.
            co_await client->proveHost(url, *token, peer->id);
            if (!current())
                co_return;
            // Copied after the proof, so it carries the tag that an earlier address may have set
            // in this same attempt, and the next address can continue the part.
            const Transfer now = *get(key);
            ClientService::PartCallbacks callbacks;
            // Both callbacks hold the key and generation by value and look the record up on each
            // call. One that arrives after a pause, a cancel or a new start finds a different
            // generation and changes nothing.
            callbacks.onStarted = [self, key, generation](const QByteArray &tag) {
                if (!self || self->generations.value(key) != generation)
                    return;
                if (Transfer *t = self->get(key)) {
                    t->entityTag = tag;
                    // Without its tag a part starts over: kept at once where that would cost much.
                    if (t->file.size - t->received > bigPart)
                        self->writeJournalNow();
                    else
                        self->writeJournal();
                }
            };
            callbacks.onReceived = [self, key, generation](qint64 received) {
                if (!self || self->generations.value(key) != generation)
                    return;
                if (Transfer *t = self->get(key)) {
                    t->received = received;
                    t->lastProgress = std::chrono::steady_clock::now();
                    // Arriving bytes show that the host can be reached, so the next wait starts
                    // again from backoffFirst.
                    t->attempts = 0;
                }
            };
            co_await client->downloadPart(url, *token, now.file, now.partPath(), now.entityTag, callbacks,
                                          stopper);
            if (!current())
                co_return;
            addressing->answered(peer->id, url);
            saved = true;
            break;
        } catch (...) {
            // Asked before the error is judged: one caused by stopping the transfer says nothing
            // about the address, and the record may already be gone.
            if (!current())
                co_return;
            lastFailure = std::current_exception();
            // The last address tried decides. An impostor on the LAN followed by an unreachable
            // relay leaves unreachable, so the transfer waits; the other way round it fails.
            kind = classify(lastFailure);
            if (kind == Failure::unreachable || kind == Failure::impostor) {
                addressing->failed(peer->id, url);
                continue;
            }
            break;
        }
    }
    // Looked up anew after the waits. There is no suspension between the last check and here, so
    // the entry is there.
    Transfer &transfer = *get(key);
    if (!saved) {
        if (kind == Failure::again) {
            // The tag belongs to the former content and must not be used to continue the part. No
            // pump is needed here: leaving the coroutine brings one.
            transfer.entityTag.clear();
            transfer.received = 0;
            transfer.state = State::queued;
            emit transferChanged(key);
            co_return;
        }
        if (kind == Failure::unreachable) {
            transfer.reason =
                lastFailure ? errorText(lastFailure) : QStringLiteral("No address to reach it.");
            scheduleRetry(transfer);
            co_return;
        }
        if (kind == Failure::other) {
            // Nothing to take up again (the file went, the disk is full, the host answered wrongly): the
            // name is given back, and a retry starts afresh.
            QFile::remove(transfer.partPath());
            transfer.received = 0;
            transfer.entityTag.clear();
        }
        // Reached by refused, impostor and other. The first two keep their part and tag, so a
        // retry after pairing again can go on from there. lastFailure is set, since only
        // unreachable can come without an error.
        finish(transfer, State::failed,
               kind == Failure::impostor ? ClientService::notPairedDeviceMessage : errorText(lastFailure));
        co_return;
    }

    // Complete: the part takes the final name, unless something else took that name meanwhile.
    QFile part(transfer.partPath());
    if (part.size() != transfer.file.size) {
        // Emptied, not removed: the file keeps the name claimed, and with tag and count cleared a
        // retry begins at zero.
        part.resize(0);
        transfer.entityTag.clear();
        transfer.received = 0;
        finish(transfer, State::failed, QStringLiteral("The file did not arrive whole; try again."));
        co_return;
    }
    // Flushed ahead of the rename, so that the final name does not come to stand for data that
    // never reached the disk. If the part cannot be opened, the rename is tried all the same.
    if (part.open(QIODevice::ReadWrite)) {
        FileSystem::flushFileData(part);
        part.close();
    }
    QString target = transfer.path;
    // QFile::rename does not overwrite: it fails when the target exists. The file then gets
    // another free name in the same folder, and only a second failure ends the transfer as failed.
    if (!QFile::rename(transfer.partPath(), target)) {
        target = DownloadsService::uniquePath(QFileInfo(target).absolutePath(), QFileInfo(target).fileName());
        if (!QFile::rename(transfer.partPath(), target)) {
            finish(transfer, State::failed, QStringLiteral("Cannot save %1.").arg(target));
            co_return;
        }
    }
    transfer.path = target;
    transfer.received = transfer.file.size;
    if (parts.record) {
        // A copy, because the table may change while the recording is awaited. An error there is
        // only logged: the file is already in place under its final name.
        const Transfer done = transfer;
        try {
            co_await parts.record(done);
        } catch (const std::exception &e) {
            qCDebug(lcClient).noquote() << "Could not record a download: " + QString::fromUtf8(e.what());
        }
        // Asks whether the entry is still there, not for its generation. The file already has its
        // final name, so a transfer paused during the recording still ends as done.
        if (!self || !self->all.contains(key))
            co_return;
    }
    finish(*get(key), State::done, QString());
}

void TransfersService::finish(Transfer &transfer, State state, const QString &reason) {
    transfer.state = state;
    transfer.reason = reason;
    transfer.bytesPerSecond = 0;
    transfer.nextAttempt.reset();
    transfer.endedAt = QDateTime::currentDateTime();
    // Copied out before the first signal: a listener may remove the entry, after which `transfer`
    // would dangle. Nothing below the signals uses the reference.
    const QString key = transfer.key;
    const QString batch = transfer.batch;
    writeJournal();
    emit transferChanged(key);
    emit transferEnded(key);
    if (!batch.isEmpty())
        checkBatch(batch);
    // Last, so that checkBatch has counted the finished files before old ones are dropped.
    removeEnded();
}

void TransfersService::scheduleRetry(Transfer &transfer) {
    transfer.state = State::waiting;
    transfer.bytesPerSecond = 0;
    // Doubles with each attempt up to the longest. With 2 s first and 60 s longest the waits are
    // 2, 4, 8, 16, 32 and then 60 s. The exponent stops at 10, so the shift cannot overflow
    // however long the host stays away.
    const auto delay = std::min(backoffLongest, backoffFirst * (1 << std::min(transfer.attempts, 10)));
    ++transfer.attempts;
    transfer.nextAttempt = std::chrono::steady_clock::now() + delay;
    // A reference to the map's slot, so the timer made below is stored there and used again for
    // later waits of the same key. Its handler looks the record up when it fires, as the transfer
    // may have been paused or cancelled by then.
    QTimer *&timer = retryTimers[transfer.key];
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, key = transfer.key] {
            Transfer *t = get(key);
            if (t && t->state == State::waiting) {
                t->state = State::queued;
                t->nextAttempt.reset();
                emit transferChanged(key);
                pump();
            }
        });
    }
    timer->start(delay);
    writeJournal();
    emit transferChanged(transfer.key);
    // Sent for a wait as well, though the transfer has not ended: it lets outcome return to
    // callers that do not wait through retries.
    emit transferEnded(transfer.key);
    if (!transfer.batch.isEmpty())
        checkBatch(transfer.batch);
}

void TransfersService::stopRunning(Transfer &transfer) {
    // Raised before the stopper is deleted, because the deletion may wake the run at once and it
    // must already find itself superseded. The state is left to the caller, which sets it next.
    ++generations[transfer.key];
    if (QPointer<QObject> stopper = stoppers.take(transfer.key))
        delete stopper.data();
    if (QTimer *timer = retryTimers.value(transfer.key))
        timer->stop();
    transfer.nextAttempt.reset();
    transfer.bytesPerSecond = 0;
}

// Works on queued, running and waiting transfers. Part and tag are kept, so resume continues where
// this left off, and transferEnded releases those waiting in outcome.
void TransfersService::pause(const QString &key) {
    Transfer *transfer = get(key);
    if (!transfer || ended(transfer->state) || transfer->state == State::paused)
        return;
    stopRunning(*transfer);
    transfer->state = State::paused;
    transfer->reason.clear();
    writeJournal();
    emit transferChanged(key);
    emit transferEnded(key);
    pump();
}

// For paused and waiting transfers; for a waiting one it cuts the delay short. Failed ones are
// ignored here and need retry, which is why resumeBatch chooses between the two.
void TransfersService::resume(const QString &key) {
    Transfer *transfer = get(key);
    if (!transfer || (transfer->state != State::paused && transfer->state != State::waiting))
        return;
    stopRunning(*transfer);
    transfer->state = State::queued;
    transfer->attempts = 0;
    writeJournal();
    emit transferChanged(key);
    pump();
}

void TransfersService::retry(const QString &key) {
    Transfer *transfer = get(key);
    if (!transfer || transfer->state == State::running || transfer->state == State::queued ||
        transfer->state == State::done)
        return;
    if (!QFileInfo::exists(transfer->partPath())) {
        // The part went (removed by hand): the name is claimed anew.
        try {
            transfer->path =
                DownloadsService::claimPartPath(folderFor(transfer->folder), transfer->file.name);
        } catch (const std::exception &e) {
            finish(*transfer, State::failed, QString::fromUtf8(e.what()));
            return;
        }
        // The newly claimed part has none of the old bytes, so neither the old count nor the old
        // tag applies to it.
        transfer->received = 0;
        transfer->entityTag.clear();
    }
    stopRunning(*transfer);
    transfer->state = State::queued;
    transfer->attempts = 0;
    transfer->reason.clear();
    writeJournal();
    emit transferChanged(key);
    pump();
}

void TransfersService::cancel(const QString &key) {
    Transfer *transfer = get(key);
    if (!transfer)
        return;
    const QString batch = transfer->batch;
    // A finished file stays on disk and only leaves the list; an unfinished one loses its part.
    if (transfer->state != State::done) {
        // The download is stopped before its part is deleted, so it is not still writing to the
        // file being removed.
        stopRunning(*transfer);
        QFile::remove(transfer->partPath());
    }
    // deleteLater, because a listener may cancel from within this timer's own timeout signal.
    if (QTimer *timer = retryTimers.take(key))
        timer->deleteLater();
    all.remove(key);
    order.removeAll(key);
    writeJournal();
    emit listChanged();
    // Sent after the entry is gone, so a waiter in outcome finds no record and returns nothing.
    emit transferEnded(key);
    if (!batch.isEmpty())
        checkBatch(batch);
    pump();
}

void TransfersService::pauseBatch(const QString &batch) {
    // Goes over a copy, since pause emits signals and pumps, either of which may change `order`. A
    // key removed meanwhile yields an empty record, whose batch does not match.
    for (const QString &key : QList<QString>(order))
        if (all.value(key).batch == batch)
            pause(key);
}

void TransfersService::resumeBatch(const QString &batch) {
    for (const QString &key : QList<QString>(order))
        if (const Transfer *t = find(key); t && t->batch == batch) {
            if (t->state == State::failed)
                retry(key);
            else
                resume(key);
        }
}

void TransfersService::cancelBatch(const QString &batch) {
    for (const QString &key : QList<QString>(order))
        if (all.value(key).batch == batch && all.value(key).state != State::done)
            cancel(key);
}

// Takes no peer, so waiting transfers of each host are tried now instead of when their timers
// fire. One whose host is still away goes back to waiting, starting from the shortest delay.
void TransfersService::hostMayBeBack() {
    for (const QString &key : QList<QString>(order)) {
        Transfer *transfer = get(key);
        if (transfer && transfer->state == State::waiting) {
            transfer->attempts = 0;
            resume(key);
        }
    }
}

// Removes only those that are done. Failed ones stay, because they can still be retried.
void TransfersService::clearEnded() {
    bool removed = false;
    for (const QString &key : QList<QString>(order))
        if (ended(all.value(key).state) && all.value(key).state == State::done) {
            all.remove(key);
            order.removeAll(key);
            removed = true;
        }
    if (removed) {
        writeJournal();
        emit listChanged();
    }
}

// Drops the earliest in `order` first. With recentKept at 3 and five done, the first two go;
// failed ones are neither counted nor removed. No journal is written for this, as finished
// transfers are not in it.
void TransfersService::removeEnded() {
    int endedCount = 0;
    for (const Transfer &t : std::as_const(all))
        endedCount += t.state == State::done ? 1 : 0;
    if (endedCount <= recentKept)
        return;
    bool removed = false;
    for (const QString &key : QList<QString>(order)) {
        if (endedCount <= recentKept)
            break;
        if (const Transfer *t = find(key); t && t->state == State::done) {
            all.remove(key);
            order.removeAll(key);
            --endedCount;
            removed = true;
        }
    }
    if (removed)
        emit listChanged();
}

// Silent while a file of the batch is queued or running. Waiting and paused files count towards
// the total but not as succeeded, and they keep their batch. With three done, one failed and one
// waiting it reports 3 of 5; when the last one arrives later, it reports 1 of 1.
void TransfersService::checkBatch(const QString &batch) {
    int total = 0;
    int succeeded = 0;
    QString peerName;
    for (const Transfer &t : std::as_const(all)) {
        if (t.batch != batch)
            continue;
        if (!ended(t.state) && t.state != State::waiting && t.state != State::paused)
            return;
        ++total;
        succeeded += t.state == State::done ? 1 : 0;
        peerName = t.peerName;
    }
    if (total == 0)
        return;
    // Told once: the files that ended leave the batch.
    for (auto &t : all)
        if (t.batch == batch && ended(t.state))
            t.batch.clear();
    emit batchEnded(batch, peerName, succeeded, total);
}

void TransfersService::tick() {
    bool anyRunning = false;
    for (Transfer &t : all) {
        if (t.state != State::running)
            continue;
        anyRunning = true;
        const qint64 before = lastTickBytes.value(t.key, t.received);
        // Bytes since the last tick, per second. The first sample is taken as it is; after that, a
        // speed of 1000 followed by a sample of 2000 gives 0.6 * 1000 + 0.4 * 2000 = 1400.
        const double sample = double(t.received - before) / (double(ticker.interval()) / 1000.0);
        // Smoothed over a few seconds, so the time left does not jump with each second's luck.
        t.bytesPerSecond = t.bytesPerSecond <= 0 ? sample : 0.6 * t.bytesPerSecond + 0.4 * sample;
        lastTickBytes.insert(t.key, t.received);
        emit transferChanged(t.key);
    }
    // The timer does not run while nothing is being fetched; pump starts it again.
    if (!anyRunning)
        ticker.stop();
}

void TransfersService::writeJournal() {
    // Coalesced: a batch of thousands of files changes state thousands of times a second, and each
    // write holds every download. What a kill loses in between is only which state a download was in;
    // its part, and so how far it got, is on the disk.
    if (!journalTimer.isActive())
        journalTimer.start();
}

void TransfersService::writeJournalNow() {
    // A pending delayed write is dropped, as this one already covers its changes.
    journalTimer.stop();
    // A service that neither read the journal nor started a download leaves it to whoever did.
    journalOwned = journalOwned || !all.isEmpty();
    if (parts.journalPath.isEmpty() || !journalOwned)
        return;
    QJsonArray entries;
    // Entries that restore was told not to take up are written back just as they were read;
    // otherwise replacing the journal would lose them.
    for (const auto &[key, entry] : std::as_const(heldEntries))
        if (!all.contains(key)) // one started here since is written as it is now
            entries.append(entry);
    for (const QString &key : std::as_const(order)) {
        const Transfer &t = all[key];
        // A finished file has nothing left to take up.
        if (t.state == State::done)
            continue;
        QJsonObject file = QJsonDocument::fromJson(t.file.toClientJson()).object();
        // Neither the token nor the byte count is stored. After a restart run asks tokenFor for
        // the one, and restore reads the other from the size of the part.
        entries.append(QJsonObject{{QStringLiteral("peerId"), t.peerId},
                                   {QStringLiteral("peerName"), t.peerName},
                                   {QStringLiteral("file"), file},
                                   {QStringLiteral("path"), t.path},
                                   {QStringLiteral("folder"), t.folder},
                                   {QStringLiteral("baseUrl"), t.baseUrl},
                                   {QStringLiteral("origin"), originName(t.origin)},
                                   {QStringLiteral("batch"), t.batch},
                                   {QStringLiteral("state"), stateName(t.state)},
                                   {QStringLiteral("reason"), t.reason},
                                   {QStringLiteral("etag"), QString::fromLatin1(t.entityTag)}});
    }
    QDir().mkpath(QFileInfo(parts.journalPath).absolutePath());
    // Replaced in one step, but not waited for on the disk: it is written at each change of every
    // download, and after a power cut the parts' sizes still say how far each got.
    const QString next = parts.journalPath + QStringLiteral(".new");
    QFile out(next);
    QString error;
    // On an error the function returns before the replacement, so the previous journal stays as it
    // was.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(QJsonDocument(QJsonObject{{QStringLiteral("transfers"), entries}})
                      .toJson(QJsonDocument::Compact)) < 0) {
        qCDebug(lcClient).noquote() << "Could not write the transfers journal: " + out.errorString();
        return;
    }
    out.close();
    if (!FileSystem::replaceFile(next, parts.journalPath, &error))
        qCDebug(lcClient).noquote() << "Could not write the transfers journal: " + error;
}

// Takes up what an earlier run left behind. An entry is rebuilt only if it is complete, its peer
// is still known, its part exists and `wanted`, when given, accepts its key.
void TransfersService::restore(std::function<bool(const QString &key)> wanted) {
    // Parts of earlier versions, which never resumed, are of no use to anyone.
    if (parts.folder) {
        const QDir folder(parts.folder());
        for (const QFileInfo &info : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            if (legacyPart(info.fileName()))
                QFile::remove(info.absoluteFilePath());
    }
    // Set before the file is opened, so that this service writes the journal from now on even if
    // there was none to read.
    journalOwned = true;
    QFile in(parts.journalPath);
    if (parts.journalPath.isEmpty() || !in.open(QIODevice::ReadOnly))
        return;
    // Content that is not valid JSON gives an empty array, and so no transfers.
    const QJsonArray entries =
        QJsonDocument::fromJson(in.readAll()).object().value(QStringLiteral("transfers")).toArray();
    in.close();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const auto file = SharedFile::fromClientJson(entry.value(QStringLiteral("file")).toObject());
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString peerId = entry.value(QStringLiteral("peerId")).toString();
        if (!file || path.isEmpty() || peerId.isEmpty())
            continue;
        const QString partPath = path + QStringLiteral(".part");
        // A device forgotten since: nobody will ask for the rest, so the part goes.
        if (!parts.peerOf || !parts.peerOf(peerId)) {
            QFile::remove(partPath);
            continue;
        }
        // Without its part there is nothing to continue, and the entry is dropped.
        if (!QFileInfo::exists(partPath))
            continue;
        Transfer t;
        t.key = keyOf(peerId, file->id);
        // A refused entry is kept as read, and its part stays on disk; writeJournalNow carries it
        // along.
        if (wanted && !wanted(t.key)) {
            heldEntries.append({t.key, entry});
            continue;
        }
        // The transfer already in the table keeps the key, for instance one started here before
        // the journal was read.
        if (all.contains(t.key)) {
            QFile::remove(partPath);
            continue;
        }
        t.peerId = peerId;
        t.peerName = entry.value(QStringLiteral("peerName")).toString();
        t.file = *file;
        t.path = path;
        t.folder = entry.value(QStringLiteral("folder")).toString();
        t.baseUrl = entry.value(QStringLiteral("baseUrl")).toString();
        const QString origin = entry.value(QStringLiteral("origin")).toString();
        t.origin = origin == QLatin1String("automatic") ? Origin::automatic
                   : origin == QLatin1String("batch")   ? Origin::batch
                                                        : Origin::single;
        t.batch = entry.value(QStringLiteral("batch")).toString();
        t.entityTag = entry.value(QStringLiteral("etag")).toString().toLatin1();
        // The size on disk tells how far it got, even when the journal was written earlier than
        // the last bytes.
        t.received = QFileInfo(partPath).size();
        const QString state = entry.value(QStringLiteral("state")).toString();
        // Running and waiting ones also come back as queued, since neither their run nor their
        // retry timer survived.
        t.state = state == QLatin1String("paused")   ? State::paused
                  : state == QLatin1String("failed") ? State::failed
                                                     : State::queued;
        t.reason = t.state == State::failed ? entry.value(QStringLiteral("reason")).toString() : QString();
        t.lastProgress = std::chrono::steady_clock::now();
        all.insert(t.key, t);
        order.append(t.key);
    }
    writeJournal();
    emit listChanged();
    pump();
}

void TransfersService::dispose() {
    if (disposed)
        return;
    // The journal keeps them as they are: running ones are taken up at the next start.
    writeJournalNow();
    // Set before the stoppers are deleted: runs that wake and unwind call pump, which must start
    // nothing any more.
    disposed = true;
    ticker.stop();
    for (QTimer *timer : std::as_const(retryTimers))
        timer->stop();
    // The download callbacks compare only the generation and do not look at `disposed`, so the
    // number has to change for them to fall silent.
    for (auto it = stoppers.begin(); it != stoppers.end(); ++it)
        if (it.value())
            ++generations[it.key()];
    // Copied and cleared first, because a run woken by a deletion removes its own entry from
    // `stoppers`, which would disturb a loop over the map itself.
    const auto stopping = stoppers.values();
    stoppers.clear();
    for (const QPointer<QObject> &stopper : stopping)
        delete stopper.data();
}
