#pragma once

#include "models/peer.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

// Which addresses reach a paired device, in the order to try them: its LAN addresses while discovery sees
// it there, then its relay address. A LAN address that failed lately is tried last for a while, so a
// device that left the network is reached through the relay without waiting for the LAN first.
//
// Anyone can advertise a device's id, so one id may have several LAN addresses. The one that last
// answered goes first, then the newest; only a few are tried, so a crowd of adverts cannot keep the relay
// waiting long.
class PeerAddressing {
public:
    struct Sources {
        std::function<QString()> relayUrl;      // the relay's base URL as stored; empty: none
        std::function<QList<Peer>()> livePeers; // what discovery sees now, newest first within an id
        std::function<QDateTime()> clock;       // empty: the system clock
    };

    static constexpr std::chrono::seconds lanFailureWindow{120};
    static constexpr qsizetype maxLanAddresses = 4;

    explicit PeerAddressing(Sources sources);

    QStringList baseUrls(const Peer &peer);
    std::optional<QString> baseUrl(const Peer &peer);
    std::optional<QString> relayBaseFor(const QString &peerId) const;
    // Every LAN base URL discovery sees for the id now, newest first.
    QStringList lanAddresses(const QString &peerId) const;

    // What happened at an address of `peerId`. Only LAN addresses are held back after a failure: the
    // relay address is the way left when the LAN fails.
    void failed(const QString &peerId, const QString &baseUrl);
    void answered(const QString &peerId, const QString &baseUrl);
    // On another network, addresses may belong to other devices: every failure and answer is forgotten.
    void forgetFailures() {
        failures.clear();
        lastAnswered.clear();
    }
    // LAN base URL -> its last failure, as recorded (for diagnostics and tests).
    const QHash<QString, QDateTime> &lanFailures() const { return failures; }

private:
    bool recentlyFailed(const QString &baseUrl);
    bool isRelayAddress(const QString &peerId, const QString &baseUrl) const;
    QDateTime now() const;

    Sources sources;
    QHash<QString, QDateTime> failures;
    // Peer id -> the LAN base URL that answered last.
    QHash<QString, QString> lastAnswered;
};
