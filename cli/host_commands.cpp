// The commands that change what this device shares: the settings the Share tab changes, written to the
// same store, which a running headless host or window watches and follows.
#include "cli_error.h"
#include "commands.h"
#include "console.h"
#include "index/file_index.h"
#include "running_host.h"
#include "sharing/paired_devices.h"
#include "utils/errors.h"
#include "utils/format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Resolves a path against the current directory and tidies it, so "docs/../music/" given in /srv
// becomes "/srv/music". Only the text is worked on: symbolic links are not followed, and a link
// and its target count as two folders.
QString absolute(const QString &dir) {
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

// The shared folder a DIR argument names: by its path, or by its label.
qsizetype folderIndex(const QList<MonitoredFolder> &folders, const QString &dir) {
    // Paths are tried over the whole list before labels, so a matching path wins over an earlier
    // folder whose label is the same word. The index holds only for the list passed in, and
    // callers need no check for -1, since no match throws.
    const QString path = absolute(dir);
    for (qsizetype i = 0; i < folders.size(); ++i)
        if (folders[i].path == path)
            return i;
    for (qsizetype i = 0; i < folders.size(); ++i)
        if (folders[i].label == dir)
            return i;
    throw CliError(ExitCode::failure, dir,
                   QStringLiteral("not a shared folder (see sendwick-cli share list)"));
}

// The comparison is exact, so "On" or "1" is a usage error rather than a guess.
bool parseSwitch(const QString &word) {
    if (word == QStringLiteral("on"))
        return true;
    if (word == QStringLiteral("off"))
        return false;
    throw CliError(ExitCode::usage, QStringLiteral("\"%1\": say on or off").arg(word));
}

// Writes everything out for a running host or window, which watch the preference file (touched too when
// only protected storage changed) and follow what changed. No SIGHUP: a host that started over as well
// would read its folders a second time.
QCoro::Task<void> publish(SettingsService &settings) {
    // The flush has to finish before the file is touched, or a watcher woken by the touch could
    // read the old values.
    co_await settings.flush();
    settings.touchPreferenceFile();
    if (RunningHost::find(QFileInfo(settings.preferenceFilePath()).absolutePath()))
        Console::out(QStringLiteral("The running host takes up the change."));
}

// dir is taken by value because a reference to a caller's temporary could dangle after the first
// co_await. settings is a reference and must outlive the task; runHostCommand() sees to that by
// awaiting it.
QCoro::Task<int> shareAdd(SettingsService &settings, QString dir) {
    const QFileInfo info(dir);
    if (!info.isDir())
        throw CliError(ExitCode::failure, dir, QStringLiteral("not a folder"));
    QList<MonitoredFolder> folders = settings.monitoredFolders();
    const QString path = absolute(dir);
    for (const MonitoredFolder &folder : std::as_const(folders)) {
        if (folder.path == path) {
            // Sharing a folder twice is no error: the code is 0 and nothing is written, so a setup
            // script can repeat the command.
            Console::out(QStringLiteral("Already shared: ") + path);
            co_return 0;
        }
    }
    // The label is chosen against the folders already shared, before the new one joins the list.
    // folderIndex() also finds folders by label, so each label should name one folder.
    const MonitoredFolder added = FileIndex::withUniqueLabel(MonitoredFolder{path, QString(), {}}, folders);
    folders.append(added);
    co_await settings.setMonitoredFolders(folders);
    Console::out(QStringLiteral("Sharing %1 as \"%2\"").arg(path, added.label));
    co_await publish(settings);
    co_return 0;
}

QCoro::Task<int> shareRemove(SettingsService &settings, QString dir) {
    QList<MonitoredFolder> folders = settings.monitoredFolders();
    // For an unknown folder folderIndex() throws before takeAt() runs, and the stored list stays
    // as it was. The folder need not exist on disk any more, as only stored paths and labels are
    // compared.
    const MonitoredFolder removed = folders.takeAt(folderIndex(folders, dir));
    co_await settings.setMonitoredFolders(folders);
    Console::out(QStringLiteral("No longer sharing ") + removed.path);
    co_await publish(settings);
    co_return 0;
}

int shareList(SettingsService &settings) {
    const QList<MonitoredFolder> folders = settings.monitoredFolders();
    if (folders.isEmpty())
        Console::out(QStringLiteral("No folder is shared (add one: sendwick-cli share add DIR)"));
    for (const MonitoredFolder &folder : folders) {
        Console::out(QStringLiteral("%1\t%2").arg(folder.label, folder.path));
        for (const QString &excluded : folder.excludedSubdirs)
            Console::out(QStringLiteral("\texcluded: ") + excluded);
    }
    // 0 stands for no limit, so the line is left out then.
    const int days = settings.shareMaxAgeDays();
    if (days > 0)
        Console::out(QStringLiteral("Only files changed in the last %1 days are shared").arg(days));
    return 0;
}

// Brings subdir into the form excludedSubdirs keeps, a path relative to the shared folder, and
// then adds or removes it. With /srv/music shared, "live/../demo" and "/srv/music/demo" both
// become "demo".
QCoro::Task<int> exclude(SettingsService &settings, QString dir, QString subdir, bool remove) {
    QList<MonitoredFolder> folders = settings.monitoredFolders();
    // This refers into the local copy of the list. Changes reach the store through
    // setMonitoredFolders() at the end, so the early returns leave it untouched.
    MonitoredFolder &folder = folders[folderIndex(folders, dir)];
    const QString inside = QDir::isAbsolutePath(subdir) ? subdir : folder.path + QLatin1Char('/') + subdir;
    const QString relative = QDir(folder.path).relativeFilePath(QDir::cleanPath(inside));
    // The shared folder itself comes out as "." and a path outside it as "../other". Both are
    // turned away, since an exclusion has to lie beneath the folder.
    if (relative.isEmpty() || relative == QStringLiteral(".") || relative.startsWith(QStringLiteral("..")))
        throw CliError(ExitCode::failure, subdir, QStringLiteral("not a subfolder of ") + folder.path);
    if (remove) {
        // removeAll() returns how many entries it dropped, so 0 means there was no such exclusion.
        // The disk is not consulted on this branch, which lets the exclusion of a deleted
        // subfolder be lifted.
        if (!folder.excludedSubdirs.removeAll(relative)) {
            Console::out(QStringLiteral("Not excluded: ") + relative);
            co_return 0;
        }
        Console::out(QStringLiteral("Shared again: %1 in %2").arg(relative, folder.path));
    } else {
        if (!QFileInfo(folder.path + QLatin1Char('/') + relative).isDir())
            throw CliError(ExitCode::failure, subdir, QStringLiteral("no such subfolder in ") + folder.path);
        if (folder.excludedSubdirs.contains(relative)) {
            Console::out(QStringLiteral("Already excluded: ") + relative);
            co_return 0;
        }
        folder.excludedSubdirs.append(relative);
        Console::out(QStringLiteral("Left out: %1 in %2").arg(relative, folder.path));
    }
    co_await settings.setMonitoredFolders(folders);
    co_await publish(settings);
    co_return 0;
}

QCoro::Task<int> maxAge(SettingsService &settings, QString word) {
    bool ok = false;
    const int days = word.toInt(&ok);
    // toInt() clears ok for an empty word, for "7d" and for a number too large for int; a negative
    // number parses and is refused by the second test.
    if (!ok || days < 0)
        throw CliError(ExitCode::usage,
                       QStringLiteral("\"%1\": DAYS is a whole number, 0 for no limit").arg(word));
    co_await settings.setShareMaxAgeDays(days);
    Console::out(days == 0 ? QStringLiteral("Files of any age are shared")
                           : QStringLiteral("Only files changed in the last %1 days are shared").arg(days));
    co_await publish(settings);
    co_return 0;
}

QCoro::Task<int> internet(SettingsService &settings, QString word) {
    // The word is checked before anything is stored. Switching on without a relay is accepted, and
    // the message names the missing step, so this command and `relay set` can be given in either
    // order.
    const bool on = parseSwitch(word);
    co_await settings.setHostInternetEnabled(on);
    if (!on)
        Console::out(QStringLiteral("Internet access is off"));
    else if (settings.relayUrl().isEmpty())
        Console::out(
            QStringLiteral("Internet access is on, but no relay is set up (sendwick-cli relay set URL)"));
    else
        Console::out(QStringLiteral("Internet access is on, through ") + settings.relayUrl());
    co_await publish(settings);
    co_return 0;
}

QCoro::Task<int> relaySet(SettingsService &settings, QString url, std::optional<QString> secretFile) {
    // The optional keeps three cases apart: without a file the stored secret is left alone, an
    // empty first line clears it, and other text replaces it.
    std::optional<QString> secret;
    if (secretFile) {
        // Read before the URL is stored, so a file that cannot be opened leaves both settings
        // unchanged.
        QFile file(*secretFile);
        if (!file.open(QIODevice::ReadOnly))
            throw CliError(ExitCode::failure, *secretFile, file.errorString());
        // Trimming drops the line ending, which would otherwise become part of the secret.
        secret = QString::fromUtf8(file.readLine()).trimmed();
    }
    co_await settings.setRelayUrl(url.trimmed());
    if (secret)
        co_await settings.setRelaySecret(*secret);
    // The URL is read back from the settings, so the line shows what is stored rather than what
    // was typed. Of the secret it tells only whether one was saved or removed.
    Console::out(
        QStringLiteral("Relay: ") +
        (settings.relayUrl().isEmpty() ? QStringLiteral("none") : settings.relayUrl()) +
        (secret ? (secret->isEmpty() ? QStringLiteral(", secret removed") : QStringLiteral(", secret saved"))
                : QString()));
    co_await publish(settings);
    co_return 0;
}

int history(SettingsService &settings, bool json) {
    const QList<ShareRecord> records = settings.shareRecords();
    if (json) {
        QJsonArray list;
        for (const ShareRecord &record : records)
            list.append(QJsonObject{{QStringLiteral("time"), record.time.toIso8601()},
                                    {QStringLiteral("deviceId"), record.deviceId},
                                    {QStringLiteral("deviceName"), record.deviceName},
                                    {QStringLiteral("fileId"), record.fileId},
                                    {QStringLiteral("path"), record.path},
                                    {QStringLiteral("size"), record.size}});
        // toJson() ends its text with a newline and Console::out() adds another; trimming avoids
        // an empty last line. With no records the output is still a valid, empty array.
        Console::out(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented)).trimmed());
        return 0;
    }
    if (records.isEmpty())
        Console::out(QStringLiteral("No device has fetched a file yet"));
    // All four texts go into one arg() call, which fills the markers in a single pass, so a path
    // that itself contains "%1" is printed as it is.
    for (const ShareRecord &record : records)
        Console::out(QStringLiteral("%1  %2  %3  %4")
                         .arg(record.time.toLocalDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                              record.deviceName, humanSize(record.size), record.path));
    return 0;
}

