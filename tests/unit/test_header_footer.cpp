/*
 * Checks the rules behind a header and an about footer, and the help texts, without drawing
 * anything. Header rules are called as plain functions, while the footer's version and mail
 * actions run as coroutines through sources and launchers that a test can replace. A version test
 * therefore installs its source, attaches a spy, calls loadVersion() and lets the event loop run
 * before it reads the lines. The mail tests watch a snackbar queue for the failure message, and
 * one of them drives the real launcher in a temporary desktop environment.
 */
#include "about_footer.h"
#include "header_rules.h"
#include "snackbar_queue.h"
#include "ui/help_texts.h"
#include "ui/host/host_dashboard_model.h"
#include "ui/host/host_folder_files_model.h"
#include "ui/host/host_folder_list_model.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Returns void because QVERIFY leaves the enclosing function with a plain return. The file is
// closed when the local QFile goes out of scope, so the text can be read by other programs once
// this returns.
void writeText(const QString &path, const QByteArray &text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A version source that answers after `delay`.
OrvaneAboutInfo::VersionSource answerAfter(std::chrono::milliseconds delay, QString answer) {
    // The captures live in the closure and not in the coroutine's frame, so the closure has to
    // stay alive until co_return has read the answer.
    return [delay, answer]() -> QCoro::Task<QString> {
        QTimer timer;
        timer.setSingleShot(true);
        // The timer must be running before it is awaited, since QCoro does not suspend on an
        // inactive timer. Even a delay of 0 ms needs a turn of the event loop, so an answer from
        // here never arrives inside the call that asked for it.
        timer.start(delay);
        co_await timer;
        co_return answer;
    };
}

} // namespace

// Qt Test runs the private slots in order of declaration, and a slot ending in _data supplies the
// rows for the slot of the same name. One instance serves the whole run, so each test builds its
// own objects instead of keeping fields here.
class HeaderFooterTest : public QObject {
    Q_OBJECT

private slots:
    void headerPreferredHeight_data() {
        QTest::addColumn<bool>("hasBottom");
        QTest::addColumn<qreal>("bottomHeight");
        QTest::addColumn<qreal>("expected");
        // The header alone takes 77, and a bottom adds its own height: 77 + 56 = 133. A bottom of
        // height 0 must give the same result as having none.
        QTest::newRow("no bottom") << false << 0.0 << 77.0;
        QTest::newRow("search bar of 56") << true << 56.0 << 133.0;
        QTest::newRow("empty bottom") << true << 0.0 << 77.0;
    }
    void headerPreferredHeight() {
        QFETCH(bool, hasBottom);
        QFETCH(qreal, bottomHeight);
        QFETCH(qreal, expected);
        QCOMPARE(OrvaneHeaderRules::preferredHeight(hasBottom, bottomHeight), expected);
    }

    void backButton_data() {
        QTest::addColumn<bool>("showBack");
        QTest::addColumn<bool>("canClose");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<qreal>("leftSpace");
        // The button needs both conditions: it was asked for, and there is a screen to go back to.
        // A hidden button leaves a space of 8 at the left, a shown one leaves 0.
        QTest::newRow("first screen of the application") << true << false << false << 8.0;
        QTest::newRow("pushed screen") << true << true << true << 0.0;
        QTest::newRow("not asked for") << false << true << false << 8.0;
    }
    void backButton() {
        QFETCH(bool, showBack);
        QFETCH(bool, canClose);
        QFETCH(bool, shown);
        QFETCH(qreal, leftSpace);
        const bool visible = OrvaneHeaderRules::backVisible(showBack, canClose);
        QCOMPARE(visible, shown);
        // The space follows from the computed visibility, not from showBack, so a button that was
        // asked for but cannot close anything still gets the 8.
        QCOMPARE(OrvaneHeaderRules::leftSpace(visible), leftSpace);
    }

