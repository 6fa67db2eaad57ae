#include "linux_desktop_shell.h"

#include "utils/errors.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcoroprocess.h>

std::unique_ptr<DesktopShell> DesktopShell::create() {
    return std::make_unique<LinuxDesktopShell>();
}

LinuxDesktopShell::LinuxDesktopShell(QString dir, QString program)
    : autostartDir(std::move(dir)), program(std::move(program)) {
    if (autostartDir.isEmpty())
        autostartDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/autostart");
}

// The folder the desktop names for downloads, also before it exists: it is made by the first
// download, so files go where the download sheet says. A desktop that sets it to the home folder
// itself has none of its own.
std::optional<QString> LinuxDesktopShell::downloadsFolder() const {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty() || QDir(dir) == QDir::home())
        return std::nullopt;
    return dir;
}

QString LinuxDesktopShell::documentsFolder() const {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return dir.isEmpty() ? QDir::homePath() : dir;
}

namespace {
// An opener that has not answered by then has started the application and waits for it (xdg-open
// without a known desktop runs the handler in the foreground): the file counts as handed over.
constexpr std::chrono::milliseconds openerAnswerWait{3000};

// The desktop's opener with its arguments before the file: xdg-open, else GLib's gio (what xdg-open
// itself uses on GNOME). Empty when neither is installed.
QStringList openerCommand() {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdgOpen.isEmpty())
        return {xdgOpen};
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty())
        return {gio, QStringLiteral("open")};
    return {};
}
} // namespace

// The opener's own answer counts, not only that it started: with no handler for the type it exits
// with an error, and a caller that quits after handing a file over (the updater) must hear of it.
QCoro::Task<void> LinuxDesktopShell::openFile(QString path) {
    QStringList command = openerCommand();
    if (command.isEmpty())
        throw AppError(
            QStringLiteral("No application could open %1: neither xdg-open nor gio is installed").arg(path));
    const QString program = command.takeFirst();
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(command << path);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start();
    if (!co_await qCoro(process.get()).waitForStarted())
        throw AppError(QStringLiteral("No application could open %1: %2 did not start").arg(path, program));
    if (!co_await qCoro(process.get()).waitForFinished(openerAnswerWait)) {
        // Handed over. Not parented, so it goes on running even after this program ends.
        QProcess *running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return;
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        qCInfo(lcUi).noquote() << "Opener" << program << "failed for" << path << ":"
                               << QString::fromUtf8(process->readAll()).trimmed();
        throw AppError(QStringLiteral("No application could open ") + path);
    }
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
    bool shown = true;
    try {
        co_await openFile(QFileInfo(path).absolutePath());
    } catch (const AppError &) {
        shown = false;
    }
    if (!shown)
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