// Local time to the minute, for people to read. An unset time becomes "-", so the line keeps its
// shape.
QString whenText(const std::optional<QDateTime> &when) {
    return when ? when->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-");
}

int devices(SettingsService &settings, bool json) {
    const QList<PairedDevice> list = PairedDevices(&settings).list();
    if (json) {
        // The keys stay present when a time is unset; the value is then an empty string rather
        // than the "-" of the plain list.
        QJsonArray rows;
        for (const PairedDevice &device : list)
            rows.append(QJsonObject{{QStringLiteral("id"), device.id},
                                    {QStringLiteral("name"), device.name},
                                    {QStringLiteral("pairedAt"),
                                     device.pairedAt ? device.pairedAt->toString(Qt::ISODate) : QString()},
                                    {QStringLiteral("lastSeen"),
                                     device.lastSeen ? device.lastSeen->toString(Qt::ISODate) : QString()},
                                    {QStringLiteral("filesFetched"), device.filesFetched}});
        Console::out(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented)).trimmed());
        return 0;
    }
    if (list.isEmpty())
        Console::out(QStringLiteral("No device is paired with this one"));
    for (const PairedDevice &device : list)
        Console::out(QStringLiteral("%1  %2  paired %3  seen %4  %5 files")
                         .arg(device.id, device.name, whenText(device.pairedAt), whenText(device.lastSeen))
                         .arg(device.filesFetched));
    return 0;
}

} // namespace

