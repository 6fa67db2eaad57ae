#pragma once

#include <QString>
#include <memory>

// Notifications on the desktop, outside the window: for news the person would otherwise miss while the
// window is hidden. Title and body are plain text; an implementation whose service reads markup escapes
// them. Where the desktop offers no notification service, nothing is shown and nothing fails.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    virtual void notify(const QString &title, const QString &body) = 0;

    static std::unique_ptr<DesktopNotifier> create();
};
