#pragma once

#include "models/download_record.h"
#include "models/peer.h"
#include "models/shared_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ClientService;
class PeerAddressing;

// Every download of this device, whoever asked for it (a browse page, a batch, the automatic pass): one
// owner, so a page that closes leaves its downloads running and a page that opens again finds them.
//
// Each download writes into "<final name>.part" in the download folder; the part is created (exclusively)
// when the download is asked for, which claims the final name, and takes that name only once it holds
// the listed size. What arrived stays in the part whatever breaks the download, and the next attempt asks
// the host for the rest ("Range", with the "ETag" of the first answer as "If-Range"). The downloads not
// finished are kept in a small journal beside the settings, written at each change of state (not of
// bytes: the part's size says how far it got), so a program that quits or is killed takes them up again
// at its next start.
//
// A download that could not reach its host waits and tries again by itself, after 2, 4, 8 … 60 seconds,
// and at once when the host may be back (hostMayBeBack). Each attempt proves the host anew before its
// token is sent, so a retry after the network changed is never refused for a proof forgotten meanwhile.
class TransfersService : public QObject {
    Q_OBJECT
public:
    enum class State { queued, running, waiting, paused, failed, done };
    enum class Origin { single, batch, automatic };

    struct Transfer {
        QString key; // peer id + "/" + file id: one download of a file from a device at a time
        QString peerId;
        QString peerName;
        SharedFile file;
        QString path;   // the final name; the bytes go to path + ".part" until it is complete
        QString folder; // where it is saved when given by the caller; else the download folder
        Origin origin = Origin::single;
        QString batch; // empty but for a batch's files
        State state = State::queued;
        QString reason; // why it failed or waits, in words
        qint64 received = 0;
        QByteArray entityTag;
        double bytesPerSecond = 0;
        // No byte for a while while running (counted from the last byte, or from the start).
        std::chrono::steady_clock::time_point lastProgress;
        int attempts = 0; // unreachable attempts in a row, for the back-off
        std::optional<std::chrono::steady_clock::time_point> nextAttempt;
        QDateTime endedAt;
        QString baseUrl; // tried first, when the caller named one
        QString token;   // when the caller named one
        QString partPath() const { return path + QStringLiteral(".part"); }
    };

    struct Parts {
        ClientService *client = nullptr;
        PeerAddressing *addressing = nullptr;
        std::function<std::optional<QString>(const QString &peerId)> tokenFor;
        // The saved peer, or none once it was forgotten.
        std::function<std::optional<Peer>(const QString &peerId)> peerOf;
        std::function<QString()> folder; // where files are saved now
        // Records a finished download (the received-files record); called before it counts as done.
        std::function<QCoro::Task<void>(Transfer transfer)> record;
        QString journalPath;
    };

    // Downloads running at once: a few, so that many small files don't each wait for a round trip, and
    // not more, so that one large file is not starved.
    static constexpr int concurrent = 3;
    static constexpr std::chrono::milliseconds firstBackoff{2000};
    static constexpr std::chrono::milliseconds longestBackoff{60000};
    // A running download that got no byte for this long is told as waiting for its host.
    static constexpr std::chrono::milliseconds stallShown{5000};
    // Changes of state are written to the journal together, at most this often.
    static constexpr std::chrono::milliseconds journalDelay{1000};
    // A download with more than this left has its tag written at once.
    static constexpr qint64 bigPart = 8 << 20;
    // How many ended downloads the list keeps.
    static constexpr int recentKept = 50;

    explicit TransfersService(Parts parts, QObject *parent = nullptr);
    ~TransfersService() override;

    // Reads the journal: the downloads it names are taken up again (paused ones stay paused, failed ones
    // failed), and the parts of those whose device was forgotten are removed, as are partial files left
    // by earlier versions of this program. Call once, at start. With `wanted`, only the downloads it
    // takes (by key) are taken up; the others stay in the journal as they are, for whoever wants them.
    void restore(std::function<bool(const QString &key)> wanted = {});

