#include "browse_model.h"

#include "file_kinds.h"
#include "receive_messages.h"
#include "receive_values.h"
#include "receiving/client_service.h"
#include "receiving/downloads_service.h"
#include "remote_pictures.h"
#include "transfers_model.h"
#include "ui/detached_task.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/format.h"

#include <QFileInfo>
#include <QPointer>
#include <QQmlEngine>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace {
// Progress is kept exactly but the row is redrawn only when it moved by half a percent.
constexpr int progressSteps = 200;

QString quoted(const QString &name) {
    return QStringLiteral("\"") + name + QStringLiteral("\"");
}

template <typename T> QCoro::Task<T> closedState() {
    throw AppError(QStringLiteral("The application is closing."));
    co_return T();
}

// A save that failed throws its reason on to the model, which shows it.
QCoro::Task<std::optional<SavedLocation>> asOptional(QCoro::Task<SavedLocation> saving) {
    co_return co_await std::move(saving);
}
} // namespace

BrowseModel::BrowseModel(QObject *parent) : QAbstractListModel(parent) {
    // The key is part of this page's image addresses; 64 random bits keep the pictures of two
    // pages apart.
    imageKey = QString::number(QRandomGenerator::system()->generate64(), 16);
    searchDelay.setSingleShot(true);
    searchDelay.setInterval(searchDebounce);
    // Passes on whatever is typed when the delay runs out, not the text that started it.
    connect(&searchDelay, &QTimer::timeout, this, [this] { setQuery(typed); });
}

void BrowseModel::setAppState(AppState *value) {
    state = value;
    wire();
    emit wiringChanged();
}

void BrowseModel::setMessages(OrvaneSnackbarQueue *value) {
    queue = value;
    wire();
    emit wiringChanged();
}

// Everything reaches the application state through guarded pointers, because a request may end after
// the page (and this object) has gone.
void BrowseModel::wire() {
    if (backend.withdrawPictures)
        backend.withdrawPictures(imageKey);
    const QPointer<AppState> s = state;
    Backend b;
    b.tokenFor = [s](const QString &peerId) { return s ? s->tokenFor(peerId) : std::nullopt; };
    b.resolveBaseUrls = [s](const Peer &peer) { return s ? s->addressing()->baseUrls(peer) : QStringList(); };
    // Through the application state, which keeps whether the relay reached the device for its row.
    const Alive self(this);
    b.listFiles = [s, self](QString baseUrl, QString token, std::chrono::milliseconds timeout) {
        return s && s->client() && self ? s->listFilesOf(self->peer().id, baseUrl, token, timeout)
                                        : closedState<QList<SharedFile>>();
    };
    b.proveHost = [s](QString baseUrl, QString token, QString peerId) {
        return s && s->client() ? s->proveHostOf(baseUrl, token, peerId) : closedState<void>();
    };
    b.downloadedRecords = [s](const QString &peerId) {
        return s ? s->downloadedRecords(peerId) : QHash<QString, DownloadRecord>();
    };
    b.downloadToDevice = [s](QString baseUrl, QString token, SharedFile file, QString peerId,
                             std::function<void(double)> onProgress) {
        return s ? asOptional(s->saveToDevice(baseUrl, token, file, peerId, onProgress))
                 : closedState<std::optional<SavedLocation>>();
    };
    b.activeDownload = [s](const QString &peerId, const QString &fileId) {
        return s ? s->activeDownload(peerId, fileId) : std::nullopt;
    };
    b.transferStatus = [s](const QString &peerId, const QString &fileId) {
        const TransfersService::Transfer *t = s ? s->transfers()->findFile(peerId, fileId) : nullptr;
        return t ? TransfersModel::statusText(*t, std::chrono::steady_clock::now()) : QString();
    };
    b.startBatch = [s](QString baseUrl, QString token, QList<SharedFile> files, QString peerId) {
        if (s)
            s->startBatch(baseUrl, token, files, peerId);
    };
    b.deleteOnHost = [s](QString baseUrl, QString token, QString fileId) {
        return s && s->client() ? s->client()->deleteOnHost(baseUrl, token, fileId) : closedState<void>();
    };
    b.present = [](const SavedLocation &at) { return at.uri || !at.path || QFileInfo::exists(*at.path); };
    b.open = [s](SavedLocation at) { return s ? s->downloads()->open(at) : closedState<void>(); };
    b.openFolder = [s](SavedLocation at) { return s ? s->downloads()->openFolder(at) : closedState<void>(); };
    b.notify = ReceiveMessages::notifier(queue);
    b.notifySaved = ReceiveMessages::savedNotifier(queue, b.open);

    // The picture loaders belong to the engine that shows this page; it is known once the page is built.
    const auto pictures = std::make_shared<QPointer<RemotePictures>>();
    const QPointer<BrowseModel> page(this);
    b.publishPictures = [pictures, page, s](const QString &key, const QString &baseUrl,
                                            const QString &token) {
        QQmlEngine *engine = page ? qmlEngine(page) : nullptr;
        if (!*pictures && engine && s && s->client())
            *pictures = RemotePictures::install(engine, s->client());
        if (*pictures)
            (*pictures)->publish(key, baseUrl, token);
    };
    b.withdrawPictures = [pictures](const QString &key) {
        if (*pictures)
            (*pictures)->withdraw(key);
    };
    backend = b;
    publishPictures();
}

