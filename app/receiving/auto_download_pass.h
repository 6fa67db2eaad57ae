#pragma once

#include "models/download_record.h"
#include "models/peer.h"
#include "models/shared_file.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ClientService;
class PeerAddressing;
class SettingsService;

// The automatic download: for each saved peer with auto-download on, fetches the files that are new or
// changed there since the chosen moment. Only a host that proves it holds this device's token is given
// it; a host that refused the token is not asked again until the person pairs anew. One pass at a time.
class AutoDownloadPass : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds listTimeout{8000};

    using Fetch = std::function<QCoro::Task<std::optional<SavedLocation>>(QString baseUrl, QString token,
                                                                          SharedFile file, QString peerId)>;
    struct Parts {
        SettingsService *settings = nullptr;
        ClientService *client = nullptr;
        PeerAddressing *addressing = nullptr;
        std::function<QList<Peer>()> peers;                       // the saved peers
        std::function<bool(const QString &peerId)> pairingNeeded; // its host refused the token
        Fetch fetch; // saves one file on this device and records it with fileSignature
    };

    // The files done (the one under way counted) and in all, for the peer a pass fetches from now.
    struct Progress {
        int current = 0;
        int total = 0;
    };

    // What one pass takes from one host at most; the rest waits for the next pass, in the order of the
    // listing. A pass comes every few seconds, so this only spreads a large catch-up (a camera roll of
    // a few hundred photos, a handful of videos) over a few passes, while a host that lists more than
    // that, or gives its files new names every time so that all of them look new, cannot hold a pass
    // (and every other peer after it) for hours. What all passes write together is bounded by the free
    // space each download leaves (ClientService::download). A single file larger than the byte budget
    // is taken alone, as the first of a pass.
    struct Budget {
        int files = 1000;
        qint64 bytes = qint64(10) << 30;
    };

    explicit AutoDownloadPass(Parts parts, QObject *parent = nullptr);

    // What tells a changed file from the one fetched before.
    static QString fileSignature(const SharedFile &file);

    QCoro::Task<void> run();
    bool running() const { return isRunning; }
    std::optional<Progress> progress(const QString &peerId) const;
    // Shows a pass under way without running one (scenes and screenshots).
    void setProgressForTests(const QString &peerId, Progress progress);
    void setBudget(Budget value) { budget = value; }
    // Runs a pass every `interval` from now on.
    void startPeriodic(std::chrono::milliseconds interval);
    // No pass starts after this, and one under way stops at its next step.
    void dispose();

signals:
    // Each pass that ends (tests and diagnostics).
    void finished();
    // The files counted by progress() changed.
    void progressChanged();
    // A pass brought `count` files from `peer`, the last saved at `lastPath`.
    void fetched(const Peer &peer, int count, const QString &lastPath);

private:
    QCoro::Task<void> fetchFrom(Peer peer);

    Parts parts;
    Budget budget;
    bool isRunning = false;
    bool disposed = false;
    QHash<QString, Progress> passProgress;
    std::unique_ptr<QTimer> periodic;
};
