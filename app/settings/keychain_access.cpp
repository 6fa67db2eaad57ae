/*
 * Reads and writes keychain entries through QtKeychain on systems other than Windows, turning its
 * signal-based jobs into awaitable calls and its error codes into the statuses that `SecretStore`
 * acts on. A read or write first checks that a keychain service exists, then runs one job and maps
 * its outcome through `result`. A read that finds nothing goes on to `checkedAbsence`, because
 * taking a locked keyring for an empty one would let the caller create a new identity. No state is
 * kept between calls.
 */
#include "keychain_access.h"

#ifndef Q_OS_WIN
#include "platform/linux/secret_service_lock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace {

// True when some keychain service is running or can be started on the session bus. Without one,
// QtKeychain's answers say nothing about stored secrets, so the private file is used instead.
bool keychainServiceExists() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    static const QStringList names{QStringLiteral("org.freedesktop.secrets"),
                                   QStringLiteral("org.kde.kwalletd6"), QStringLiteral("org.kde.kwalletd5")};
    // Services already running are looked for first; the second query covers those the bus would
    // start on demand. If that query fails, the answer is false.
    for (const QString &name : names)
        if (bus.interface()->isServiceRegistered(name).value())
            return true;
    const QDBusReply<QStringList> activatable = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")));
    if (activatable.isValid())
        for (const QString &name : names)
            if (activatable.value().contains(name))
                return true;
    return false;
}

class SystemKeychain : public KeychainAccess {
public:
    // The strings are taken by value so that the coroutine owns them across its suspensions.
    QCoro::Task<Result> read(QString service, QString key) override {
        if (!keychainServiceExists())
            co_return Result{Status::noBackend, {}, QStringLiteral("no keychain service")};
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setAutoDelete(true);
        job->setKey(key);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        // Everything needed is copied out of the job before the next suspension, since a job with
        // auto-delete does not outlive its completion for long.
        Result answer = result(job->error(), job->errorString(), job->binaryData());
        if (answer.status == Status::notFound)
            answer = co_await checkedAbsence(std::move(service), std::move(key), std::move(answer));
        co_return answer;
    }

    QCoro::Task<Result> write(QString service, QString key, QByteArray data) override {
        if (!keychainServiceExists())
            co_return Result{Status::noBackend, {}, QStringLiteral("no keychain service")};
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setAutoDelete(true);
        job->setKey(key);
        job->setBinaryData(data);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        // Unlike a read, the mapped status is final here, and the data stays empty even on
        // success.
        co_return result(job->error(), job->errorString(), {});
    }

private:
    // QtKeychain also answers "not found" when the entry sits in a locked keyring whose unlock prompt
    // was not answered; only a Secret Service that has nothing locked there confirms the absence.
    static QCoro::Task<Result> checkedAbsence(QString service, QString key, Result notFound) {
        const auto lock = co_await SecretServiceLock::ofEntry(QDBusConnection::sessionBus(), service, key);
        switch (lock.state) {
        case SecretServiceLock::State::unlocked:
        case SecretServiceLock::State::noService:
            co_return notFound;
        // `SecretStore::withRetries` repeats only `failed`, so `locked` ends the read at once,
        // without further prompts.
        case SecretServiceLock::State::locked:
            co_return Result{Status::locked, {}, QStringLiteral("the keyring is locked")};
        case SecretServiceLock::State::unanswered:
            break;
        }
        // An unknown lock state becomes `failed` and is therefore retried: by default four
        // attempts, with pauses of 250, 500 and 1000 ms.
        co_return Result{Status::failed,
                         {},
                         QStringLiteral("the keyring did not say whether it is locked (%1)").arg(lock.error)};
    }

    // Data is passed on only with `ok`. For `denied` and `failed` an empty library text is
    // replaced, because the caller builds its message to people from it.
    static Result result(QKeychain::Error error, const QString &text, const QByteArray &data) {
        switch (error) {
        case QKeychain::NoError:
            return {Status::ok, data, {}};
        case QKeychain::EntryNotFound:
            return {Status::notFound, {}, text};
        case QKeychain::NoBackendAvailable:
            return {Status::noBackend, {}, text};
        case QKeychain::AccessDeniedByUser:
            return {Status::denied, {}, text.isEmpty() ? QStringLiteral("access was refused") : text};
        default:
            return {Status::failed, {}, text.isEmpty() ? QStringLiteral("unknown keychain error") : text};
        }
    }
};
} // namespace

std::shared_ptr<KeychainAccess> KeychainAccess::system() {
    return std::make_shared<SystemKeychain>();
}
#endif // Windows has its own, in platform/windows/