BrowseModel::~BrowseModel() {
    if (backend.withdrawPictures)
        backend.withdrawPictures(imageKey);
}

void BrowseModel::setPeer(const Peer &value) {
    browsed = value;
    emit peerChanged();
}

QVariantMap BrowseModel::peerMap() const {
    return ReceiveValues::fromPeer(browsed);
}

void BrowseModel::setPeerMap(const QVariantMap &map) {
    setPeer(ReceiveValues::toPeer(map));
}

std::optional<DownloadState> BrowseModel::stateOf(const QString &fileId) const {
    const auto it = states.constFind(fileId);
    return it == states.cend() ? std::nullopt : std::optional(*it);
}

std::optional<double> BrowseModel::progressOf(const QString &fileId) const {
    const auto it = progress.constFind(fileId);
    return it == progress.cend() ? std::nullopt : std::optional(*it);
}

std::optional<SavedLocation> BrowseModel::locationOf(const QString &fileId) const {
    const auto it = locations.constFind(fileId);
    return it == locations.cend() ? std::nullopt : std::optional(*it);
}

// Gives the files in the order shown, after search and sorting; downloadSelected() takes its batch
// from here.
QList<SharedFile> BrowseModel::filtered() const {
    QList<SharedFile> list;
    list.reserve(rows.size());
    for (int index : rows)
        list.append(entries.at(index).file);
    return list;
}

// An error wins over everything else, and a list that has not arrived counts as loading. Empty
// covers both a host without files and a search without matches; emptyText() tells the two apart.
BrowseBody::Value BrowseModel::body() const {
    if (errorMessage)
        return BrowseBody::Error;
    if (!fileList)
        return BrowseBody::Loading;
    return rows.isEmpty() ? BrowseBody::Empty : BrowseBody::List;
}

QString BrowseModel::emptyText() const {
    return search.isEmpty() ? QStringLiteral("No files shared here yet.") : QStringLiteral("No matches.");
}

// Applies the text at once and cancels a pending delay, which would only repeat the work. typed is
// what the field shows, search is what the rows were filtered by, and the two differ while the
// delay runs.
void BrowseModel::setQuery(const QString &text) {
    searchDelay.stop();
    if (typed != text) {
        typed = text;
        emit searchTextChanged();
    }
    if (text == search)
        return;
    search = text;
    // When the new text contains the old one, each match is already among the rows: going from
    // "repo" to "report" can only drop some. Going from "rep" to "rap" may bring others back and
    // needs the full list.
    const QString needle = search.toLower();
    // Typing on narrows what is shown: only the rows already kept need looking at, in their order.
    if (needle.contains(appliedNeedle) && orderedValid)
        filterFrom(rows, needle);
    else
        rebuildRows();
}

// Each keystroke restarts the delay, so filtering runs once typing pauses.
void BrowseModel::setSearchText(const QString &text) {
    if (text == typed)
        return;
    typed = text;
    emit searchTextChanged();
    searchDelay.start();
}

