#include "secret_store.h"

#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {
const QString entryName = QStringLiteral("secrets");
// Whose secrets these are: paired devices and the relay know this device by it.
const QString identityKey = QStringLiteral("host_key");
} // namespace

SecretStore::SecretStore(QString service, QString file, Backend backend,
                         std::shared_ptr<KeychainAccess> access, KeychainRetry retryPolicy, QObject *parent)
    : QObject(parent), serviceName(std::move(service)), fallbackFile(std::move(file)), requested(backend),
      keychain(access ? std::move(access) : KeychainAccess::system()), retry(retryPolicy) {}

void SecretStore::report(const QString &message) {
    qCWarning(lcSettings).noquote() << message;
    emit problem(message);
}

// A missing file is an empty store; a file that exists but cannot be read or decoded is not.
bool SecretStore::readFile(QJsonObject &out, QString &error) const {
    out = {};
    QFile f(fallbackFile);
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
        return false;
    }
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(f.readAll(), &parseError);
    if (!doc.isObject()) {
        error = QStringLiteral("the file is damaged (%1)").arg(parseError.errorString());
        return false;
    }
    out = doc.object();
    return true;
}

// Uses copies only: the store may be gone by the time an answer or a retry comes.
QCoro::Task<KeychainAccess::Result> SecretStore::withRetries(bool write, QByteArray data) {
    const auto access = keychain;
    const QString service = serviceName;
    const KeychainRetry policy = retry;
    auto delay = policy.firstDelay;
    KeychainAccess::Result result;
    for (int attempt = 1;; ++attempt) {
        // One named task awaited once: GCC 12 runs both awaits of `c ? co_await a : co_await b`, and
        // with an await in each branch of an `if` it destroys the other branch's never-made task when
        // the loop goes round again.
        auto answer = write ? access->write(service, entryName, data) : access->read(service, entryName);
        result = co_await answer;
        if (result.status != KeychainAccess::Status::failed || attempt >= policy.attempts)
            co_return result;
        co_await QCoro::sleepFor(delay);
        delay *= 2;
    }
}

QCoro::Task<void> SecretStore::load() {
    QJsonObject fromFile;
    QString fileError;
    const bool fileRead = readFile(fromFile, fileError);
    const auto fileUnreadable = [&] {
        unreadable = true;
        unreadableReason = QStringLiteral("%1 could not be read: %2").arg(fallbackFile, fileError);
        report(QStringLiteral("Your pairing PIN, host key and access tokens could not be read (%1). Sendwick "
                              "keeps them unchanged and does not save secrets until this is fixed.")
                   .arg(unreadableReason));
    };

    if (requested == Backend::file) {
        active = Backend::file;
        if (fileRead)
            values = fromFile;
        else
            fileUnreadable();
        co_return;
    }

    const auto result = co_await withRetries(false, {});
    switch (result.status) {
    case KeychainAccess::Status::ok: {
        active = Backend::keychain;
        const auto doc = QJsonDocument::fromJson(result.data);
        values = doc.isObject() ? doc.object() : QJsonObject();
        if (fileRead && !fromFile.isEmpty()) {
            // The file holds values that the keychain refused earlier, so they are the newer ones, unless
            // it carries another identity: then a run that could not read the keychain made it, and the
            // keychain's identity, the one paired devices know, stays. The file only adds what it lacks.
            const QJsonValue held = values.value(identityKey);
            const QJsonValue inFile = fromFile.value(identityKey);
            const bool sameIdentity = !held.isString() || !inFile.isString() || held == inFile;
            if (!sameIdentity)
                qCWarning(lcSettings).noquote()
                    << fallbackFile
                    << "holds another host key than the system keyring; the keyring's is kept";
            for (auto it = fromFile.begin(); it != fromFile.end(); ++it)
                if (sameIdentity || !values.contains(it.key()))
                    values.insert(it.key(), it.value());
            touchAll();
            schedulePersist();
        }
        break;
    }
    case KeychainAccess::Status::notFound:
        active = Backend::keychain;
        if (!fileRead) {
            fileUnreadable();
            break;
        }
        // Values written while no keychain took them move into the keychain now.
        values = fromFile;
        if (!values.isEmpty()) {
            touchAll();
            schedulePersist();
        }
        break;
    case KeychainAccess::Status::locked:
        active = Backend::keychain;
        unreadable = true;
        unreadableReason = QStringLiteral("the system keyring is locked");
        if (fileRead)
            values = fromFile;
        report(
            QStringLiteral("Your pairing PIN, host key and access tokens could not be read because the "
                           "system keyring is locked. They stay unchanged there; pairing and the relay are "
                           "off until the keyring is unlocked and Sendwick is restarted."));
        break;
    case KeychainAccess::Status::noBackend:
        if (requested == Backend::automatic) {
            qCInfo(lcSettings).noquote() << "No keychain service; keeping secrets in" << fallbackFile;
            active = Backend::file;
            if (fileRead)
                values = fromFile;
            else
                fileUnreadable();
            break;
        }
        [[fallthrough]];
    case KeychainAccess::Status::denied:
    case KeychainAccess::Status::failed:
        active = Backend::keychain;
        unreadable = true;
        unreadableReason = QStringLiteral("the system keyring did not answer: %1").arg(result.error);
        if (fileRead)
            values = fromFile;
        report(
            QStringLiteral("Your pairing PIN, host key and access tokens could not be read from the system "
                           "keyring (%1). They stay unchanged there; pairing and the relay are off until "
                           "Sendwick is restarted with the keyring available.")
                .arg(result.error));
        break;
    }
}

