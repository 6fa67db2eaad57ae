#include "platform/desktop_notifier.h"

namespace {

// Toast notifications need the app registered with the shell first; until then nothing is shown.
class WindowsDesktopNotifier : public DesktopNotifier {
public:
    void notify(const QString &, const QString &) override {}
};

} // namespace

std::unique_ptr<DesktopNotifier> DesktopNotifier::create() {
    return std::make_unique<WindowsDesktopNotifier>();
}