void BrowseModel::setSortOrder(SortOrder value) {
    if (value == order)
        return;
    order = value;
    orderedValid = false;
    rebuildRows();
}

// Numbers outside the two bounds are ignored, so a sort order added later must lie between them to
// be selectable here.
void BrowseModel::setSortIndex(int index) {
    if (index >= int(SortOrder::dateNewest) && index <= int(SortOrder::nameAsc))
        setSortOrder(SortOrder(index));
}

// The steps multiply: 120 gives 1.2 times, 240 gives 1.44 times, and -120 divides by 1.2, so one
// notch back undoes one forward. If the power overflows, the present scale is kept within the
// limits.
double BrowseModel::wheelZoom(double scale, int angleDelta) {
    // One notch of an ordinary wheel (120) zooms by a fifth, as far as pinching may.
    const double next = scale * std::pow(1.2, angleDelta / 120.0);
    return std::isfinite(next) ? std::clamp(next, minZoom, maxZoom) : std::clamp(scale, minZoom, maxZoom);
}

// The values are the enum's numbers, which setSortIndex() turns back into an order.
QVariantList BrowseModel::sortOptions() {
    const auto option = [](const QString &label, SortOrder value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), int(value)}};
    };
    return {option(QStringLiteral("Newest first"), SortOrder::dateNewest),
            option(QStringLiteral("Oldest first"), SortOrder::dateOldest),
            option(QStringLiteral("Name (A–Z)"), SortOrder::nameAsc)};
}

QString BrowseModel::selectionTitle() const {
    return QString::number(selected.size()) + QStringLiteral(" selected");
}

QString BrowseModel::downloadSelectedLabel() const {
    return QStringLiteral("Download (") + QString::number(selected.size()) + QStringLiteral(")");
}

QString BrowseModel::batchSummary(int succeeded, int size) {
    return QStringLiteral("Downloaded %1 of %2 file").arg(succeeded).arg(size) +
           (size == 1 ? QString() : QStringLiteral("s"));
}

QString BrowseModel::signatureOf(const SharedFile &file) {
    return AutoDownloadPass::fileSignature(file);
}

void BrowseModel::setError(const QString &message, bool retryUseful) {
    errorMessage = message;
    this->retryUseful = retryUseful;
    emit changed();
}

// Must follow each change to entries before the rows are read again, because entryOf, ordered,
// rows and rowOfEntry all hold positions in that list. A position left over from before would name
// another file or none.
void BrowseModel::entriesChanged() {
    entryOf.clear();
    entryOf.reserve(entries.size());
    for (int i = 0; i < entries.size(); ++i)
        entryOf.insert(entries.at(i).file.id, i);
    ordered.clear();
    orderedValid = false;
    rebuildRows();
}

// Sorts a list of positions, and only when the files or the order have changed. Searching alone
// reuses the result.
void BrowseModel::ensureOrdered() {
    if (orderedValid)
        return;
    ordered.resize(entries.size());
    // Starting from 0, 1, 2 and so on each time, together with the stable sort, leaves files with
    // equal keys in the order the host sent them, whatever the previous order was.
    std::iota(ordered.begin(), ordered.end(), 0);
    const auto by = [this](auto less) {
        std::stable_sort(ordered.begin(), ordered.end(),
                         [&](int a, int b) { return less(entries.at(a), entries.at(b)); });
    };
    switch (order) {
    case SortOrder::dateNewest:
        by([](const Entry &a, const Entry &b) { return a.file.modified > b.file.modified; });
        break;
    case SortOrder::dateOldest:
        by([](const Entry &a, const Entry &b) { return a.file.modified < b.file.modified; });
        break;
    case SortOrder::nameAsc:
        by([](const Entry &a, const Entry &b) { return a.lowerName < b.lowerName; });
        break;
    }
    orderedValid = true;
}

void BrowseModel::rebuildRows() {
    ensureOrdered();
    filterFrom(ordered, search.toLower());
}