    void versionLine_data() {
        QTest::addColumn<QString>("productVersion");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("compact");
        // The product version is split at the plus sign: 1.0.1+18 gives version 1.0.1 and build
        // 18. The full line and the compact one differ only in how they join the two.
        QTest::newRow("version and build") << "1.0.1+18"
                                           << "Version 1.0.1  •  Build 18"
                                           << "Version 1.0.1 (Build 18)";
        QTest::newRow("no build number") << "1.0.1"
                                         << "Version 1.0.1"
                                         << "Version 1.0.1";
        QTest::newRow("empty build number") << "1.0.1+"
                                            << "Version 1.0.1"
                                            << "Version 1.0.1";
        QTest::newRow("nothing known") << ""
                                       << ""
                                       << "Version";
        // A build number without a version counts as nothing known: the full line stays empty and
        // the compact one falls back to the bare word.
        QTest::newRow("only a build number") << "+18"
                                             << ""
                                             << "Version";
    }
    void versionLine() {
        QFETCH(QString, productVersion);
        QFETCH(QString, line);
        QFETCH(QString, compact);
        OrvaneAboutInfo info;
        info.setVersionSource(answerAfter(0ms, productVersion));
        // Before loading, the compact line ends in an ellipsis. Once loading has ended without a
        // version the ellipsis goes, so the two states can be told apart.
        QCOMPARE(info.compactVersionLine(), QStringLiteral("Version …"));
        // The spy has to be attached before loading starts. wait() counts only signals that arrive
        // while it waits, which holds here because the source answers from the event loop.
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(info.versionLine(), line);
        QCOMPARE(info.compactVersionLine(), compact);
    }

    void versionComesFromTheProgram() {
        // The application version belongs to the whole process, so it is put back at the end for
        // the tests that follow. No source is set here, which makes the footer use its own.
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1+18"));
        OrvaneAboutInfo info;
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        // The footer's own source may answer before loadVersion() returns. The signal is then
        // already recorded, and a wait() alone would run into its timeout.
        QVERIFY(loaded.size() == 1 || loaded.wait(5000));
        QCOMPARE(info.version(), QStringLiteral("1.0.1"));
        QCOMPARE(info.buildNumber(), QStringLiteral("18"));
        QCoreApplication::setApplicationVersion(saved);
    }

    void slowVersionIsLeftOutAndItsLateAnswerIgnored() {
        QCOMPARE(OrvaneAboutInfo::versionWait, 3000ms);
        OrvaneAboutInfo info;
        // The source needs 300 ms but the limit is 20 ms, so the first signal reports the timeout
        // and the lines are read without a version.
        info.setVersionSource(answerAfter(300ms, QStringLiteral("1.0.1+18")), 20ms);
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(info.versionLine(), QString());
        QCOMPARE(info.compactVersionLine(), QStringLiteral("Version"));
        // Waiting 600 ms goes well past the late answer at 300 ms. No second signal may come, and
        // the line must stay empty.
        QVERIFY(!loaded.wait(600));
        QCOMPARE(info.versionLine(), QString());
    }

    void failingVersionSourceLeavesTheLineOut() {
        OrvaneAboutInfo info;
        // The co_return is never reached, but it makes the lambda a coroutine. Without it the
        // exception would leave the call itself instead of being stored in the task and thrown
        // where the task is awaited.
        info.setVersionSource([]() -> QCoro::Task<QString> {
            throw std::runtime_error("no version resource");
            co_return QString();
        });
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        QVERIFY(loaded.size() == 1 || loaded.wait(5000));
        QCOMPARE(info.versionLine(), QString());
    }

    void footerGoneBeforeTheAnswerIsLeftAlone() {
        auto *info = new OrvaneAboutInfo;
        // The answer is due at 50 ms and the limit at 100 ms, so the 200 ms wait below lets the
        // event loop pass both. There is nothing left to compare; the test passes if the loop gets
        // through without a crash.
        info->setVersionSource(answerAfter(50ms, QStringLiteral("1.0.1+18")), 100ms);
        info->loadVersion();
        delete info;
        // Both the answer and the time limit come due after the footer is gone.
        QTest::qWait(200);
    }

    void supportMail() {
        OrvaneAboutInfo info;
        info.setAppName(QStringLiteral("Sendwick"));
        info.setSupportEmail(QStringLiteral("help@example.org"));
        QUrl opened;
        // This launcher finishes without suspending, so the address is already recorded when
        // emailSupport() returns and no event loop is needed.
        info.setUrlLauncher([&](QUrl url) -> QCoro::Task<bool> {
            opened = url;
            co_return true;
        });
        OrvaneSnackbarQueue messages;
        info.setMessages(&messages);
        info.emailSupport();
        QCOMPARE(opened.scheme(), QStringLiteral("mailto"));
        QCOMPARE(opened.path(), QStringLiteral("help@example.org"));
        // The fully encoded form pins the subject byte by byte: spaces become %20 and the long
        // dash becomes its three UTF-8 bytes, %E2%80%94.
        QCOMPARE(opened.toString(QUrl::FullyEncoded),
                 QStringLiteral("mailto:help@example.org?subject=Sendwick%20%E2%80%94%20Support"));
        QVERIFY(!messages.showing());
    }

