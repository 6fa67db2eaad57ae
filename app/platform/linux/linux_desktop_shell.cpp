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

LinuxDesktopShell::LinuxDesktopShell(QString dir, QString program)
    : autostartDir(std::move(dir)), program(std::move(program)) {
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

namespace {
// A desktop entry string value: backslash and control characters escaped.
QString entryString(QString text) {
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        .replace(QLatin1Char('\t'), QStringLiteral("\\t"))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"));
}

// One quoted argument of an Exec key: inside the quotes `"`, `` ` ``, `$` and `\` take a backslash, a
// percent sign is doubled so it starts no field code, and the result is escaped again as a string.
QString execArgument(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('`'), QStringLiteral("\\`"))
        .replace(QLatin1Char('$'), QStringLiteral("\\$"))
        .replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + entryString(text) + QLatin1Char('"');
}
} // namespace

QCoro::Task<void> LinuxDesktopShell::setLaunchAtSignIn(bool on) {
    if (!on) {
        QFile::remove(autostartFile());
        co_return;
    }
    QDir().mkpath(autostartDir);
    QSaveFile file(autostartFile());
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot write ") + autostartFile());
    // The absolute path of the program running now: the installed one, or the build that the person
    // chose to start. TryExec lets the session skip the entry once that program is removed.
    const QString path = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Sendwick\nExec=%1\n"
                                         "TryExec=%2\nIcon=app.orvane.Sendwick\nTerminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execArgument(path), entryString(path));
    file.write(entry.toUtf8());
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + autostartFile());
}