    // Starts a download, or gives the key of the one already under way for the same file from the same
    // device. Throws AppError when no name can be claimed in the download folder.
    // `baseUrl` and `token`, when given, are where the caller reached the device (tried first) and the
    // token it used; otherwise the device's addresses and the saved token are used. `folder`, when
    // given, is where this file is saved instead of the download folder.
    QString start(const Peer &peer, const SharedFile &file, Origin origin = Origin::single,
                  const QString &batch = QString(), const QString &baseUrl = QString(),
                  const QString &token = QString(), const QString &folder = QString());
    // Starts a batch; its files share the batch's id for pausing, cancelling and its end.
    QString startBatch(const Peer &peer, const QList<SharedFile> &files, const QString &baseUrl = QString(),
                       const QString &token = QString());
    // Starts (or joins) a download and resolves when it ends: where it was saved, or none when it failed,
    // was cancelled or waits for its host.
    QCoro::Task<std::optional<SavedLocation>> fetch(Peer peer, SharedFile file, Origin origin,
                                                    QString baseUrl = QString(), QString token = QString());
    // Resolves when the download has ended as fetch does; with `throughWaits`, a download waiting for its
    // host is waited for too (it goes on by itself), and only done, failed, paused or cancelled end it.
    QCoro::Task<std::optional<SavedLocation>> outcome(QString key, bool throughWaits = false);
    // The fraction done of a download of the file that is running or queued now.
    std::optional<double> activeFraction(const QString &peerId, const QString &fileId) const;

    void pause(const QString &key);
    void resume(const QString &key);
    // Stops the download and removes its part; a finished file stays.
    void cancel(const QString &key);
    // Tries a failed or waiting download again at once.
    void retry(const QString &key);
    void pauseBatch(const QString &batch);
    void resumeBatch(const QString &batch);
    void cancelBatch(const QString &batch);
    // The network changed, or a host was seen again: every download waiting for a host tries now.
    void hostMayBeBack();
    // Forgets the ended downloads from the list.
    void clearEnded();

    const Transfer *find(const QString &key) const;
    const Transfer *findFile(const QString &peerId, const QString &fileId) const;
    // In the order asked for.
    QList<Transfer> transfers() const;
    // Running, queued, waiting or paused: what quitting would interrupt.
    int unfinishedCount() const;
    int runningCount() const;

    static QString keyOf(const QString &peerId, const QString &fileId);

    // Tests: a quicker back-off.
    void setBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // Stops every download where it is, keeping the parts and the journal for the next start.
    void dispose();

signals:
    // A download's state or bytes changed; `key` names it.
    void transferChanged(const QString &key);
    // A download was added to or removed from the list.
    void listChanged();
    // A download ended: done, failed, cancelled, or waiting for its host.
    void transferEnded(const QString &key);
    // Every file of a batch ended: `succeeded` of `total` are saved.
    void batchEnded(const QString &batch, const QString &peerName, int succeeded, int total);

private:
    // Where a transfer's part is claimed: its own folder, or the download folder of the settings.
    QString folderFor(const QString &own) const;
    QCoro::Task<void> run(QString key, int generation);
    void pump();
    void finish(Transfer &transfer, State state, const QString &reason);
    void scheduleRetry(Transfer &transfer);
    void stopRunning(Transfer &transfer);
    void removeEnded();
    void checkBatch(const QString &batch);
    void tick();
    void writeJournal();
    void writeJournalNow();
    Transfer *get(const QString &key);

    Parts parts;
    QList<QString> order; // keys, oldest first
    QHash<QString, Transfer> all;
    QHash<QString, int> generations;            // bumped whenever a run is made stale
    QHash<QString, QPointer<QObject>> stoppers; // deleted to abort a running download
    QHash<QString, bool> unwinding;             // a run whose coroutine has not returned yet
    QHash<QString, QTimer *> retryTimers;       // children of this service
    QHash<QString, qint64> lastTickBytes;
    // Journal entries restore was not to take up, by key: written back as they were.
    QList<std::pair<QString, QJsonObject>> heldEntries;
    QTimer ticker;
    QTimer journalTimer;
    std::chrono::milliseconds backoffFirst = firstBackoff;
    std::chrono::milliseconds backoffLongest = longestBackoff;
    bool disposed = false;
    bool journalOwned = false; // restored, or started a download
    bool inBatch = false;      // startBatch writes the journal once for all its files
};
