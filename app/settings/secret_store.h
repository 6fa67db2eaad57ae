#pragma once

#include "settings/keychain_access.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// How often a keychain that answers with an error is asked again before giving up.
struct KeychainRetry {
    int attempts = 4;
    std::chrono::milliseconds firstDelay{250}; // doubled after each failed attempt
};

// Keeps the secret preference values (keys, PIN, tokens) in the user's protected storage: the system
// keychain when one exists, otherwise a file readable only by the user. All values live in memory and
// are written as one entry; a change is visible at once and persisted in the background. Another program
// may share the entry (the command line beside a running host), so each write starts from the stored
// entry and puts in only the values this store changed.
//
// A keychain that exists but fails is never mistaken for an empty one: the read is retried, and when it
// still fails the store is "unreadable" for this run. Then nothing is written back, so the identity kept
// in the keychain survives until a later run can read it.
class SecretStore : public QObject {
    Q_OBJECT
public:
    enum class Backend { automatic, keychain, file };

    SecretStore(QString serviceName, QString fallbackFile, Backend backend,
                std::shared_ptr<KeychainAccess> keychain = {}, KeychainRetry retry = {},
                QObject *parent = nullptr);

    // Reads the stored values. Never throws; what went wrong is in `problems`.
    QCoro::Task<void> load();

    // False when the stored values could not be read this run (they may exist but are unknown).
    bool readable() const { return !unreadable; }

    bool contains(const QString &key) const { return values.contains(key); }
    QJsonValue value(const QString &key) const { return values.value(key); }
    void setValue(const QString &key, const QJsonValue &value);
    void remove(const QString &key);

    // Completes when every change made so far has been persisted; throws AppError with a message for
    // people when the latest write failed.
    QCoro::Task<void> flush();

    // Takes what another program stored meanwhile; values changed here and not yet written stay. Gives
    // the keys whose values changed.
    QCoro::Task<QStringList> reload();

    Backend activeBackend() const { return active; }
    QString fallbackFilePath() const { return fallbackFile; }

signals:
    void persisted();
    // A write found values another program stored meanwhile and took them (the keys).
    void changedElsewhere(const QStringList &keys);
    // Something people should know about their secrets (a read or write failed, a fallback was used).
    void problem(const QString &message);

private:
    void schedulePersist();
    QCoro::Task<void> persistLoop();
    QCoro::Task<KeychainAccess::Result> withRetries(bool write, QByteArray data);
    QString writeFile(const QByteArray &data);
    // The entry as stored now; nothing when it cannot be read.
    QCoro::Task<std::optional<QJsonObject>> readStored();
    void touchAll();
    // Takes the values of `stored` for every key not changed here since (`pending` and `touched`).
    QStringList adopt(const QJsonObject &stored, const QSet<QString> &pending);
    bool readFile(QJsonObject &out, QString &error) const;
    void report(const QString &message);

    QString serviceName;
    QString fallbackFile;
    Backend requested;
    std::shared_ptr<KeychainAccess> keychain;
    KeychainRetry retry;
    Backend active = Backend::file;
    bool unreadable = false;
    QString unreadableReason;
    QJsonObject values;
    QSet<QString> touched;  // keys changed here and not yet written
    quint64 generation = 0; // bumped on every change
    quint64 persistedGeneration = 0;
    bool writing = false;
    QString writeError; // of the latest write; empty when it succeeded
    int waiters = 0;    // callers inside `flush`
};