// Replaces the rows with those candidates that match, keeping their sequence. The needle must
// already be lower case, since it is compared with lower-cased paths.
void BrowseModel::filterFrom(const QList<int> &candidates, const QString &needle) {
    // `candidates` may be `rows` itself, so the result is built aside.
    QList<int> kept;
    if (needle.isEmpty()) {
        kept = candidates;
    } else {
        kept.reserve(candidates.size());
        // The path is searched, so part of a folder name finds the files below it.
        for (int index : candidates)
            if (entries.at(index).lowerPath.contains(needle))
                kept.append(index);
    }
    // The rows and their reverse map change inside one reset, so a view never reads one without
    // the other.
    beginResetModel();
    rows = std::move(kept);
    // The reverse of rows, from entry to row, with -1 for entries that are filtered out. With five
    // entries and rows {4, 1} it becomes {-1, 1, -1, -1, 0}.
    rowOfEntry.fill(-1, entries.size());
    for (int row = 0; row < rows.size(); ++row)
        rowOfEntry[rows.at(row)] = row;
    appliedNeedle = needle;
    endResetModel();
    emit changed();
}

// A download can go on while its file is hidden by a search or gone from the list; there is no row
// to redraw then.
void BrowseModel::fileChanged(const QString &fileId) {
    const auto it = entryOf.constFind(fileId);
    if (it == entryOf.cend() || rowOfEntry.value(*it, -1) < 0)
        return;
    const QModelIndex at = index(rowOfEntry.at(*it));
    emit dataChanged(at, at);
}

void BrowseModel::allRowsChanged() {
    if (!rows.isEmpty())
        emit dataChanged(index(0), index(int(rows.size()) - 1));
}

void BrowseModel::publishPictures() {
    // Address and token are dereferenced without a test of their own, relying on
    // picturesAvailable().
    if (backend.publishPictures && picturesAvailable())
        backend.publishPictures(imageKey, *baseUrl, *heldToken);
}

// The pointer leads into entries and is good only until that list changes, so callers starting a
// task pass it a copy of the file.
const SharedFile *BrowseModel::find(const QString &fileId) const {
    const auto it = entryOf.constFind(fileId);
    return it == entryOf.cend() ? nullptr : &entries.at(*it).file;
}

void BrowseModel::restoreDownloadedState(const QList<SharedFile> &list) {
    const QHash<QString, DownloadRecord> records = backend.downloadedRecords(browsed.id);
    for (const SharedFile &file : list) {
        const auto record = records.constFind(file.id);
        if (record == records.cend() || record->sig != signatureOf(file))
            continue;
        const SavedLocation at{record->display.isEmpty() ? file.name : record->display, record->path,
                               record->uri};
        states.insert(file.id, DownloadState::done);
        // A copy deleted since is no longer on this device: the row offers to download it again.
        if (!backend.present || backend.present(at))
            locations.insert(file.id, at);
    }
}

bool BrowseModel::copyStillThere(const QString &fileId) {
    const auto at = locations.constFind(fileId);
    if (at == locations.cend() || !backend.present || backend.present(*at))
        return true;
    locations.remove(fileId);
    fileChanged(fileId);
    if (backend.notify)
        backend.notify(fileName(fileId) + QStringLiteral(" is no longer on this device"));
    return false;
}

// The file is held in both fileList and entries, so both have to drop it. Forgetting its state,
// location and tick keeps the selection count right.
void BrowseModel::removeFile(const QString &fileId) {
    if (fileList)
        fileList->removeIf([&](const SharedFile &file) { return file.id == fileId; });
    entries.removeIf([&](const Entry &entry) { return entry.file.id == fileId; });
    states.remove(fileId);
    locations.remove(fileId);
    selected.remove(fileId);
    entriesChanged();
}