void SecretStore::setValue(const QString &key, const QJsonValue &value) {
    values.insert(key, value);
    touched.insert(key);
    schedulePersist();
}

void SecretStore::remove(const QString &key) {
    if (!values.contains(key))
        return;
    values.remove(key);
    touched.insert(key);
    schedulePersist();
}

void SecretStore::touchAll() {
    for (auto it = values.begin(); it != values.end(); ++it)
        touched.insert(it.key());
}

QCoro::Task<std::optional<QJsonObject>> SecretStore::readStored() {
    if (active == Backend::keychain) {
        const auto result = co_await withRetries(false, {});
        if (result.status == KeychainAccess::Status::notFound)
            co_return QJsonObject();
        if (result.status != KeychainAccess::Status::ok)
            co_return std::nullopt;
        const auto doc = QJsonDocument::fromJson(result.data);
        co_return doc.isObject() ? std::optional(doc.object()) : std::nullopt;
    }
    QJsonObject fromFile;
    QString error;
    if (!readFile(fromFile, error))
        co_return std::nullopt;
    co_return fromFile;
}

void SecretStore::schedulePersist() {
    ++generation;
    if (!writing)
        persistLoop();
}

QCoro::Task<void> SecretStore::persistLoop() {
    const Alive self(this);
    writing = true;
    while (persistedGeneration != generation) {
        const quint64 target = generation;
        const QSet<QString> changed = std::exchange(touched, {});
        QJsonObject entry = values;
        if (!unreadable) {
            // What another program changed meanwhile stays; only this store's changes go over it. An entry
            // that cannot be read now is replaced, as before there was a second writer.
            const std::optional<QJsonObject> stored = co_await readStored();
            if (!self)
                co_return;
            if (stored) {
                entry = *stored;
                for (const QString &key : changed) {
                    if (values.contains(key))
                        entry.insert(key, values.value(key));
                    else
                        entry.remove(key);
                }
            }
        }
        const QByteArray data = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        QString error;
        if (unreadable) {
            // Writing now would replace secrets that exist but could not be read.
            error = QStringLiteral("Secrets are not saved this run because %1.").arg(unreadableReason);
        } else if (active == Backend::keychain) {
            const auto result = co_await withRetries(true, data);
            if (!self)
                co_return;
            if (result.status == KeychainAccess::Status::ok) {
                if (QFile::exists(fallbackFile) && !QFile::remove(fallbackFile))
                    qCWarning(lcSettings).noquote() << "Could not remove" << fallbackFile;
            } else {
                // For example a first-run keyring prompt that was cancelled: the secrets must still be kept.
                active = Backend::file;
                error = writeFile(data);
                if (error.isEmpty())
                    report(
                        QStringLiteral("The system keyring did not take your secrets (%1). They are kept in "
                                       "%2 instead, readable only by you.")
                            .arg(result.error, fallbackFile));
            }
        } else {
            error = writeFile(data);
        }
        // Someone waiting in `flush` passes the failure on to its caller; otherwise it is reported here.
        if (!error.isEmpty() && waiters == 0 && error != writeError)
            report(error);
        writeError = error;
        if (!error.isEmpty())
            touched.unite(changed); // tried again with the next write
        else if (!unreadable) {
            // The entry now stored is what this store holds from here on.
            const QStringList adopted = adopt(entry, changed);
            if (!adopted.isEmpty())
                emit changedElsewhere(adopted);
            if (!self)
                co_return;
        }
        persistedGeneration = target;
    }
    writing = false;
    emit persisted();
}

QString SecretStore::writeFile(const QByteArray &data) {
    QDir().mkpath(QFileInfo(fallbackFile).absolutePath());
    QSaveFile f(fallbackFile);
    const auto failed = [&] {
        return QStringLiteral("Could not save secrets to %1: %2").arg(fallbackFile, f.errorString());
    };
    if (!f.open(QIODevice::WriteOnly))
        return failed();
    // Restrict the temporary file before any secret reaches it.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(data) != data.size() || !f.commit())
        return failed();
    return {};
}

QStringList SecretStore::adopt(const QJsonObject &stored, const QSet<QString> &pending) {
    QStringList keys;
    const auto take = [&](const QString &key) {
        if (pending.contains(key) || touched.contains(key) || keys.contains(key))
            return;
        const QJsonValue held = values.value(key);
        const QJsonValue now = stored.value(key);
        if (held == now)
            return;
        if (now.isUndefined())
            values.remove(key);
        else
            values.insert(key, now);
        keys.append(key);
    };
    for (auto it = stored.begin(); it != stored.end(); ++it)
        take(it.key());
    for (const QString &key : values.keys())
        take(key);
    return keys;
}

QCoro::Task<QStringList> SecretStore::reload() {
    if (unreadable)
        co_return {};
    const Alive self(this);
    for (;;) {
        // A write under way would be undone by what the entry held before it.
        while (writing) {
            co_await qCoro(this, &SecretStore::persisted);
            if (!self)
                co_return {};
        }
        const quint64 before = generation;
        const std::optional<QJsonObject> stored = co_await readStored();
        if (!self || !stored)
            co_return {};
        // A change made here while reading is not in what was read: read again once it is written.
        if (generation == before && !writing)
            co_return adopt(*stored, {});
    }
}

QCoro::Task<void> SecretStore::flush() {
    ++waiters;
    while (writing || persistedGeneration != generation) {
        if (!writing)
            persistLoop();
        co_await qCoro(this, &SecretStore::persisted);
    }
    --waiters;
    if (!writeError.isEmpty())
        throw AppError(writeError);
}
