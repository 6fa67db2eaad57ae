#include "secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace {
const QString entryName = QStringLiteral("secrets");
}

SecretStore::SecretStore(QString service, QString file, Backend backend, QObject *parent)
    : QObject(parent), serviceName(std::move(service)), fallbackFile(std::move(file)), requested(backend) {}

QJsonObject SecretStore::readFile() const {
    QFile f(fallbackFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const auto doc = QJsonDocument::fromJson(f.readAll());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QCoro::Task<void> SecretStore::load() {
    if (requested == Backend::file) {
        active = Backend::file;
        values = readFile();
        co_return;
    }
    auto *job = new QKeychain::ReadPasswordJob(serviceName, this);
    job->setAutoDelete(true);
    job->setKey(entryName);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    const auto error = job->error();
    if (error == QKeychain::NoError) {
        active = Backend::keychain;
        const auto doc = QJsonDocument::fromJson(job->binaryData());
        values = doc.isObject() ? doc.object() : QJsonObject();
    } else if (error == QKeychain::EntryNotFound) {
        active = Backend::keychain;
        // Values written while no keychain answered move into the keychain on the next change.
        values = readFile();
        if (!values.isEmpty())
            schedulePersist();
    } else if (requested == Backend::keychain) {
        qWarning() << "Keychain unavailable:" << job->errorString();
        active = Backend::keychain;
    } else {
        qInfo() << "No keychain service; keeping secrets in" << fallbackFile;
        active = Backend::file;
        values = readFile();
    }
}

void SecretStore::setValue(const QString &key, const QJsonValue &value) {
    values.insert(key, value);
    schedulePersist();
}

void SecretStore::remove(const QString &key) {
    if (!values.contains(key))
        return;
    values.remove(key);
    schedulePersist();
}

void SecretStore::schedulePersist() {
    ++generation;
    if (!writing)
        persistLoop();
}

QCoro::Task<void> SecretStore::persistLoop() {
    writing = true;
    while (persistedGeneration != generation) {
        const quint64 target = generation;
        const QByteArray data = QJsonDocument(values).toJson(QJsonDocument::Compact);
        bool ok = false;
        if (active == Backend::keychain) {
            ok = co_await writeKeychain(data);
            if (ok && QFile::exists(fallbackFile))
                QFile::remove(fallbackFile);
        } else {
            ok = writeFile(data);
        }
        if (!ok)
            qWarning() << "Could not persist protected settings";
        persistedGeneration = target;
    }
    writing = false;
    emit persisted();
}

QCoro::Task<bool> SecretStore::writeKeychain(const QByteArray &data) {
    auto *job = new QKeychain::WritePasswordJob(serviceName, this);
    job->setAutoDelete(true);
    job->setKey(entryName);
    job->setBinaryData(data);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error() == QKeychain::NoError;
}

bool SecretStore::writeFile(const QByteArray &data) {
    QDir().mkpath(QFileInfo(fallbackFile).absolutePath());
    QSaveFile f(fallbackFile);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Restrict the temporary file before any secret reaches it.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(data);
    return f.commit();
}

QCoro::Task<void> SecretStore::flush() {
    while (writing || persistedGeneration != generation) {
        if (!writing)
            persistLoop();
        co_await qCoro(this, &SecretStore::persisted);
    }
}