QCoro::Task<void> BrowseModel::load() {
    const Alive self(this);
    const Backend b = backend;
    const Peer peer = browsed;
    const int generation = ++loadGeneration;

    const std::optional<QString> token = b.tokenFor(peer.id);
    if (!token) {
        setError(QStringLiteral("Not paired with this device."), false);
        co_return;
    }
    const QStringList candidates = b.resolveBaseUrls(peer);
    if (candidates.isEmpty()) {
        setError(QStringLiteral("Device is offline and no internet relay is set up."));
        co_return;
    }
    errorMessage.reset();
    fileList.reset();
    entries.clear();
    heldToken = token;
    publishPictures();
    entriesChanged();

    // A newer load takes over; an older one that ends later changes nothing.
    const auto current = [&] { return self && !self->closed && self->loadGeneration == generation; };
    std::exception_ptr lastFailure;
    bool refused = false;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString candidate = candidates.at(i);
        const auto timeout = i + 1 == candidates.size() ? lastCandidateTimeout : candidateTimeout;
        std::optional<QList<SharedFile>> answer;
        try {
            if (b.proveHost)
                co_await b.proveHost(candidate, *token, peer.id);
            answer = co_await b.listFiles(candidate, *token, timeout);
        } catch (const ProofError &) {
            // Something else answers under this device's name here; the next address may be the real one.
            refused = true;
            lastFailure = std::current_exception();
        } catch (const PairException &e) {
            // A refused token stays refused: only pairing again (from the device list) helps.
            if (current())
                self->setError(e.message(), !dynamic_cast<const TokenRefused *>(&e));
            co_return;
        } catch (const AnswerTooLarge &e) {
            // The host proved itself here; its other addresses would send the same. Nothing is kept.
            if (current())
                self->setError(e.message());
            co_return;
        } catch (...) {
            lastFailure = std::current_exception();
        }
        if (!answer)
            continue;
        if (!current())
            co_return;
        impostorFound = false;
        baseUrl = candidate;
        restoreDownloadedState(*answer);
        entries.clear();
        entries.reserve(answer->size());
        for (const SharedFile &file : *answer)
            entries.append(Entry{file, file.path.toLower(), file.name.toLower()});
        // Downloads that outlived an earlier visit of the page are shown and followed again.
        QList<SharedFile> running;
        if (b.activeDownload)
            for (const SharedFile &file : std::as_const(*answer))
                if (states.value(file.id) != DownloadState::downloading && b.activeDownload(peer.id, file.id))
                    running.append(file);
        fileList = std::move(answer);
        publishPictures();
        entriesChanged();
        for (const SharedFile &file : std::as_const(running))
            if (current())
                self->follow(file);
        co_return;
    }
    if (!current())
        co_return;
    self->impostorFound = refused;
    if (refused)
        self->setError(notPairedDeviceError());
    else
        self->setError(
            QStringLiteral("Could not load files. The sharing device may be offline or its app is in "
                           "the background.\n\n") +
            ::errorText(lastFailure));
}

QString BrowseModel::notPairedDeviceError() {
    return ClientService::notPairedDeviceMessage +
           QStringLiteral("\n\nThe device that answers under this name could not prove that it holds your "
                          "pairing, so nothing was sent to it. If that device's PIN was changed since, "
                          "forget it here and pair again.");
}

QCoro::Task<std::optional<SavedLocation>> BrowseModel::fetchToDevice(SharedFile file) {
    if (!baseUrl || !heldToken)
        co_return std::nullopt;
    const Alive self(this);
    const Backend b = backend;
    const QString id = file.id;
    states.insert(id, DownloadState::downloading);
    progress.insert(id, 0.0);
    progressStep.insert(id, 0);
    fileChanged(id);

    const auto onProgress = [self, id](double fraction) {
        if (!self || self->closed)
            return;
        self->progress.insert(id, fraction);
        const int step = int(fraction * progressSteps);
        // The row also says what the download waits for, once it does.
        const QString status = self->transferStatus(id);
        if (self->progressStep.value(id, -1) != step || self->shownStatus.value(id) != status) {
            self->progressStep.insert(id, step);
            self->shownStatus.insert(id, status);
            self->fileChanged(id);
        }
    };
    std::optional<SavedLocation> location;
    QString reason;
    try {
        location = co_await b.downloadToDevice(*baseUrl, *heldToken, file, browsed.id, onProgress);
    } catch (...) {
        location.reset();
        reason = ::errorText(std::current_exception());
    }
    if (!self || self->closed)
        co_return location;
    if (location)
        failureReasons.remove(id);
    else
        failureReasons.insert(id, reason);
    progress.remove(id);
    progressStep.remove(id);
    shownStatus.remove(id);
    if (location) {
        states.insert(id, DownloadState::done);
        locations.insert(id, *location);
    } else {
        states.insert(id, DownloadState::failed);
    }
    fileChanged(id);
    co_return location;
}

