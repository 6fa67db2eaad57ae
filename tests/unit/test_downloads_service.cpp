/*
 * Checks where received files are put and under which names, and how the entry that launches the
 * program at sign-in is written and removed. The work is done on temporary folders, so the user's
 * own aren't touched. FixedShell gives the services folders chosen by the test; the plain Linux
 * shell is used where the lookup through the environment or the entry's text is the subject. One
 * temporary folder lives as long as the test object and is shared by its functions, so what one
 * leaves there the next will find.
 */
#include "platform/linux/linux_desktop_shell.h"
#include "platform/startup_service.h"
#include "receiving/downloads_service.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {
class FixedShell : public LinuxDesktopShell {
public:
    // In the initialisers the name inside std::move is the parameter and the one outside is the
    // member, so the shared names don't clash.
    FixedShell(QString downloads, QString documents, QString autostart)
        : LinuxDesktopShell(std::move(autostart)), downloads(std::move(downloads)),
          documents(std::move(documents)) {}
    // An empty string stands for a system without a downloads folder.
    std::optional<QString> downloadsFolder() const override {
        return downloads.isEmpty() ? std::nullopt : std::optional<QString>(downloads);
    }
    QString documentsFolder() const override { return documents; }
    // Public so that a test can change the folders after the service has been built on this shell.
    QString downloads, documents;
};

// A failing QVERIFY returns from this helper only: the test is marked as failed, but the caller
// goes on.
void touch(const QString &path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}
} // namespace

class DownloadsServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void uniquePath_data() {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList{} << "photo.jpg"
                              << "photo.jpg";
        // Numbers are tried from 1 upwards until one is free: photo.jpg and photo (1).jpg are
        // taken, so (2) is next.
        QTest::newRow("two taken") << QStringList{"photo.jpg", "photo (1).jpg"} << "photo.jpg"
                                   << "photo (2).jpg";
        QTest::newRow("no extension") << QStringList{"notes"} << "notes"
                                      << "notes (1)";
        // A dot at the very start doesn't begin an extension, so the number goes to the end of the
        // name.
        QTest::newRow("leading dot") << QStringList{".profile"} << ".profile"
                                     << ".profile (1)";
        // Only the last suffix counts as the extension: "archive.tar", then " (1)", then ".gz".
        QTest::newRow("double extension") << QStringList{"archive.tar.gz"} << "archive.tar.gz"
                                          << "archive.tar (1).gz";
        // Only the last segment of the name is used, so the result stays inside the folder.
        QTest::newRow("parent segments") << QStringList{} << "../../x.txt"
                                         << "x.txt";
        // Backslashes count as separators on Linux too, where they would otherwise be legal in a
        // name.
        QTest::newRow("windows path") << QStringList{} << "C:\\Windows\\x.txt"
                                      << "x.txt";
        // The drive prefix is cut even though no slash follows it.
        QTest::newRow("drive only") << QStringList{} << "C:x.txt"
                                    << "x.txt";
        // The name is taken literally: %20 isn't decoded to a space.
        QTest::newRow("spaces and symbols") << QStringList{} << "a & b %20.txt"
                                            << "a & b %20.txt";
    }
    void uniquePath() {
        QFETCH(QStringList, existing);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        for (const QString &e : existing)
            touch(folder.filePath(e));
        // Compares the full path, so a name that led out of the folder would fail here too.
        QCOMPARE(DownloadsService::uniquePath(folder.path(), name), QDir(folder.path()).filePath(expected));
    }

    // Each claim takes its name on the spot, so the next claim of the same name moves on; a dangling
    // link counts as taken and nothing is written through it.
    void claimTakesTheNameAtOnce() {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        // The target doesn't exist. QFile::exists follows links and would call a.txt free, so the
        // claim needs another way to notice the link.
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("a.txt")));
        QCOMPARE(DownloadsService::claimUniquePath(folder.path(), "a.txt"), dir.filePath("a (1).txt"));
        // The file made by the first claim is what moves this one on to (2). The "sub/" part is
        // dropped rather than made into a folder.
        QCOMPARE(DownloadsService::claimUniquePath(folder.path(), "sub/a.txt"), dir.filePath("a (2).txt"));
        QVERIFY(QFileInfo(dir.filePath("a (1).txt")).isFile());
        QVERIFY(QFileInfo(dir.filePath("a (2).txt")).isFile());
        // Opening the link for writing would have created its target.
        QVERIFY(!QFile::exists(dir.filePath("elsewhere")));
        // A missing folder is reported as an error and isn't created by the claim.
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 DownloadsService::claimUniquePath(dir.filePath("missing"), "a.txt"));
    }

    // In all these rows the last segment is empty, "." or "..", so nothing is left to name a file
    // with.
    void unusableNamesFail_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("trailing slash") << "dir/";
        QTest::newRow("parent only") << "a/..";
    }
    void unusableNamesFail() {
        QFETCH(QString, name);
        // An exception is expected rather than a made-up replacement name. The folder is never
        // written to here.
        QVERIFY_THROWS_EXCEPTION(AppError, DownloadsService::uniquePath(dir.path(), name));
    }

    // A name is saved with nothing in it that could pass for something else or that the folder's
    // system refuses. Both rule sets are checked here; a build uses its own system's.
    void namesAreMadeSafe_data() {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("posix");
        QTest::addColumn<QString>("windows");
        QTest::newRow("plain") << "photo.jpg"
                               << "photo.jpg"
                               << "photo.jpg";
        QTest::newRow("newline") << "two\nlines.txt"
                                 << "two_lines.txt"
                                 << "two_lines.txt";
        // The tab, the escape and the delete character become one underscore each; the printable
        // "[31m" stays.
        QTest::newRow("tab, escape, delete") << "a\tb\x1b[31mc\x7f.txt"
                                             << "a_b_[31mc_.txt"
                                             << "a_b_[31mc_.txt";
        // The length is given because fromUtf16 would otherwise stop at the NUL: a, NUL, b and
        // ".txt" make 7 units.
        QTest::newRow("NUL") << QString::fromUtf16(u"a\u0000b.txt", 7) << "a_b.txt"
                             << "a_b.txt";
        QTest::newRow("C1 control") << QString::fromUtf16(u"a\u0085b") << "a_b"
                                    << "a_b";
        // U+202E makes the text after it display backwards, so "gnp.exe" would be shown as
        // "exe.png".
        QTest::newRow("right-to-left override posing as a picture")
            << QString::fromUtf16(u"\u202Egnp.exe") << "_gnp.exe"
            << "_gnp.exe";
        QTest::newRow("embeddings and isolates")
            << QString::fromUtf16(u"\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069.txt")
            << "_a_b_c_d_e_f_g_.txt"
            << "_a_b_c_d_e_f_g_.txt";
        // Only the invisible direction controls are replaced, not letters of a right-to-left
        // script.
        QTest::newRow("other languages stay")
            << QString::fromUtf16(u"résumé ملف 写真.jpg") << QString::fromUtf16(u"résumé ملف 写真.jpg")
            << QString::fromUtf16(u"résumé ملف 写真.jpg");
        // Windows takes CON for a device in any folder, with or without an extension, so an
        // underscore is put in front. Other systems have no such names.
        QTest::newRow("device name") << "CON"
                                     << "CON"
                                     << "_CON";
        QTest::newRow("device name with extension") << "nul.txt"
                                                    << "nul.txt"
                                                    << "_nul.txt";
        // The part before the first dot decides, here COM1, not the part before the last one.
        QTest::newRow("numbered device") << "COM1.tar.gz"
                                         << "COM1.tar.gz"
                                         << "_COM1.tar.gz";
        // Case and the spaces before the dot are ignored in the comparison, but both are kept in
        // the result.
        QTest::newRow("device name before spaces") << "Lpt9 .log"
                                                   << "Lpt9 .log"
                                                   << "_Lpt9 .log";
        QTest::newRow("superscript device")
            << QString::fromUtf16(u"COM\u00B9") << QString::fromUtf16(u"COM\u00B9")
            << QString::fromUtf16(u"_COM\u00B9");
        // The whole part has to match a device name; merely starting with one is allowed.
        QTest::newRow("longer than a device name") << "CONSOLE.txt"
                                                   << "CONSOLE.txt"
                                                   << "CONSOLE.txt";
        // Each reserved character gives one underscore, so the quoted star becomes three.
        QTest::newRow("reserved characters") << "what? <yes|no> \"*\".txt"
                                             << "what? <yes|no> \"*\".txt"
                                             << "what_ _yes_no_ ___.txt";
        // Windows strips dots and spaces from the end of a name, so the saved file would have
        // another name than the one reported.
        QTest::newRow("trailing dot") << "notes."
                                      << "notes."
                                      << "notes_";
        QTest::newRow("trailing space") << "notes.txt "
                                        << "notes.txt "
                                        << "notes.txt_";
    }
    void namesAreMadeSafe() {
        QFETCH(QString, remote);
        QFETCH(QString, posix);
        QFETCH(QString, windows);
        // The rules are passed in rather than taken from the platform, which lets one build check
        // both sets.
        QCOMPARE(DownloadsService::safeFileName(remote, DownloadsService::NameRules::posix), posix);
        QCOMPARE(DownloadsService::safeFileName(remote, DownloadsService::NameRules::windows), windows);
    }

    void desktopDirFallbacks() {
        QTemporaryDir chosen, downloads, documents;
        auto shell =
            std::make_shared<FixedShell>(downloads.path(), documents.path(), dir.filePath("autostart"));
        DownloadsService service(shell);
        QCOMPARE(service.desktopDir(chosen.path()), chosen.path());
        // A chosen folder that doesn't exist is passed over in favour of the downloads folder.
        QCOMPARE(service.desktopDir(dir.filePath("deleted")), downloads.path());
        QCOMPARE(service.desktopDir(std::nullopt), downloads.path());
        QCOMPARE(service.desktopDir(QString()), downloads.path());
        // The service shares this shell and asks it on each call, so the change takes effect at
        // once and the documents folder is next in line.
        shell->downloads.clear();
        QCOMPARE(service.desktopDir(std::nullopt), documents.path());
    }

    // On a machine without the downloads folder, files still go there (it is made on the first
    // download), and the sheet says which folder that is; a chosen folder that went away is named too.
    void downloadsFolderThatDoesNotExistYet_data() {
        QTest::addColumn<QString>("userDirs"); // the XDG_DOWNLOAD_DIR line, "" for no user-dirs file
        QTest::addColumn<QString>("expected"); // below the private home
        QTest::newRow("the usual name") << ""
                                        << "Downloads";
        QTest::newRow("named in user-dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\""
                                            << "Telechargements";
    }
    void downloadsFolderThatDoesNotExistYet() {
        QFETCH(QString, userDirs);
        QFETCH(QString, expected);
        QTemporaryDir home;
        // qgetenv gives a null array for an unset variable, which lets the guard below tell unset
        // from empty and put back the right one.
        const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        // Runs on early returns as well, so a failed comparison doesn't leave later tests with the
        // temporary home.
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
        });
        qputenv("HOME", home.path().toLocal8Bit());
        // Points into the temporary home, so the machine's own user-dirs file can't decide the
        // result.
        qputenv("XDG_CONFIG_HOME", home.filePath(".config").toLocal8Bit());
        // Written only for rows that have a line for it. $HOME in that line stands for the
        // temporary home set above.
        if (!userDirs.isEmpty()) {
            QDir().mkpath(home.filePath(".config"));
            writeFile(home.filePath(".config/user-dirs.dirs"), userDirs.toUtf8() + "\n");
        }
        const QString folder = home.filePath(expected);
        auto shell = std::make_shared<LinuxDesktopShell>(dir.filePath("autostart"));
        DownloadsService service(shell);
        // The path is returned although the folder isn't there yet.
        QCOMPARE(service.desktopDir(std::nullopt), folder);
        QCOMPARE(service.locationLabel(std::nullopt), "System Downloads (" + folder + ")");
        QCOMPARE(service.locationLabel(home.filePath("gone")),
                 "System Downloads (" + folder + "), as " + home.filePath("gone") + " is not there");
        // A chosen folder that exists is shown by its plain path, without the "System Downloads"
        // wording.
        QCOMPARE(service.locationLabel(home.path()), home.path());
        // The fallback to the documents folder must not have been taken or created on the way.
        QVERIFY(!QFileInfo::exists(home.filePath("Documents")));
    }

    void launchAtSignInOnAndOffTwice() {
        const QString autostart = dir.filePath(QStringLiteral("autostart"));
        auto shell = std::make_shared<FixedShell>(QString(), dir.path(), autostart);
        StartupService startup(shell);
        const QString entry = shell->autostartFile();
        runTask(startup.setLaunchOnBoot(false)); // no entry yet: still fine
        QVERIFY(!QFile::exists(entry));
        runTask(startup.setLaunchOnBoot(true));
        runTask(startup.setLaunchOnBoot(true));
        // Turning it on twice rewrites the same entry instead of adding a second one.
        QCOMPARE(QDir(autostart).entryList(QDir::Files).size(), 1);
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("[Desktop Entry]"));
        // No program was given to the shell, so the entry names the running executable, here the
        // test itself.
        QVERIFY(text.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
        f.close();
        runTask(startup.setLaunchOnBoot(false));
        // Removing an entry that is already gone must not fail.
        runTask(startup.setLaunchOnBoot(false));
        QVERIFY(!QFile::exists(entry));
    }

    // The sign-in entry starts the very program that wrote it, whatever its path holds, and is
    // skipped by the session once that program is gone (a removed package or build folder).
    void launchAtSignInEntryNamesTheProgram_data() {
        // Exec is quoted and escaped twice, TryExec only once. A single backslash in the path
        // becomes two for the quotes and four for the value in Exec, but just two in TryExec;
        // likewise the percent sign is doubled in Exec alone.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("tryExec");
        QTest::newRow("installed") << "/usr/bin/sendwick"
                                   << "Exec=\"/usr/bin/sendwick\""
                                   << "TryExec=/usr/bin/sendwick";
        QTest::newRow("space") << "/home/ann/my builds/sendwick"
                               << "Exec=\"/home/ann/my builds/sendwick\""
                               << "TryExec=/home/ann/my builds/sendwick";
        // Inside quotes `"`, `` ` ``, `$` and `\` take a backslash, and the value's own escaping doubles
        // every backslash again; a percent sign would start a field code.
        QTest::newRow("quoting") << "/tmp/a\"b`c$d\\e%f/sendwick"
                                 << "Exec=\"/tmp/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f/sendwick\""
                                 << "TryExec=/tmp/a\"b`c$d\\\\e%f/sendwick";
    }
    void launchAtSignInEntryNamesTheProgram() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QFETCH(QString, tryExec);
        QTemporaryDir autostart;
        // The second argument replaces the running executable as the program to name, so paths can
        // be tried that don't exist on this machine.
        auto shell = std::make_shared<LinuxDesktopShell>(autostart.path(), program);
        runTask(shell->setLaunchAtSignIn(true));
        QFile f(shell->autostartFile());
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
        // Compares whole lines, so a correct start with something extra behind it doesn't pass. On
        // failure the entry is printed with its lines joined by '|'.
        QVERIFY2(lines.contains(exec), qPrintable(lines.join(QLatin1Char('|'))));
        QVERIFY2(lines.contains(tryExec), qPrintable(lines.join(QLatin1Char('|'))));
        QVERIFY(lines.contains(QStringLiteral("Icon=app.orvane.Sendwick")));
    }
};

// Creates the QCoreApplication that applicationFilePath needs, without requiring a display.
QTEST_GUILESS_MAIN(DownloadsServiceTest)
#include "test_downloads_service.moc"