    void noMailProgramShowsAMessage() {
        OrvaneAboutInfo info;
        info.setSupportEmail(QStringLiteral("help@example.org"));
        // A launcher that answers false is what brings up the message. It also finishes at once,
        // so the queue can be checked directly.
        info.setUrlLauncher([](QUrl) -> QCoro::Task<bool> { co_return false; });
        OrvaneSnackbarQueue messages;
        info.setMessages(&messages);
        info.emailSupport();
        QVERIFY(messages.showing());
        QCOMPARE(messages.text(), QStringLiteral("Could not open email client"));
        QCOMPARE(messages.actionLabel(), QString());
    }

    // The footer's own launcher on a desktop of the test's making: with no mail program set for mailto
    // links the message says so; with one, that program gets the address and nothing is said.
    void mailProgramOfThisDesktop_data() {
        QTest::addColumn<bool>("mailProgram");
        QTest::newRow("none") << false;
        QTest::newRow("one") << true;
    }
    void mailProgramOfThisDesktop() {
        QFETCH(bool, mailProgram);
        // PATH is not among the variables changed below, so the tools found here can still be
        // found by the launcher later.
        if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
            QSKIP("xdg-utils is not installed (scripts/setup installs it)");
        QTemporaryDir desktop;
        // Any variable set further down must be in this list, because saving, clearing and
        // restoring all go by it.
        const QStringList variables{"HOME",
                                    "XDG_DATA_HOME",
                                    "XDG_DATA_DIRS",
                                    "XDG_CONFIG_HOME",
                                    "XDG_CONFIG_DIRS",
                                    "XDG_CURRENT_DESKTOP",
                                    "DESKTOP_SESSION",
                                    "BROWSER",
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY"};
        // Holds only variables that were set, so that restoring can tell an unset variable from an
        // empty one and unset it again.
        QHash<QString, QByteArray> saved;
        for (const QString &name : variables)
            if (qEnvironmentVariableIsSet(qPrintable(name)))
                saved.insert(name, qgetenv(qPrintable(name)));
        // The guard is in place before the first change, so a failed check that returns early
        // still restores the environment. Being declared after the temporary directory, it runs
        // before that directory is removed.
        const auto restore = qScopeGuard([&] {
            for (const QString &name : variables)
                saved.contains(name) ? qputenv(qPrintable(name), saved.value(name))
                                     : qunsetenv(qPrintable(name));
        });
        for (const QString &name : variables)
            qunsetenv(qPrintable(name));
        // These paths lie inside the temporary directory, so the user's own mail settings are not
        // consulted. In the row without a mail program the directories are not even created.
        qputenv("HOME", desktop.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", desktop.filePath("data").toLocal8Bit());
        qputenv("XDG_DATA_DIRS", desktop.filePath("system").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", desktop.filePath("config").toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", desktop.filePath("system-config").toLocal8Bit());
        // The opener hands links to desktop programs only where there is a display; none is opened.
        qputenv("DISPLAY", ":99");
        const QString received = desktop.filePath("received");
        if (mailProgram) {
            const QString program = desktop.filePath("mailer");
            writeText(program, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.toUtf8() + "'\n");
            QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
            QDir().mkpath(desktop.filePath("data/applications"));
            // The desktop entry declares the mailto scheme, and %u is replaced by the one link
            // being opened. The list written below then names this entry as the default by its
            // file name.
            writeText(desktop.filePath("data/applications/mailer.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Mailer\nExec=" + program.toUtf8() +
                          " %u\nMimeType=x-scheme-handler/mailto;\n");
            QDir().mkpath(desktop.filePath("config"));
            writeText(desktop.filePath("config/mimeapps.list"),
                      "[Default Applications]\nx-scheme-handler/mailto=mailer.desktop\n");
        }
        OrvaneAboutInfo info;
        info.setAppName(QStringLiteral("Sendwick"));
        info.setSupportEmail(QStringLiteral("help@example.org"));
        OrvaneSnackbarQueue messages;
        info.setMessages(&messages);
        info.emailSupport();
        if (mailProgram) {
            // Reads the file afresh on each poll. Until the mailer has written it the result is
            // empty or partial, which simply does not match yet.
            const auto handed = [&] {
                QFile file(received);
                return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            };
            QTRY_COMPARE_WITH_TIMEOUT(handed(), info.mailUrl().toString(QUrl::FullyEncoded), 10000);
            // Leaves time for a late failure message to show up before the queue is checked for
            // being empty.
            QTest::qWait(100);
            QVERIFY(!messages.showing());
        } else {
            // The real launcher may report its failure only after emailSupport() has returned, so
            // this polls instead of checking once.
            QTRY_VERIFY_WITH_TIMEOUT(messages.showing(), 10000);
            QCOMPARE(messages.text(), QStringLiteral("Could not open email client"));
        }
    }

    void rightsNoticeCarriesTodaysYear() {
        OrvaneAboutInfo info;
        info.setCompanyName(QStringLiteral("Orvane App Development"));
        const QString notice = info.rightsNotice();
        QVERIFY2(notice.contains(QString::number(QDate::currentDate().year())), qPrintable(notice));
        QVERIFY(notice.contains(QStringLiteral("Orvane App Development")));
    }

    void helpSheets_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("topics");
        QTest::addColumn<QString>("sheet");
        // The last column is the name of the property on HelpTexts, not a visible text. The topics
        // are listed in the order the sheet must show them.
        QTest::newRow("receive tab") << "Receiving files"
                                     << QStringList{"Finding devices", "Pairing", "Over the internet",
                                                    "Download location", "Auto-download"}
                                     << "receiving";
        QTest::newRow("browse page")
            << "Browsing & downloading"
            << QStringList{"Browse, search & sort",    "Download status", "Preview",         "Download",
                           "Download several at once", "Open a file",     "Delete from host"}
            << "browsing";
        QTest::newRow("host dashboard") << "Sharing files" << QStringList{"Sharing on/off",
                                                                          "Add a folder / album",
                                                                          "Pairing PIN",
                                                                          "Address",
                                                                          "Exclude subfolders",
                                                                          "Internet access",
                                                                          "Only share recent files",
                                                                          "Sharing history"}
                                        << "sharing";
        QTest::newRow("exclusions screen")
            << "Excluding subfolders" << QStringList{"Hiding subfolders", "Saving"} << "excluding";
    }
    void helpSheets() {
        QFETCH(QString, title);
        QFETCH(QStringList, topics);
        QFETCH(QString, sheet);
        // Reading by property name goes the way QML does. A misspelt name yields an empty map,
        // which fails at the title.
        HelpTexts texts;
        // What QML gets is what the sheet shows.
        const auto help = texts.property(sheet.toLatin1().constData()).toMap();
        QCOMPARE(help.value("title").toString(), title);
        QStringList titles;
        for (const auto &topic : help.value("topics").toList()) {
            titles.append(topic.toMap().value("title").toString());
            QVERIFY(!topic.toMap().value("body").toString().isEmpty());
        }
        // Comparing whole lists catches a missing, extra or reordered topic alike.
        QCOMPARE(titles, topics);
    }

    // Some bodies quote with curly marks and some with straight ones; both are part of the text.
    void helpBodiesKeepTheirQuotationMarks_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("quoted");
        // The topics are picked by position, in the order helpSheets_data() lists them: index 2 of
        // the receiving sheet is "Over the internet". Moving a topic means changing the index here
        // too.
        QTest::newRow("curly, over the internet")
            << HelpTexts::receiving().topics[2].body << QStringLiteral("“Available over the internet”");
        QTest::newRow("straight, auto-download")
            << HelpTexts::receiving().topics[4].body << QStringLiteral("\"Auto-download\"");
        QTest::newRow("curly, several at once")
            << HelpTexts::browsing().topics[4].body << QStringLiteral("“Download (N)”. “Select all”");
        QTest::newRow("straight, delete from host")
            << HelpTexts::browsing().topics[6].body << QStringLiteral("\"Delete from host\"");
        QTest::newRow("ellipsis and dash, albums")
            << HelpTexts::sharing().topics[1].body
            << QStringLiteral("(Camera, Screenshots, WhatsApp, …) with counts — tick");
        // The expected quote is built from the dashboard's own label, so renaming that switch
        // without updating the help text fails here.
        QTest::newRow("straight, start at sign-in")
            << HelpTexts::sharing().topics[0].body
            << QStringLiteral("\"") + HostDashboardModel::launchOnBootLabel() + QStringLiteral("\"");
    }
    void helpBodiesKeepTheirQuotationMarks() {
        QFETCH(QString, body);
        QFETCH(QString, quoted);
        QVERIFY2(body.contains(quoted), qPrintable(body));
    }

    void helpFooterNames() {
        QCOMPARE(HelpTexts::appName(), QStringLiteral("Sendwick"));
        QCOMPARE(HelpTexts::companyName(), QStringLiteral("Orvane App Development"));
        QVERIFY(HelpTexts::supportEmail().contains(QLatin1Char('@')));
    }
};

// Gives the tests a QCoreApplication, whose event loop the timers and waits need, but no window
// system, so they run without a display. The generated moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(HeaderFooterTest)
#include "test_header_footer.moc"
