/*
 * Loads all secrets into one JSON object in memory and writes that object back as a whole, as one
 * keychain entry or one file. load picks the backend and must finish before the first change,
 * because it replaces the values in memory. A change bumps a generation counter, and a single
 * persistLoop coroutine writes until the written generation has caught up. flush waits for that
 * loop and turns the latest write error into an exception. After a failed read a flag turns later
 * writes into errors, so stored secrets are not overwritten.
 */
#include "secret_store.h"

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
    // Cleared first, so a caller that ignores the error still gets an empty object.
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
    // A zero-length file or a top-level array fails here too, so only a missing file counts as an
    // empty store.
    if (!doc.isObject()) {
        error = QStringLiteral("the file is damaged (%1)").arg(parseError.errorString());
        return false;
    }
    out = doc.object();
    return true;
}

// Only the status failed is tried again; every other answer is returned at once. With the default
// policy of 4 attempts and 250 ms, the waits are 250, 500 and 1000 ms, and the fourth answer is
// returned whatever it is.
QCoro::Task<KeychainAccess::Result> SecretStore::withRetries(bool write, QByteArray data) {
    auto delay = retry.firstDelay;
    KeychainAccess::Result result;
    for (int attempt = 1;; ++attempt) {
        // Not a conditional expression: GCC 12 runs both awaits of `c ? co_await a : co_await b`.
        if (write)
            result = co_await keychain->write(serviceName, entryName, data);
        else
            result = co_await keychain->read(serviceName, entryName);
        if (result.status != KeychainAccess::Status::failed || attempt >= retry.attempts)
            co_return result;
        co_await QCoro::sleepFor(delay);
        delay *= 2;
    }
}

// The file is read even when the keychain will be used, since it may hold values the keychain
// refused in an earlier run.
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

    // An explicit file backend never asks the keychain.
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
        // The file only holds values that the keychain refused earlier, so they are the newer ones.
        if (fileRead && !fromFile.isEmpty()) {
            // The file wins key by key, and keys found only in the keychain stay. With {a:1, b:2}
            // in the keychain and {b:3} in the file, the result is {a:1, b:3}.
            for (auto it = fromFile.begin(); it != fromFile.end(); ++it)
                values.insert(it.key(), it.value());
            // Writes the merged object to the keychain; persistLoop deletes the file once that has
            // worked.
            schedulePersist();
        }
        break;
    }
    case KeychainAccess::Status::notFound:
        active = Backend::keychain;
        // No keychain entry plus a damaged file is not a first run: the file may hold the only
        // copy, so the store is locked against writing.
        if (!fileRead) {
            fileUnreadable();
            break;
        }
        // Values written while no keychain took them move into the keychain now.
        values = fromFile;
        if (!values.isEmpty())
            schedulePersist();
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
        // Someone who asked for the keychain explicitly gets no silent move to a file, so a
        // missing backend counts as a failed read.
        [[fallthrough]];
    case KeychainAccess::Status::denied:
    case KeychainAccess::Status::failed:
        active = Backend::keychain;
        unreadable = true;
        unreadableReason = QStringLiteral("the system keyring did not answer: %1").arg(result.error);
        // Values from the file can still be read this run, although the store counts as
        // unreadable.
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
    schedulePersist();
}

void SecretStore::remove(const QString &key) {
    // Removing an absent key leaves the generation alone and so causes no write.
    if (!values.contains(key))
        return;
    values.remove(key);
    schedulePersist();
}

// A task starts running as soon as it is called, so the loop gets as far as its first wait before
// this returns. While a loop is already waiting on the keychain, raising the counter is enough: it
// compares the generations again after its write.
void SecretStore::schedulePersist() {
    ++generation;
    if (!writing)
        persistLoop();
}

// Changes made during a write are gathered into the next one. If generation 5 is being written
// while three changes raise it to 8, the loop records 5 and then writes 8 once.
QCoro::Task<void> SecretStore::persistLoop() {
    writing = true;
    while (persistedGeneration != generation) {
        // The generation and the data are taken together before any wait, so a change that arrives
        // during the write is not mistaken for a saved one.
        const quint64 target = generation;
        const QByteArray data = QJsonDocument(values).toJson(QJsonDocument::Compact);
        QString error;
        if (unreadable) {
            // Writing now would replace secrets that exist but could not be read.
            error = QStringLiteral("Secrets are not saved this run because %1.").arg(unreadableReason);
        } else if (active == Backend::keychain) {
            const auto result = co_await withRetries(true, data);
            if (result.status == KeychainAccess::Status::ok) {
                // The file must go once the keychain holds the values, or the next load would lay
                // its older values over them.
                if (QFile::exists(fallbackFile) && !QFile::remove(fallbackFile))
                    qCWarning(lcSettings).noquote() << "Could not remove" << fallbackFile;
            } else {
                // For example a first-run keyring prompt that was cancelled: the secrets must still be kept.
                active = Backend::file;
                // The store stays on the file for the rest of the run; the next load tries the
                // keychain again and moves the values there.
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
        // A failed write also counts as handled, which keeps the loop from spinning on a lasting
        // error. The next change triggers a new attempt with all values.
        persistedGeneration = target;
    }
    // Cleared before the signal, because a resumed flush tests this flag and would otherwise wait
    // for a signal that has already passed.
    writing = false;
    emit persisted();
}

// Returns an empty string on success. QSaveFile writes beside the target and replaces it only on
// commit, so a failed write leaves the previous file intact.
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

QCoro::Task<void> SecretStore::flush() {
    // Counted before the loop can run, so that a failure is thrown from here rather than also
    // reported by the loop.
    ++waiters;
    // Checked again after each signal, since another change may have started a new write before
    // this coroutine resumed.
    while (writing || persistedGeneration != generation) {
        if (!writing)
            persistLoop();
        co_await qCoro(this, &SecretStore::persisted);
    }
    --waiters;
    if (!writeError.isEmpty())
        throw AppError(writeError);
}
