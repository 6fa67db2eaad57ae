#pragma once

#include <QList>
#include <QObject>
#include <QString>

// The four looks of the application, in the order the appearance sheet lists them.
namespace OrvaneThemeModeNs {
Q_NAMESPACE
enum class OrvaneThemeMode { light, dark, classic, highContrast };
Q_ENUM_NS(OrvaneThemeMode)
} // namespace OrvaneThemeModeNs
using OrvaneThemeModeNs::OrvaneThemeMode;

namespace OrvaneThemeModeX {
// The mode whose name equals the text exactly; light when none does.
OrvaneThemeMode fromPrefs(const QString &text);
QString name(OrvaneThemeMode mode);
} // namespace OrvaneThemeModeX

namespace OrvaneThemeModeX {
// Every mode in enumeration order, and the words the appearance sheet shows for each.
QList<OrvaneThemeMode> all();
QString title(OrvaneThemeMode mode);
QString subtitle(OrvaneThemeMode mode);
} // namespace OrvaneThemeModeX
