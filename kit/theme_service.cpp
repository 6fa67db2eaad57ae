#include "theme_service.h"
#include "settings_file.h"

#include <QFile>
#include <QJSEngine>
#include <QQmlEngine>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace {
// Identity (inode) and modification time in nanoseconds of a file; zeros when it is missing.
std::pair<quint64, qint64> fileStamp(const QString &path) {
#ifdef Q_OS_WIN
    // No inode numbers on Windows: the size stands in for them, the write time has 100 ns steps.
    std::error_code error;
    const std::filesystem::path file(path.toStdWString());
    const auto written = std::filesystem::last_write_time(file, error);
    const auto size = error ? 0 : std::filesystem::file_size(file, error);
    if (error)
        return {0, 0};
    return {quint64(size),
            qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count())};
#else
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {0, 0};
    return {quint64(st.st_ino), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

} // namespace

OrvaneThemeService *OrvaneThemeService::instance() {
    static OrvaneThemeService *service = new OrvaneThemeService();
    return service;
}

OrvaneThemeService *OrvaneThemeService::create(QQmlEngine *, QJSEngine *) {
    auto *service = instance();
    QJSEngine::setObjectOwnership(service, QJSEngine::CppOwnership);
    return service;
}

QCoro::Task<void> OrvaneThemeService::init(QSettings *store) {
    prefs = store;
    if (prefs && prefs->contains(prefsKey)) {
        const auto mode = OrvaneThemeModeX::fromPrefs(prefs->value(prefsKey).toString());
        if (mode != current) {
            current = mode;
            emit modeChanged();
        }
    }
    co_return;
}

QCoro::Task<void> OrvaneThemeService::setMode(OrvaneThemeMode mode) {
    apply(mode);
    save(mode);
    co_return;
}

void OrvaneThemeService::apply(OrvaneThemeMode mode) {
    if (mode != current) {
        current = mode;
        emit modeChanged();
    }
}

void OrvaneThemeService::save(OrvaneThemeMode mode) {
    if (!prefs)
        return;
    prefs->setValue(prefsKey, OrvaneThemeModeX::name(mode));
    // QSettings keeps reporting its first error for good; after one, a write that worked is seen by the
    // file being replaced (QSettings writes a new file and renames it over the old one).
    const bool failedBefore = prefs->status() != QSettings::NoError;
    const auto before = fileStamp(prefs->fileName());
    prefs->sync();
    if (prefs->status() != QSettings::NoError && (!failedBefore || fileStamp(prefs->fileName()) == before))
        throw std::runtime_error(QStringLiteral("Could not save the theme to %1: %2")
                                     .arg(prefs->fileName(), orvaneWriteFailureReason(prefs->fileName()))
                                     .toStdString());
}

void OrvaneThemeService::choose(const QString &name) {
    const auto mode = OrvaneThemeModeX::fromPrefs(name);
    apply(mode);
    try {
        save(mode);
    } catch (const std::exception &e) {
        emit saveFailed(QString::fromStdString(e.what()));
    }
}

void OrvaneThemeService::resetForTests() {
    prefs = nullptr;
    if (current != OrvaneThemeMode::light) {
        current = OrvaneThemeMode::light;
        emit modeChanged();
    }
}
