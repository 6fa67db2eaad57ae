/*
 * Adds four font files from the program's resources, then makes 10-point Roboto the application
 * default. A file that fails is logged and the rest are still tried.
 */
#include "fonts.h"

#include <QDebug>
#include <QFontDatabase>
#include <QGuiApplication>

void orvaneLoadFonts() {
    for (const char *name :
         {"MaterialIcons-Regular.ttf", "Roboto-Regular.ttf", "Roboto-Medium.ttf", "Roboto-Bold.ttf"}) {
        const QString path = QStringLiteral(":/orvane/fonts/") + QLatin1String(name);
        if (QFontDatabase::addApplicationFont(path) < 0)
            qWarning() << "Could not load font" << path;
    }
    QFont font(QStringLiteral("Roboto"));
    font.setPointSize(10);
    QGuiApplication::setFont(font);
}
