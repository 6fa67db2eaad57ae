/*
 * Builds a Notify call and sends it over the session bus without keeping the reply, or drops the
 * notification when the bus is not connected.
 */
#include "dbus_desktop_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

std::unique_ptr<DesktopNotifier> DesktopNotifier::create() {
    return std::make_unique<DBusDesktopNotifier>();
}

QVariantList DBusDesktopNotifier::notifyArguments(const QString &title, const QString &body) {
    // Order and C++ types matter, because QtDBus derives the call's signature from them, here
    // susssasa{sv}i. The zero must therefore stay unsigned; it asks for a new notification instead
    // of replacing an earlier one.
    return {QCoreApplication::applicationName(),
            uint(0),
            QStringLiteral("sendwick"),
            title,
            body.toHtmlEscaped(),
            QStringList(),
            QVariantMap(),
            expireMs};
}

void DBusDesktopNotifier::notify(const QString &title, const QString &body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call.setArguments(notifyArguments(title, body));
    bus.asyncCall(call);
}
