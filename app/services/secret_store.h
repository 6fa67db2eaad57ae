#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

// Keeps the secret preference values (keys, PIN, tokens) in the user's protected storage: the system
// keychain when one answers, otherwise a file readable only by the user. All values live in memory and
// are written as one entry; a change is visible at once and persisted in the background.
class SecretStore : public QObject {
    Q_OBJECT
public:
    enum class Backend { automatic, keychain, file };

    SecretStore(QString serviceName, QString fallbackFile, Backend backend, QObject *parent = nullptr);

    // Reads the stored values; picks the file when the keychain has no working backend.
    QCoro::Task<void> load();

    bool contains(const QString &key) const { return values.contains(key); }
    QJsonValue value(const QString &key) const { return values.value(key); }
    void setValue(const QString &key, const QJsonValue &value);
    void remove(const QString &key);

    // Completes when every change made so far has been persisted.
    QCoro::Task<void> flush();

    Backend activeBackend() const { return active; }
    QString fallbackFilePath() const { return fallbackFile; }

signals:
    void persisted();

private:
    void schedulePersist();
    QCoro::Task<void> persistLoop();
    QCoro::Task<bool> writeKeychain(const QByteArray &data);
    bool writeFile(const QByteArray &data);
    QJsonObject readFile() const;

    QString serviceName;
    QString fallbackFile;
    Backend requested;
    Backend active = Backend::file;
    QJsonObject values;
    quint64 generation = 0; // bumped on every change
    quint64 persistedGeneration = 0;
    bool writing = false;
};
