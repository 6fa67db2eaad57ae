#pragma once

class QWindow;
class QQmlEngine;

// What the executable does on Windows around the Qt application: the console, COM, the "data" folder and
// the title bar's light or dark frame.
namespace windowsDesktop {

// Before the application object: attaches to the console of a parent process (output shows in the
// terminal the program was started from), initialises COM for the shell, and adds the "data" folder
// next to the executable to the plug-in search path.
void beforeApplication();
// The QML import path under the "data" folder, for an engine about to load the module.
void prepareEngine(QQmlEngine &engine);
// Keeps the window's frame dark or light: now, when the look changes and when the system setting does.
void followTitleBarTheme(QWindow *window);
// After the message loop: releases COM.
void afterApplication();

} // namespace windowsDesktop