QString BrowseModel::transferStatus(const QString &fileId) const {
    return backend.transferStatus ? backend.transferStatus(browsed.id, fileId) : QString();
}

void BrowseModel::follow(const SharedFile &file) {
    [](QPointer<BrowseModel> self, SharedFile file) -> QCoro::Task<void> {
        co_await self->fetchToDevice(file);
    }(QPointer<BrowseModel>(this), file);
}

QCoro::Task<void> BrowseModel::download(SharedFile file) {
    const Alive self(this);
    const Backend b = backend;
    if (!baseUrl || !heldToken) {
        b.notify(QStringLiteral("Device is not reachable."));
        co_return;
    }
    const std::optional<SavedLocation> location = co_await fetchToDevice(file);
    if (!self || self->closed)
        co_return;
    if (location)
        b.notifySaved(QStringLiteral("Saved to ") + location->display, *location);
    else if (const QString reason = failureReasons.value(file.id); !reason.isEmpty())
        b.notify(QStringLiteral("Download failed: ") + file.name + QStringLiteral(" — ") + reason);
    else
        b.notify(QStringLiteral("Download failed: ") + file.name);
}

QCoro::Task<void> BrowseModel::downloadSelected() {
    const Alive self(this);
    const Backend b = backend;
    QList<SharedFile> batch;
    for (const SharedFile &file : filtered())
        if (selected.contains(file.id))
            batch.append(file);

    selectionMode = false;
    for (const SharedFile &file : batch) {
        const auto state = stateOf(file.id);
        if (state != DownloadState::downloading && state != DownloadState::queued)
            states.insert(file.id, DownloadState::queued);
    }
    allRowsChanged();
    emit changed();

    int succeeded = 0;
    if (b.startBatch && baseUrl && heldToken) {
        // The transfers own the batch: it goes on when the page closes, a few files at a time, and the
        // page follows each file while it is open.
        b.startBatch(*baseUrl, *heldToken, batch, browsed.id);
        std::vector<QCoro::Task<std::optional<SavedLocation>>> fetches;
        for (const SharedFile &file : batch)
            fetches.push_back(self->fetchToDevice(file));
        for (auto &fetch : fetches)
            if (co_await std::move(fetch))
                ++succeeded;
    } else {
        for (const SharedFile &file : batch) {
            if (!self || self->closed)
                co_return;
            if (co_await self->fetchToDevice(file))
                ++succeeded;
        }
    }
    if (!self || self->closed)
        co_return;
    selected.clear();
    allRowsChanged();
    emit changed();
    b.notify(batchSummary(succeeded, int(batch.size())));
}

QCoro::Task<void> BrowseModel::deleteConfirmed(SharedFile file) {
    if (!baseUrl || !heldToken || closed)
        co_return;
    const Alive self(this);
    const Backend b = backend;
    try {
        co_await b.deleteOnHost(*baseUrl, *heldToken, file.id);
    } catch (...) {
        b.notify(::errorText(std::current_exception()));
        co_return;
    }
    if (self && !self->closed)
        self->removeFile(file.id);
    b.notify(QStringLiteral("Deleted ") + quoted(file.name) + QStringLiteral(" on host"));
}

void BrowseModel::reload() {
    runDetached(this, "Load files", load());
}

// Lets running requests finish without touching the page, even before the object itself is
// destroyed.
void BrowseModel::close() {
    closed = true;
}

// The model opens nothing itself; the reply tells the page what to show. While selecting, a tap
// only ticks or unticks.
BrowseReply::Value BrowseModel::tap(const QString &fileId) {
    if (selectionMode) {
        toggle(fileId);
        return BrowseReply::Nothing;
    }
    const SharedFile *file = find(fileId);
    if (file && FileKinds::isImage(file->name) && picturesAvailable())
        return BrowseReply::Preview;
    return BrowseReply::Nothing;
}

