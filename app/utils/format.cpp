/*
 * Fixes the program's locale and words byte counts in steps of 1024.
 */
#include "format.h"

#include <cmath>

QLocale programLocale() {
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

QString humanSize(qint64 n) {
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double v = double(n) / 1024.0;
    int u = 0;
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    // One decimal below ten, none from there on: 1536 gives "1.5 KB", 10240 gives "10 KB".
    const QString number = v < 10 ? QString::number(v, 'f', 1) : QString::number(std::round(v), 'f', 0);
    return number + QLatin1Char(' ') + QLatin1String(units[u]);
}
