// Opening a file goes through the desktop's opener program; what it answers decides whether the file
// counts as opened, since the updater quits once a package is handed over.
#include "platform/linux/linux_desktop_shell.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class DesktopOpenerTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs an opener's exit code with the expected outcome. Codes 3 and 4 from xdg-open
    // and 2 from gio all have to count as not opened.
    void openFileFollowsTheOpener_data() {
        QTest::addColumn<QString>("opener"); // file name on PATH, empty for none
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("opens");
        QTest::newRow("handler found") << "xdg-open" << 0 << true;
        // xdg-open's answer when nothing on the machine handles the type.
        QTest::newRow("no handler") << "xdg-open" << 3 << false;
        QTest::newRow("handler failed") << "xdg-open" << 4 << false;
        QTest::newRow("gio when xdg-open is missing") << "gio" << 0 << true;
        QTest::newRow("gio finds no handler") << "gio" << 2 << false;
        QTest::newRow("no opener installed") << "" << 0 << false;
    }
    // Runs the real shell class against a stub script, so the exit code and the recorded arguments
    // are both under the test's control.
    void openFileFollowsTheOpener() {
        QFETCH(QString, opener);
        QFETCH(int, exitCode);
        QFETCH(bool, opens);
        QTemporaryDir bin;
        QTemporaryDir files;
        QVERIFY(bin.isValid() && files.isValid());
        const QString target = files.filePath(QStringLiteral("sendwick-setup_1.deb"));
        QFile(target).open(QIODevice::WriteOnly);
        const QString record = files.filePath(QStringLiteral("arguments"));
        if (!opener.isEmpty()) {
            QFile script(bin.filePath(opener));
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The stub writes one argument per line to the record file, prints to stderr and exits
            // with the row's code. Its interpreter is given by absolute path, since PATH is about
            // to be replaced.
            script.write(
                QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\necho 'no method' >&2\nexit %2\n")
                    .arg(record)
                    .arg(exitCode)
                    .toUtf8());
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        // PATH is replaced, not extended, so an opener installed on the machine cannot answer
        // instead of the stub.
        qputenv("PATH", bin.path().toUtf8());
        LinuxDesktopShell shell;
        bool opened = true;
        try {
            runTask(shell.openFile(target));
        } catch (const std::exception &) {
            opened = false;
        }
        // Restored before the first check, because a failing QCOMPARE returns at once and would
        // leave the changed PATH to later rows.
        qputenv("PATH", path);
        QCOMPARE(opened, opens);
        if (opener.isEmpty())
            return;
        QFile arguments(record);
        QVERIFY2(arguments.open(QIODevice::ReadOnly), "the opener was not run");
        // gio takes the subcommand "open" before the file, so its record has two lines where
        // xdg-open's has one.
        const QString expected = opener == QLatin1String("gio") ? QStringLiteral("open\n%1\n").arg(target)
                                                                : target + QLatin1Char('\n');
        QCOMPARE(QString::fromUtf8(arguments.readAll()), expected);
    }
};

QTEST_MAIN(DesktopOpenerTest)
#include "test_desktop_opener.moc"