// Entering selection mode affects how each row looks, so the first press refreshes them all. Once
// in that mode only the pressed row changes.
void BrowseModel::longPress(const QString &fileId) {
    const bool wasSelecting = selectionMode;
    selectionMode = true;
    selected.insert(fileId);
    if (wasSelecting)
        fileChanged(fileId);
    else
        allRowsChanged();
    emit changed();
}

void BrowseModel::toggle(const QString &fileId) {
    // remove() reports whether the id was there, so one call both tests and unticks.
    if (!selected.remove(fileId))
        selected.insert(fileId);
    fileChanged(fileId);
    emit changed();
}

void BrowseModel::startSelecting() {
    selectionMode = true;
    allRowsChanged();
    emit changed();
}

// Adds the rows that pass the present search to what is ticked already, including ticks on files
// now hidden.
void BrowseModel::selectAll() {
    for (int index : rows)
        selected.insert(entries.at(index).file.id);
    allRowsChanged();
    emit changed();
}

void BrowseModel::cancelSelection() {
    selectionMode = false;
    selected.clear();
    allRowsChanged();
    emit changed();
}

// Turns the download state into the control a row shows. A file without a state offers a plain
// download, and a finished one offers its menu only if its saved location is known.
FileControl::Value BrowseModel::control(const QString &fileId) const {
    const auto state = stateOf(fileId);
    if (!state)
        return FileControl::Download;
    switch (*state) {
    case DownloadState::queued:
        return FileControl::Queued;
    case DownloadState::downloading:
        return FileControl::Progress;
    case DownloadState::failed:
        return FileControl::Retry;
    case DownloadState::done:
        break;
    }
    return locations.contains(fileId) ? FileControl::Menu : FileControl::Again;
}

BrowseReply::Value BrowseModel::pressControl(const QString &fileId) {
    const FileControl::Value kind = control(fileId);
    if (kind == FileControl::Menu)
        return copyStillThere(fileId) ? BrowseReply::FileMenu : BrowseReply::Nothing;
    if (kind == FileControl::Download || kind == FileControl::Retry || kind == FileControl::Again)
        downloadFile(fileId);
    return BrowseReply::Nothing;
}

void BrowseModel::downloadFile(const QString &fileId) {
    if (const SharedFile *file = find(fileId))
        runDetached(this, "Download", download(*file));
}

void BrowseModel::downloadSelection() {
    if (!selected.isEmpty())
        runDetached(this, "Download selection", downloadSelected());
}

// Empty unless the row shows its menu. The value strings are those chooseFromMenu() compares with,
// so both must change together.
QVariantList BrowseModel::fileMenu(const QString &fileId) const {
    if (control(fileId) != FileControl::Menu)
        return {};
    const auto item = [](const QString &label, const QString &value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    };
    return {item(QStringLiteral("Open file"), QStringLiteral("open")),
            item(QStringLiteral("Open containing folder"), QStringLiteral("folder")),
            item(QStringLiteral("Download again"), QStringLiteral("again")),
            item(QStringLiteral("Delete from host"), QStringLiteral("delete"))};
}

void BrowseModel::chooseFromMenu(const QString &fileId, const QString &value) {
    if ((value == QLatin1String("open") || value == QLatin1String("folder")) && !copyStillThere(fileId))
        return;
    const auto location = locationOf(fileId);
    const Backend b = backend;
    if (value == QLatin1String("open") && location) {
        ReceiveMessages::safeOpen([open = b.open, at = *location] { return open(at); }, b.notify);
    } else if (value == QLatin1String("folder") && location) {
        ReceiveMessages::safeOpen([openFolder = b.openFolder, at = *location] { return openFolder(at); },
                                  b.notify);
    } else if (value == QLatin1String("again")) {
        downloadFile(fileId);
    } else if (value == QLatin1String("delete")) {
        requestDelete(fileId);
    }
}

// Deletes nothing, it only asks. The page answers with confirmDelete(), which looks the file up
// again, so a file that left the list in the meantime is not deleted.
void BrowseModel::requestDelete(const QString &fileId) {
    const SharedFile *file = find(fileId);
    if (!file || !baseUrl || !heldToken)
        return;
    emit deleteConfirmationRequested(fileId, QStringLiteral("Delete from host?"),
                                     QStringLiteral("This permanently deletes ") + quoted(file->name) +
                                         QStringLiteral(" on ") + browsed.name +
                                         QStringLiteral(". Your downloaded copy is not affected."));
}

