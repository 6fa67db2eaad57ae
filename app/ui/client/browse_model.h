#pragma once

#include "app_state.h"
#include "models/download_record.h"
#include "models/peer.h"
#include "models/shared_file.h"
#include "receive_states.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

#include "snackbar_queue.h"

enum class SortOrder { dateNewest, dateOldest, nameAsc };

enum class DownloadState { queued, downloading, done, failed };

// The file list of one paired device and everything done with it during one visit of its page: loading
// over the candidate addresses, search and order, selection, downloads with their per-file state, and
// the file actions. The rows of the model are the files as currently filtered and ordered.
//
// The page may close while a request runs; from then on results change nothing here (`close`, or the
// object being destroyed), except that a finished deletion is still told.
class BrowseModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap peer READ peerMap WRITE setPeerMap NOTIFY peerChanged)
    Q_PROPERTY(QString title READ title NOTIFY peerChanged)
    Q_PROPERTY(BrowseBody::Value body READ body NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    // The search field's text as typed; it becomes the query once typing pauses for searchDebounce.
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // The order as its position in sortOptions.
    Q_PROPERTY(int sortIndex READ sortIndex WRITE setSortIndex NOTIFY changed)
    Q_PROPERTY(QVariantList sortOptions READ sortOptions CONSTANT)
    // The preview's zoom range, for pinch and wheel alike.
    Q_PROPERTY(double minZoom MEMBER minZoomValue CONSTANT)
    Q_PROPERTY(double maxZoom MEMBER maxZoomValue CONSTANT)
    Q_PROPERTY(bool selecting READ selecting NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(QString selectionTitle READ selectionTitle NOTIFY changed)
    Q_PROPERTY(QString downloadSelectedLabel READ downloadSelectedLabel NOTIFY changed)
    Q_PROPERTY(bool picturesAvailable READ picturesAvailable NOTIFY changed)
    // The last load found, in place of the paired device, one that could not prove it holds the token.
    Q_PROPERTY(bool notPairedDevice READ notPairedDevice NOTIFY changed)
    // Whether "Retry" can help the error shown: not when the host refused the pairing.
    Q_PROPERTY(bool retryHelps READ retryHelps NOTIFY changed)
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY wiringChanged)
    Q_PROPERTY(OrvaneSnackbarQueue *messages READ messages WRITE setMessages NOTIFY wiringChanged)
public:
    enum Role {
        FileIdRole = Qt::UserRole + 1,
        NameRole,
        SubtitleRole,
        IconRole,
        IsImageRole,
        IsVideoRole,
        ControlRole, // FileControl
        ToolTipRole,
        ProgressRole, // the fraction, or -1 while it is unknown
        SelectedRole,
        HighlightedRole,
        ThumbnailRole // an image source, or "" when the row shows its type icon
    };

    struct Backend {
        std::function<std::optional<QString>(const QString &peerId)> tokenFor;
        std::function<QStringList(const Peer &)> resolveBaseUrls;
        std::function<QCoro::Task<QList<SharedFile>>(QString baseUrl, QString token,
                                                     std::chrono::milliseconds timeout)>
            listFiles;
        // Resolves when the host at the address has shown it holds the token; throws ProofError when it
        // could not. Left empty, candidates are listed without it.
        std::function<QCoro::Task<void>(QString baseUrl, QString token, QString peerId)> proveHost;
        std::function<QHash<QString, DownloadRecord>(const QString &peerId)> downloadedRecords;
        // Resolves to none on any failure; records the download when it succeeds.
        std::function<QCoro::Task<std::optional<SavedLocation>>(QString baseUrl, QString token,
                                                                SharedFile file, QString peerId,
                                                                std::function<void(double)> onProgress)>
            downloadToDevice;
        // The fraction done of a download of the file that runs now, whoever started it (an earlier visit
        // of this page, a batch, the automatic pass); left empty, none runs.
        std::function<std::optional<double>(const QString &peerId, const QString &fileId)> activeDownload;
        // Hands the files to the transfers as one batch, which goes on when the page closes; each is then
        // followed with downloadToDevice. Left empty, the files are fetched one by one from the page.
        std::function<void(QString baseUrl, QString token, QList<SharedFile> files, QString peerId)>
            startBatch;
        // What a download of the file under way says now ("42 % · …", "Waiting for Studio PC…"); "" for
        // none.
        std::function<QString(const QString &peerId, const QString &fileId)> transferStatus;
        std::function<QCoro::Task<void>(QString baseUrl, QString token, QString fileId)> deleteOnHost;
        // Whether a saved copy is still on this device; left empty, every copy counts as there.
        std::function<bool(const SavedLocation &)> present;
        std::function<QCoro::Task<void>(SavedLocation)> open;
        std::function<QCoro::Task<void>(SavedLocation)> openFolder;
        // A transient message, and the one that stays with an "Open" action for a saved file.
        std::function<void(const QString &)> notify;
        std::function<void(const QString &, const SavedLocation &)> notifySaved;
        // Where the picture loaders find the address and token of this page's pictures.
        std::function<void(const QString &key, const QString &baseUrl, const QString &token)> publishPictures;
        std::function<void(const QString &key)> withdrawPictures;
    };

    static constexpr std::chrono::milliseconds candidateTimeout{8000};
    static constexpr std::chrono::milliseconds lastCandidateTimeout{30000};
    // Long enough to take a burst of typing as one search, short enough not to be noticed.
    static constexpr std::chrono::milliseconds searchDebounce{60};
    static constexpr double minZoom = 1;
    static constexpr double maxZoom = 8;

    explicit BrowseModel(QObject *parent = nullptr);
    ~BrowseModel() override;

    void setBackend(Backend value) { backend = std::move(value); }
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    OrvaneSnackbarQueue *messages() const { return queue; }
    void setMessages(OrvaneSnackbarQueue *value);
    void setPeer(const Peer &value);
    const Peer &peer() const { return browsed; }
    QVariantMap peerMap() const;
    void setPeerMap(const QVariantMap &map);
    QString title() const { return browsed.name; }

    // State as the page shows it.
    const std::optional<QList<SharedFile>> &files() const { return fileList; }
    const std::optional<QString> &error() const { return errorMessage; }
    const std::optional<QString> &activeBaseUrl() const { return baseUrl; }
    const std::optional<QString> &token() const { return heldToken; }
    std::optional<DownloadState> stateOf(const QString &fileId) const;
    std::optional<double> progressOf(const QString &fileId) const;
    std::optional<SavedLocation> locationOf(const QString &fileId) const;
    QSet<QString> selectedIds() const { return selected; }
    bool isOpen() const { return !closed; }
    // The files the list shows: those matching the search, in the chosen order.
    QList<SharedFile> filtered() const;

    BrowseBody::Value body() const;
    QString errorText() const { return errorMessage.value_or(QString()); }
    QString emptyText() const;
    QString query() const { return search; }
    // Applies the search at once (and drops a pending typed text).
    void setQuery(const QString &text);
    QString searchText() const { return typed; }
    void setSearchText(const QString &text);
    SortOrder sortOrder() const { return order; }
    void setSortOrder(SortOrder value);
    int sortIndex() const { return int(order); }
    void setSortIndex(int index);
    // [{label, value}] of the sort menu, value being the index.
    static QVariantList sortOptions();
    // The preview's scale after the wheel turned by `angleDelta` (eighths of a degree), kept in range.
    Q_INVOKABLE static double wheelZoom(double scale, int angleDelta);
    bool selecting() const { return selectionMode; }
    int selectedCount() const { return int(selected.size()); }
    QString selectionTitle() const;
    QString downloadSelectedLabel() const;
    bool picturesAvailable() const { return baseUrl.has_value() && heldToken.has_value(); }
    bool notPairedDevice() const { return impostorFound; }
    bool retryHelps() const { return errorMessage.has_value() && retryUseful; }
    static QString notPairedDeviceError();
    QString pictureKey() const { return imageKey; }

    // "Downloaded " + successes + " of " + size + " file(s)".
    static QString batchSummary(int succeeded, int size);
    static QString signatureOf(const SharedFile &file);

    // Operations; each coroutine is also started by the invokable of the same purpose below.
    QCoro::Task<void> load();
    QCoro::Task<std::optional<SavedLocation>> fetchToDevice(SharedFile file);
    QCoro::Task<void> download(SharedFile file);
    QCoro::Task<void> downloadSelected();
    QCoro::Task<void> deleteConfirmed(SharedFile file);

    Q_INVOKABLE void reload();
    Q_INVOKABLE void close();
    // A row was tapped: Preview when the page should show the picture.
    Q_INVOKABLE BrowseReply::Value tap(const QString &fileId);
    Q_INVOKABLE void longPress(const QString &fileId);
    Q_INVOKABLE void toggle(const QString &fileId);
    Q_INVOKABLE void startSelecting();
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void cancelSelection();
    // The row's status control was pressed: FileMenu when the page should open the file menu.
    Q_INVOKABLE BrowseReply::Value pressControl(const QString &fileId);
    Q_INVOKABLE void downloadFile(const QString &fileId);
    Q_INVOKABLE void downloadSelection();
    // [{label, value}] of a downloaded file's menu.
    Q_INVOKABLE QVariantList fileMenu(const QString &fileId) const;
    Q_INVOKABLE void chooseFromMenu(const QString &fileId, const QString &value);
    // Asks the page for a confirmation through deleteConfirmationRequested.
    Q_INVOKABLE void requestDelete(const QString &fileId);
    Q_INVOKABLE void confirmDelete(const QString &fileId);
    // The Delete key on a row: asks as the file menu's "Delete from host" does, for the files whose
    // menu offers it (downloaded ones); other files are left alone.
    Q_INVOKABLE void deleteKey(const QString &fileId);
    // The "Open" action of a "Saved to" message.
    Q_INVOKABLE void openSaved(const QVariantMap &location);
    Q_INVOKABLE QString previewSource(const QString &fileId) const;
    Q_INVOKABLE QString fileName(const QString &fileId) const;
    // The id of the file shown in a row of the list, "" past its end.
    Q_INVOKABLE QString fileIdAt(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void peerChanged();
    void changed();
    void searchTextChanged();
    void wiringChanged();
    void deleteConfirmationRequested(const QString &fileId, const QString &title, const QString &text);

private:
    struct Entry {
        SharedFile file;
        QString lowerPath;
        QString lowerName;
    };

    void wire();
    void setError(const QString &message, bool retryUseful = true);
    void entriesChanged();
    void ensureOrdered();
    void rebuildRows();
    void filterFrom(const QList<int> &candidates, const QString &needle);
    void fileChanged(const QString &fileId);
    void allRowsChanged();
    void publishPictures();
    const SharedFile *find(const QString &fileId) const;
    void restoreDownloadedState(const QList<SharedFile> &list);
    // Shows and follows a download of the file that is already under way.
    void follow(const SharedFile &file);
    QString transferStatus(const QString &fileId) const;
    void removeFile(const QString &fileId);
    // False, after showing the row as not on this device, when its saved copy has gone.
    bool copyStillThere(const QString &fileId);
    FileControl::Value control(const QString &fileId) const;
    QString imageSource(const char *provider, const QString &fileId) const;

    Backend backend;
    QPointer<AppState> state;
    QPointer<OrvaneSnackbarQueue> queue;
    Peer browsed;
    std::optional<QList<SharedFile>> fileList;
    QList<Entry> entries;
    std::optional<QString> errorMessage;
    bool retryUseful = true;
    QString search;
    std::optional<QString> baseUrl;
    std::optional<QString> heldToken;
    QHash<QString, double> progress;
    QHash<QString, int> progressStep;
    QHash<QString, QString> shownStatus; // what the row of a download under way says of it
    // Why the last download of a file failed, when something said so; shown with the failure.
    QHash<QString, QString> failureReasons;
    QHash<QString, DownloadState> states;
    QHash<QString, SavedLocation> locations;
    bool selectionMode = false;
    QSet<QString> selected;
    SortOrder order = SortOrder::dateNewest;

    double minZoomValue = minZoom;
    double maxZoomValue = maxZoom;
    QString typed;
    QTimer searchDelay;
    // Every entry in the chosen order, sorted once per list and order rather than per keystroke.
    QList<int> ordered;
    bool orderedValid = false;
    QString appliedNeedle; // the lower-cased search that `rows` was filtered by
    QList<int> rows;       // indexes into entries, in list order
    QList<int> rowOfEntry; // entry index to row, -1 when filtered out
    QHash<QString, int> entryOf;
    QString imageKey;
    bool impostorFound = false;
    int loadGeneration = 0;
    bool closed = false;
};
