#pragma once

#include "theme_mode.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// The process-wide holder of the current look. The mode is observable; once `init` has handed over
// the preference store, every change is stored under "orvane_theme_mode".
class OrvaneThemeService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // QML sees the mode by its stored name ("light", "dark", "classic", "highContrast").
    Q_PROPERTY(QString modeName READ modeName NOTIFY modeChanged)
public:
    static OrvaneThemeService *instance();
    static OrvaneThemeService *create(class QQmlEngine *, class QJSEngine *);

    OrvaneThemeMode mode() const { return current; }
    QString modeName() const { return OrvaneThemeModeX::name(current); }

    // Writes the store now: why that failed, or nothing. The application knows its preference file.
    using Writer = std::function<std::optional<QString>(QSettings &)>;
    // Holds on to the store and the way to write it, and restores the stored mode, if any.
    QCoro::Task<void> init(QSettings *prefs, Writer write);
    // Shows the mode at once and writes it to disk; throws std::runtime_error with a message for people
    // (naming the file and the reason) when the write fails.
    QCoro::Task<void> setMode(OrvaneThemeMode mode);
    // For QML: fire and forget; a failed write comes out of `saveFailed`.
    Q_INVOKABLE void choose(const QString &modeName);

    // Forgets the store and returns to light; only for tests that start the application twice.
    void resetForTests();

    static inline const QString prefsKey = QStringLiteral("orvane_theme_mode");

signals:
    void modeChanged();
    void saveFailed(const QString &message);

private:
    void apply(OrvaneThemeMode mode);
    void save(OrvaneThemeMode mode);
    explicit OrvaneThemeService(QObject *parent = nullptr) : QObject(parent) {}
    OrvaneThemeMode current = OrvaneThemeMode::light;
    QSettings *prefs = nullptr;
    Writer write;
};