// The key works only where the row's menu would offer deletion too.
void BrowseModel::deleteKey(const QString &fileId) {
    if (control(fileId) == FileControl::Menu)
        requestDelete(fileId);
}

void BrowseModel::confirmDelete(const QString &fileId) {
    if (const SharedFile *file = find(fileId))
        runDetached(this, "Delete", deleteConfirmed(*file));
}

void BrowseModel::openSaved(const QVariantMap &location) {
    const Backend b = backend;
    runDetached(
        this, "Open saved file",
        ReceiveMessages::safeOpen(
            [open = b.open, at = ReceiveValues::toLocation(location)] { return open(at); }, b.notify));
}

QString BrowseModel::imageSource(const char *provider, const QString &fileId) const {
    return QStringLiteral("image://") + QLatin1String(provider) + QLatin1Char('/') + imageKey +
           QLatin1Char('/') + fileId;
}

QString BrowseModel::previewSource(const QString &fileId) const {
    return picturesAvailable() ? imageSource(RemotePictures::pictureProvider, fileId) : QString();
}

QString BrowseModel::fileName(const QString &fileId) const {
    const SharedFile *file = find(fileId);
    return file ? file->name : QString();
}

// A row outside the list gives an empty id, which find() will not match to a file in the ordinary
// case.
QString BrowseModel::fileIdAt(int row) const {
    return row >= 0 && row < rows.size() ? entries.at(rows.at(row)).file.id : QString();
}

// The list is flat, so a valid parent, meaning a row, has no children.
int BrowseModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant BrowseModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rows.size())
        return {};
    const SharedFile &file = entries.at(rows.at(index.row())).file;
    switch (role) {
    case FileIdRole:
        return file.id;
    case NameRole:
        return file.name;
    case SubtitleRole: {
        const QString detail = file.path + QStringLiteral(" · ") + humanSize(file.size);
        const QString status =
            stateOf(file.id) == DownloadState::downloading ? transferStatus(file.id) : QString();
        return status.isEmpty() ? detail : detail + QStringLiteral(" · ") + status;
    }
    case IconRole:
        return FileKinds::iconFor(file.name);
    case IsImageRole:
        return FileKinds::isImage(file.name);
    case IsVideoRole:
        return FileKinds::isVideo(file.name);
    case ControlRole:
        return int(control(file.id));
    case ToolTipRole:
        switch (control(file.id)) {
        case FileControl::Queued:
            return QStringLiteral("Queued");
        case FileControl::Progress:
            return QString();
        case FileControl::Retry:
            return QStringLiteral("Failed — tap to retry");
        case FileControl::Menu:
            return QStringLiteral("Downloaded");
        case FileControl::Again:
            return QStringLiteral("Download again");
        case FileControl::Download:
            break;
        }
        return QStringLiteral("Download");
    case ProgressRole: {
        const double fraction = progress.value(file.id, 0.0);
        return fraction > 0 ? fraction : -1.0;
    }
    case SelectedRole:
        return selected.contains(file.id);
    case HighlightedRole:
        return selectionMode && selected.contains(file.id);
    case ThumbnailRole:
        if ((FileKinds::isImage(file.name) || FileKinds::isVideo(file.name)) && picturesAvailable())
            return imageSource(RemotePictures::thumbnailProvider, file.id);
        return QString();
    default:
        return {};
    }
}

QHash<int, QByteArray> BrowseModel::roleNames() const {
    // Named apart from the properties of the row they feed (a list row has its own title, icon and
    // highlight).
    return {{FileIdRole, "fileId"},   {NameRole, "fileName"},      {SubtitleRole, "detail"},
            {IconRole, "typeIcon"},   {IsImageRole, "isImage"},    {IsVideoRole, "isVideo"},
            {ControlRole, "control"}, {ToolTipRole, "controlTip"}, {ProgressRole, "progress"},
            {SelectedRole, "ticked"}, {HighlightedRole, "marked"}, {ThumbnailRole, "thumbnail"}};
}
