#include "linux_desktop_shell.h"

#include "utils/errors.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <qcoro/qcorodbuspendingcall.h>

std::unique_ptr<DesktopShell> DesktopShell::create() {
    return std::make_unique<LinuxDesktopShell>();
}

LinuxDesktopShell::LinuxDesktopShell(QString dir) : autostartDir(std::move(dir)) {
    if (autostartDir.isEmpty())
        autostartDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/autostart");
}

std::optional<QString> LinuxDesktopShell::downloadsFolder() const {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return std::nullopt;
    return dir;
}

QString LinuxDesktopShell::documentsFolder() const {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return dir.isEmpty() ? QDir::homePath() : dir;
}

QCoro::Task<void> LinuxDesktopShell::openFile(QString path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        throw AppError(QStringLiteral("No application could open ") + path);
    co_return;
}

QCoro::Task<void> LinuxDesktopShell::revealFile(QString path) {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        const QDBusMessage reply = co_await bus.asyncCall(call, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            co_return;
    }
    // No file manager service: open the folder itself.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath())))
        throw AppError(QStringLiteral("No file manager could show ") + path);
}

QString LinuxDesktopShell::autostartFile() const {
    return autostartDir + QStringLiteral("/sendwick.desktop");
}

QCoro::Task<void> LinuxDesktopShell::setLaunchAtSignIn(bool on) {
    if (!on) {
        QFile::remove(autostartFile());
        co_return;
    }
    QDir().mkpath(autostartDir);
    QSaveFile file(autostartFile());
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot write ") + autostartFile());
    QString exec = QCoreApplication::applicationFilePath();
    // Desktop entry quoting: backslash, quote, backtick and dollar are escaped inside double quotes.
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('`'), QStringLiteral("\\`"))
        .replace(QLatin1Char('$'), QStringLiteral("\\$"));
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Sendwick\nExec=\"%1\"\n"
                                         "X-GNOME-Autostart-enabled=true\nTerminal=false\n")
                              .arg(exec);
    file.write(entry.toUtf8());
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + autostartFile());
}
