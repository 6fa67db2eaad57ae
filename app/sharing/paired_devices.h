#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class SettingsService;

// One device that holds access to this host: the tokens it was issued, told apart by the device id it
// paired with.
struct PairedDevice {
    // The device id sent when pairing; a token stored before pairings were recorded has none and is
    // named "token-" and 8 hex digits of its digest (never the token itself).
    QString id;
    QString name;
    std::optional<QDateTime> pairedAt; // its latest pairing; unknown for tokens stored without a record
    std::optional<QDateTime> lastSeen; // its latest request with a token, if any since pairing
    int filesFetched = 0;              // files it asked for, repeats within the share log's span once
    int tokens = 0;

    friend bool operator==(const PairedDevice &, const PairedDevice &) = default;
};

// The devices paired with this host, read from the issued tokens and the record kept with each (kept
// with the tokens in protected storage): listed, revoked one device at a time, and their use noted.
// Noted use is written at most once per `writeDelay`, and by `flush`.
class PairedDevices : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultWriteDelay{10'000};

    explicit PairedDevices(SettingsService *settings, QObject *parent = nullptr);
    ~PairedDevices() override;

    // Most recently seen (or, never seen, paired) first.
    QList<PairedDevice> list() const;
    // Revokes every token of the device `id` and no other; false when no token is that device's.
    QCoro::Task<bool> revoke(QString id);
    // A request carried `token`; `fileFetched`: it asked for a file not asked for just before. Tokens
    // not issued (revoked meanwhile) are left alone.
    void touch(const QString &token, const QDateTime &when, bool fileFetched);
    // Writes the use noted so far now. Throws AppError when protected storage refuses it.
    QCoro::Task<void> flush();

    void setWriteDelay(std::chrono::milliseconds delay) { writeTimer.setInterval(delay); }

    // The id a token without a record goes by.
    static QString anonymousId(const QString &token);

signals:
    // The list or a device's use changed.
    void changed();

private:
    struct Use {
        QDateTime seen;
        int files = 0;
    };
    QCoro::Task<void> writeUse();

    SettingsService *settings;
    QHash<QString, Use> pending; // token -> use not written yet
    QTimer writeTimer;
};