// Decides the side for runCommand() in main.cpp: names listed here go to runHostCommand(), the
// others to runReceiveCommand(). A new command needs an entry here as well as a branch below, or
// it ends as an unknown command on the receiving side.
bool Commands::isHostCommand(const QString &name) {
    static const QStringList names{
        QStringLiteral("name"),          QStringLiteral("share add"), QStringLiteral("share remove"),
        QStringLiteral("share list"),    QStringLiteral("pin"),       QStringLiteral("pin new"),
        QStringLiteral("exclude"),       QStringLiteral("max-age"),   QStringLiteral("internet"),
        QStringLiteral("relay set"),     QStringLiteral("history"),   QStringLiteral("devices"),
        QStringLiteral("devices revoke")};
    return names.contains(name);
}

// Expects invocation.command to be set and the arguments to be as many as the command needs, as
// the branches index args without looking at its size. Both parameters are copies held by the
// coroutine, so args stays valid across every co_await.
QCoro::Task<int> Commands::runHostCommand(Context context, Invocation invocation) {
    auto settings = co_await SettingsService::create(context.settings);
    for (const QString &problem : settings->takeProblems())
        Console::error(problem);
    const QString name = invocation.command->name;
    const QStringList &args = invocation.arguments;
    try {
        if (name == QStringLiteral("name")) {
            if (args.isEmpty()) {
                Console::out(settings->deviceName());
                co_return 0;
            }
            // simplified() trims the ends and joins inner runs of whitespace: "  My   Server "
            // becomes "My Server", and a name of blanks alone counts as empty.
            const QString wanted = args[0].simplified();
            if (wanted.isEmpty())
                throw CliError(ExitCode::usage, QStringLiteral("a device name cannot be empty"));
            co_await settings->setDeviceName(wanted);
            Console::out(QStringLiteral("This device is now called ") + settings->deviceName());
            co_await publish(*settings);
            co_return 0;
        }
        if (name == QStringLiteral("share add"))
            co_return co_await shareAdd(*settings, args[0]);
        if (name == QStringLiteral("share remove"))
            co_return co_await shareRemove(*settings, args[0]);
        if (name == QStringLiteral("share list"))
            co_return shareList(*settings);
        if (name == QStringLiteral("pin")) {
            Console::out(settings->pin());
            co_return 0;
        }
        if (name == QStringLiteral("pin new")) {
            co_await settings->regeneratePin();
            Console::out(
                QStringLiteral("New PIN: %1 (every paired device must pair again)").arg(settings->pin()));
            co_await publish(*settings);
            co_return 0;
        }
        if (name == QStringLiteral("exclude"))
            co_return co_await exclude(*settings, args[0], args[1],
                                       invocation.has(QStringLiteral("--remove")));
        if (name == QStringLiteral("max-age"))
            co_return co_await maxAge(*settings, args[0]);
        if (name == QStringLiteral("internet"))
            co_return co_await internet(*settings, args[0]);
        if (name == QStringLiteral("relay set")) {
            // Worked out before the co_await: GCC 12 destroys temporaries of a conditional inside a co_await
            // expression twice.
            std::optional<QString> secretFile;
            if (invocation.has(QStringLiteral("--secret-file")))
                secretFile = invocation.value(QStringLiteral("--secret-file"));
            co_return co_await relaySet(*settings, args[0], secretFile);
        }
        if (name == QStringLiteral("history"))
            co_return history(*settings, invocation.has(QStringLiteral("--json")));
        if (name == QStringLiteral("devices"))
            co_return devices(*settings, invocation.has(QStringLiteral("--json")));
        if (name == QStringLiteral("devices revoke")) {
            PairedDevices paired(settings.get());
            // The argument is taken as an id; unlike DEVICE on the receiving side, a name is not
            // looked up.
            if (!co_await paired.revoke(args[0]))
                throw CliError(ExitCode::usage, QStringLiteral("no paired device has the id ") + args[0] +
                                                    QStringLiteral(" (see sendwick-cli devices)"));
            Console::out(QStringLiteral("Removed ") + args[0] +
                         QStringLiteral("; it must pair again to reach this device"));
            co_await publish(*settings);
            co_return 0;
        }
    } catch (const CliError &) {
        // Passed on unchanged, so that the exit code chosen where it was thrown reaches main.cpp.
        throw;
    } catch (const AppError &e) {
        // A settings file that refused the change, a keychain that failed.
        throw CliError(ExitCode::failure, e.text());
    }
    // Reached by a name that isHostCommand() lists but no branch above handles.
    throw CliError(ExitCode::usage, QStringLiteral("unknown command ") + name);
}
