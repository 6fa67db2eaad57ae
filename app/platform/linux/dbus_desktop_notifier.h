#pragma once

#include "platform/desktop_notifier.h"

#include <QVariantList>

// The freedesktop notification service on the session bus. Calls are sent without waiting for an answer,
// so a desktop without the service costs one failed call and nothing else.
class DBusDesktopNotifier : public DesktopNotifier {
public:
    static constexpr int expireMs = 6000;

    void notify(const QString &title, const QString &body) override;

    // The arguments of org.freedesktop.Notifications.Notify. Servers may read the body as markup, so it
    // is escaped; the summary is plain text by the protocol.
    static QVariantList notifyArguments(const QString &title, const QString &body);
};
