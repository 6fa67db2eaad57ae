#include "windows_desktop.h"

#include "platform/windows/win32_shell.h"
#include "theme.h"
#include "theme_service.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QQmlEngine>
#include <QWindow>
#include <cstdio>

// clang-format off
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
// clang-format on

namespace windowsDesktop {

namespace {

// The window manager's immersive dark mode attribute (20 from Windows 10 20H1 on).
constexpr DWORD immersiveDarkMode = 20;

bool comStarted = false;

QString dataFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return QFileInfo(QString::fromWCharArray(path, int(length))).absolutePath() + QStringLiteral("/data");
}

void applyTitleBar(QWindow *window) {
    const bool dark = win32::darkTitleBar(win32::systemPrefersDarkApps(),
                                          OrvaneThemes::forMode(OrvaneThemeService::instance()->mode()).dark);
    const BOOL value = dark ? TRUE : FALSE;
    DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), immersiveDarkMode, &value, sizeof value);
}

// The system announces a changed light or dark setting as a setting change named "ImmersiveColorSet".
class ThemeSettingFilter : public QAbstractNativeEventFilter {
public:
    explicit ThemeSettingFilter(QWindow *window) : window(window) {}

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override {
        const MSG *msg = static_cast<const MSG *>(message);
        if (window && msg->message == WM_SETTINGCHANGE && msg->lParam &&
            lstrcmpW(reinterpret_cast<LPCWSTR>(msg->lParam), L"ImmersiveColorSet") == 0)
            applyTitleBar(window);
        return false;
    }

private:
    QPointer<QWindow> window;
};

} // namespace

void beforeApplication() {
    // A program with a window has no console of its own; borrow the terminal it was started from, if any.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE *stream = nullptr;
        freopen_s(&stream, "CONOUT$", "w", stdout);
        freopen_s(&stream, "CONOUT$", "w", stderr);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    // The folder picker and other shell services need an apartment on the main thread.
    comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    const QString data = dataFolder();
    if (!data.isEmpty())
        QCoreApplication::addLibraryPath(data + QStringLiteral("/plugins"));
}

void prepareEngine(QQmlEngine &engine) {
    const QString data = dataFolder();
    if (!data.isEmpty())
        engine.addImportPath(data + QStringLiteral("/qml"));
}

void followTitleBarTheme(QWindow *window) {
    applyTitleBar(window);
    QObject::connect(OrvaneThemeService::instance(), &OrvaneThemeService::modeChanged, window,
                     [window] { applyTitleBar(window); });
    static ThemeSettingFilter filter(window);
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

void afterApplication() {
    if (comStarted)
        CoUninitialize();
}

} // namespace windowsDesktop
