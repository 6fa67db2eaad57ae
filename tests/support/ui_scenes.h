#pragma once

#include "app_state.h"
#include "theme_mode.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// A screen or sheet shown in a real window, for the scene tests and the screenshot tool alike.
// To add one, append a row to uiScenes(): a name (the screenshot's file name), the look (none: the test
// runs it in all four, the screenshot tool in the current one), the window size, and a QML document
// whose root is a window with `property AppState appState`. If the root has a function prepare(), it
// runs once the window is shown (open a sheet there). `setup` can put the application state in shape
// before the document is loaded. Warnings the scene provokes on purpose are listed in `expectedWarnings`
// and left out of `warnings()`.
struct UiScene {
    QString name;
    std::optional<OrvaneThemeMode> mode;
    QSize size{900, 640};
    QString qml;
    std::function<QCoro::Task<void>(AppState &)> setup;
    // Warnings the scene causes on purpose (parts of their text), such as a picture that is missing.
    QStringList expectedWarnings;
    // The scene shows work that never ends (a download held at one share), so its busy indicator spins
    // for good; see waitUntilStill.
    bool keepsSpinning = false;
};

QList<UiScene> uiScenes();

// One scene loaded and shown. Every warning printed while it loads, runs prepare() and settles is kept
// in `warnings`.
class UiSceneRun {
public:
    explicit UiSceneRun(const UiScene &scene);
    ~UiSceneRun();

    QQuickWindow *window() const { return shown; }
    QObject *root() const { return rootObject; }
    const QStringList &warnings() const { return collected; }
    AppState *appState() const { return state.get(); }
    // Whether the window became still (see waitUntilStill) once loaded and prepared. A screen that never
    // does keeps laying itself out or animating while nobody touches it.
    bool becameStill() const { return still; }
    // Lets animations and pending work finish: waits until the window is still (see waitUntilStill),
    // for at most `ms`.
    bool settle(int ms = 600);

private:
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QObject *rootObject = nullptr;
    QQuickWindow *shown = nullptr;
    QStringList collected;
    QStringList expected;
    bool still = false;
    bool keepsSpinning = false;

    friend void collectWarning(UiSceneRun *, const QString &);
};

// Prepares the process for scenes: Material style, the kit's fonts. Call once after the application
// object exists.
void prepareUiScenes();

// The scene of that name among `scenes`; asking for one that isn't there stops the test program.
UiScene uiSceneNamed(const QString &name, const QList<UiScene> &scenes = uiScenes());
// The object named `name`: first among the shown window's items, then anywhere under the root object
// (menus and popups). Both the object tree and the item tree are searched, since items made by a
// Repeater have no object parent.
QObject *findInScene(const UiSceneRun &run, const QString &name);
// Processes events until `window` is still, for at most `timeoutMs`; false when it never was. Still is:
// no frame drawn for a few animation ticks (a running animation or transition draws one every tick), no
// popup on its way in or out, no StackView changing pages and no picture loading. A busy indicator
// draws every tick while it spins, so a window waits for its work to end; with `spinnerAllowed` (a scene
// whose work never ends) a spinning one is allowed, and while one is in sight still is instead: no item
// moved, resized, faded, appeared or vanished and no animation running for those ticks. A test that
// waited a fixed time for animations to end waits for this instead, and goes on as soon as they have.
bool waitUntilStill(QQuickWindow *window, int timeoutMs = 2000, bool spinnerAllowed = false);
// Processes events until `window` has drawn a frame after this call (it is asked for one) with nothing
// under way as above, for at most `timeoutMs`; false when it has not. For a test that needs what it
// changed laid out and drawn, but not the animations it started to have ended.
bool waitForFrame(QQuickWindow *window, int timeoutMs = 2000);
// Clicks the middle of `item`; does nothing without one.
void clickCentre(QQuickWindow *window, QQuickItem *item);
