/*
 * Finds out over D-Bus whether a locked keyring could be hiding an entry, in up to three calls
 * made one after the other. The first resolves the default collection, the second reads whether it
 * is locked, and the third searches the collections for items with the entry's attributes. The
 * first sign of a lock or a failed call ends the sequence, so `unlocked` is reached only when the
 * search has succeeded and listed no locked item.
 */
#include "secret_service_lock.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>
#include <qcoro/qcorodbuspendingcall.h>

namespace {
const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");

QString describe(const QDBusMessage &reply) {
    return reply.errorMessage().isEmpty() ? reply.errorName()
                                          : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}
} // namespace

QCoro::Task<SecretServiceLock::Answer> SecretServiceLock::ofEntry(QDBusConnection bus, QString service,
                                                                  QString key,
                                                                  std::chrono::milliseconds timeout) {
    if (!bus.isConnected())
        co_return Answer{State::unanswered, QStringLiteral("no session bus")};
    // The limit holds for each call, not for the sequence: with the default of 5 seconds, three
    // slow replies can take nearly 15.
    const int wait = int(timeout.count());
    // Only a missing service is told apart, since another keychain may be in use then. Other
    // errors, a timeout included, leave the question open and carry their text.
    const auto failed = [](const QDBusMessage &reply) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            return Answer{State::noService, {}};
        return Answer{State::unanswered, describe(reply)};
    };

    auto readAlias = QDBusMessage::createMethodCall(secretsService, secretsPath,
                                                    QStringLiteral("org.freedesktop.Secret.Service"),
                                                    QStringLiteral("ReadAlias"));
    readAlias << QStringLiteral("default");
    const QDBusMessage alias = co_await bus.asyncCall(readAlias, wait);
    if (alias.type() != QDBusMessage::ReplyMessage)
        co_return failed(alias);
    // A reply without the expected argument yields an empty path, which skips the lock check below
    // just as "/" does.
    const QString collection = alias.arguments().value(0).value<QDBusObjectPath>().path();
    // "/" means there is no default collection yet, so nothing was stored in one.
    if (!collection.isEmpty() && collection != QLatin1String("/")) {
        auto get = QDBusMessage::createMethodCall(secretsService, collection,
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
        const QDBusMessage locked = co_await bus.asyncCall(get, wait);
        if (locked.type() != QDBusMessage::ReplyMessage)
            co_return failed(locked);
        // Properties.Get wraps the value in a D-Bus variant, so it is unwrapped twice before the
        // boolean can be read.
        if (locked.arguments().value(0).value<QDBusVariant>().variant().toBool())
            co_return Answer{State::locked, {}};
    }

    // The entry may also sit in another collection that is locked.
    auto search = QDBusMessage::createMethodCall(secretsService, secretsPath,
                                                 QStringLiteral("org.freedesktop.Secret.Service"),
                                                 QStringLiteral("SearchItems"));
    // Qt can't marshal this map as a call argument until its type is registered; registering it
    // again on later calls does no harm.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QMap<QString, QString> attributes{{QStringLiteral("server"), service},
                                            {QStringLiteral("user"), key}};
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = co_await bus.asyncCall(search, wait);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        co_return failed(found);
    // SearchItems returns the unlocked matches first and the locked ones second. One locked match
    // is enough for `locked`, even beside unlocked ones; no match at all counts as `unlocked`.
    const auto lockedItems = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
    co_return Answer{lockedItems.isEmpty() ? State::unlocked : State::locked, {}};
}
