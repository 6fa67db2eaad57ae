// The `sendwick` executable: one window that hosts the application module.
#include "app_state.h"
#include "fonts.h"
#include "startup.h"
#include "utils/format.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotask.h>

#ifdef Q_OS_WIN
#include "windows/windows_desktop.h"
#else
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>
#endif

Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

namespace {

void fail(QQmlEngine &engine, const QString &message) {
    qCritical().noquote() << "Start-up failed:" << message;
    // The process ends when the person has read why, not silently before any window appeared.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    showStartupFailure(engine, message, [] { QCoreApplication::exit(1); });
}

QCoro::Task<void> run(QQmlApplicationEngine &engine, std::unique_ptr<AppState> &state) {
    try {
        state = co_await startApplication(SettingsService::Options{});
    } catch (const std::exception &e) {
        fail(engine, QString::fromUtf8(e.what()));
        co_return;
    }
    engine.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue(state.get())}});
    engine.load(QUrl(QStringLiteral("qrc:/Sendwick/ui/SendwickApp.qml")));
    auto roots = engine.rootObjects();
    auto *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!window) {
        fail(engine, QStringLiteral("The application window could not be created."));
        co_return;
    }
#ifdef Q_OS_WIN
    windowsDesktop::followTitleBarTheme(window);
#endif
    // The scene is complete before the window appears, so nobody sees an empty window.
    window->show();
}

#ifndef Q_OS_WIN
// `sendwick --headless [OPTIONS]` is the host without a window: `sendwick-cli host` (beside this program,
// else on the PATH) takes the process over before a display or QML is touched.
void becomeHeadlessIfAsked(int argc, char *argv[]) {
    std::vector<char *> arguments{nullptr, const_cast<char *>("host")};
    bool asked = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            asked = true;
        else
            arguments.push_back(argv[i]);
    }
    if (!asked)
        return;
    arguments.push_back(nullptr);
    static char beside[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", beside, sizeof beside - 16);
    if (length > 0) {
        beside[length] = 0;
        if (char *slash = std::strrchr(beside, '/')) {
            std::strcpy(slash + 1, "sendwick-cli");
            arguments[0] = beside;
            execv(beside, arguments.data());
        }
    }
    arguments[0] = const_cast<char *>("sendwick-cli");
    execvp("sendwick-cli", arguments.data());
    std::perror("sendwick: cannot start sendwick-cli");
    std::exit(1);
}
#endif

} // namespace

int main(int argc, char *argv[]) {
#ifdef Q_OS_WIN
    windowsDesktop::beforeApplication();
#else
    becomeHeadlessIfAsked(argc, argv);
#endif
    QGuiApplication::setApplicationName(QStringLiteral("Sendwick"));
    QGuiApplication::setOrganizationName(QStringLiteral("Sendwick"));
    QGuiApplication::setApplicationVersion(QStringLiteral(SENDWICK_VERSION "+" SENDWICK_BUILD_NUMBER));
    // The installed desktop entry's id: lets the desktop match the window to its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("app.orvane.Sendwick"));
    QGuiApplication app(argc, argv);
    QLocale::setDefault(programLocale());
    // The installed theme icon, else the logo built into the program (a build run from its folder).
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("app.orvane.Sendwick"),
                                                    QIcon(QStringLiteral(":/Sendwick/assets/logo.svg"))));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    orvaneLoadFonts();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
#ifdef Q_OS_WIN
    windowsDesktop::prepareEngine(engine);
#endif
    QObject::connect(&engine, &QQmlApplicationEngine::warnings, [](const QList<QQmlError> &warnings) {
        for (const auto &w : warnings)
            qWarning().noquote() << w.toString();
    });
    std::unique_ptr<AppState> state;
    QTimer::singleShot(0, [&] { run(engine, state); });
    const int code = app.exec();
    engine.clearComponentCache();
#ifdef Q_OS_WIN
    windowsDesktop::afterApplication();
#endif
    return code;
}
