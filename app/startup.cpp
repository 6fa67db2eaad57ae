/*
 * Brings the application up to an initialised AppState, and offers a bare window for when that
 * fails. startApplication() fills in the platform services the caller left out, then awaits
 * settings, theme and state in that order, since the theme works on the settings' preferences and
 * the state takes over the settings. A failure to store the first-run theme is only logged;
 * exceptions from the other awaited steps reach the caller. showStartupFailure() needs just a QML
 * engine and none of that state.
 */
#include "startup.h"

#include "platform/desktop_shell.h"
#include "settings/settings_file.h"
#include "theme_service.h"
#include "ui/update_check.h"
#include "utils/logging.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QWindow>
#include <algorithm>

QCoro::Task<std::unique_ptr<AppState>> startApplication(SettingsService::Options options,
                                                        AppStateServices services) {
    // The update check runs alongside start-up; its outcome never stops it.
    if (!services.shell)
        services.shell = std::shared_ptr<DesktopShell>(DesktopShell::create());
    if (!services.windowShown)
        services.windowShown = [] {
            const auto windows = QGuiApplication::topLevelWindows();
            return std::any_of(windows.begin(), windows.end(), [](const QWindow *w) {
                // A minimised window can still report itself visible, so its state is tested too.
                return w->isVisible() && !(w->windowStates() & Qt::WindowMinimized);
            });
        };
    // Takes the preference file's path from the options because the settings service doesn't exist
    // yet. The shell must be filled in by now.
    startUpdateChecks(SettingsService::preferenceFile(options), services.shell);

    auto settings = co_await SettingsService::create(options);

    auto *theme = OrvaneThemeService::instance();
    co_await theme->init(settings->prefs(), [](QSettings &file) { return writeSettingsFile(file); });
    if (!settings->themeInitialised()) {
        // A first run that cannot store its choices still opens; the failures are shown in the window.
        try {
            co_await theme->setMode(OrvaneThemeMode::dark);
            // Marked only once the mode was set without an exception; otherwise the mark stays
            // unset and the next start can try again.
            co_await settings->setThemeInitialised();
        } catch (const std::exception &e) {
            qCWarning(lcUi).noquote() << "First-run theme not stored:" << e.what();
        }
    }

    // Settings and services are moved into the state here, so neither may be used below.
    auto state = std::make_unique<AppState>(std::move(settings), std::move(services));
    co_await state->init();
    co_return state;
}

namespace {
// Plain controls only: this must show even when the application's own module is what failed.
const char *failureWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Window {
    id: window
    required property string message
    title: "Sendwick"
    width: 520
    height: 240
    visible: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            text: "Sendwick could not start"
            font.pixelSize: 20
            font.bold: true
        }
        Label {
            objectName: "failureMessage"
            text: window.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        Button {
            objectName: "closeButton"
            text: "Close"
            Layout.alignment: Qt.AlignRight
            onClicked: window.close()
        }
    }
}
)";
} // namespace

QQuickWindow *showStartupFailure(QQmlEngine &engine, const QString &message, std::function<void()> onClosed) {
    QQmlComponent component(&engine);
    // The text comes from memory; the URL serves as its name in error messages.
    component.setData(failureWindow, QUrl(QStringLiteral("qrc:/startup_failure.qml")));
    // `message` is a required property, so it has to be given at creation; setting it afterwards
    // would be too late.
    QObject *object = component.createWithInitialProperties({{QStringLiteral("message"), message}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCCritical(lcUi).noquote() << "The start-up failure window could not be created:"
                                   << component.errorString();
        // Either null, when creation failed, or an object that is not a window; deleting null does
        // nothing.
        delete object;
        // With no window to close, the callback runs at once, so the caller's way out is the same
        // in both cases.
        if (onClosed)
            onClosed();
        return nullptr;
    }
    // Keeps the QML garbage collector from deleting the window while it is on screen.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // The cast is needed because QWindow's own setParent(), which takes a window, hides the one of
    // QObject.
    static_cast<QObject *>(window)->setParent(&engine); // goes with the engine
    // Closing hides the window without deleting it, so the change of visibility is what tells that
    // it was closed. With the window as context, the connection ends with it.
    QObject::connect(window, &QQuickWindow::visibleChanged, window, [window, onClosed = std::move(onClosed)] {
        if (!window->isVisible() && onClosed)
            onClosed();
    });
    return window;
}
