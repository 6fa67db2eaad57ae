/*
 * Checks the texts and sizing rules around a screen's header and footer: header height, back
 * button, version line, support mail, rights notice and help sheets. Pure rules and help texts are
 * compared directly against tables of rows. The version tests hand an OrvaneAboutInfo a coroutine
 * that supplies the version, call loadVersion and wait for versionChanged, so they need a running
 * event loop. The support mail tests swap in a fake URL launcher and a message queue, so no real
 * mail program is started.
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
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// A version source that answers after `delay`.
OrvaneAboutInfo::VersionSource answerAfter(std::chrono::milliseconds delay, QString answer) {
    // The timer lives in the coroutine's frame and is already running when awaited, so the task
    // suspends even for a delay of 0 ms. The answer therefore comes only once the event loop runs,
    // never inside the call that starts the task.
    return [delay, answer]() -> QCoro::Task<QString> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delay);
        co_await timer;
        co_return answer;
    };
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the same name plus _data fills the
// rows it is run with. QFETCH looks columns up by name and type, so both must match the addColumn
// calls.
class HeaderFooterTest : public QObject {
    Q_OBJECT

private slots:
    // The bare header is 77 high and a bottom part adds its own height: 77 + 56 = 133. A bottom of
    // height 0 gives the same result as none.
    void headerPreferredHeight_data() {
        QTest::addColumn<bool>("hasBottom");
        QTest::addColumn<qreal>("bottomHeight");
        QTest::addColumn<qreal>("expected");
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

    // The button needs both a request for it and a screen that can be closed. Without it the left
    // space is 8, and with it the space drops to 0.
    void backButton_data() {
        QTest::addColumn<bool>("showBack");
        QTest::addColumn<bool>("canClose");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<qreal>("leftSpace");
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
        QCOMPARE(OrvaneHeaderRules::leftSpace(visible), leftSpace);
    }

    // The text before the plus sign is the version and the text after it the build, so "1.0.1+18"
    // gives 1.0.1 and 18. An empty build is treated like a missing one.
    void versionLine_data() {
        QTest::addColumn<QString>("productVersion");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("compact");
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
        // A build number is not shown without a version: the long line stays empty and the compact
        // one falls back to the bare word.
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
        // The ellipsis marks a version still being loaded. Once loading ends with nothing known,
        // the compact line is "Version" without it.
        QCOMPARE(info.compactVersionLine(), QStringLiteral("Version …"));
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        // The wait returns true only for a signal that arrives while it runs. That is enough here
        // because answerAfter cannot answer before the event loop turns.
        QVERIFY(loaded.wait(5000));
        QCOMPARE(info.versionLine(), line);
        QCOMPARE(info.compactVersionLine(), compact);
    }

    void versionComesFromTheProgram() {
        // The application version is shared by the whole process, so the old value is kept here
        // and put back at the end.
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1+18"));
        OrvaneAboutInfo info;
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        // With no source set, the answer may already have arrived inside loadVersion. Waiting
        // alone would then time out, so the count is looked at first.
        QVERIFY(loaded.size() == 1 || loaded.wait(5000));
        QCOMPARE(info.version(), QStringLiteral("1.0.1"));
        QCOMPARE(info.buildNumber(), QStringLiteral("18"));
        QCoreApplication::setApplicationVersion(saved);
    }

    void slowVersionIsLeftOutAndItsLateAnswerIgnored() {
        // Pins the default time limit, which the next lines replace with 20 ms to keep the test
        // short.
        QCOMPARE(OrvaneAboutInfo::versionWait, 3000ms);
        OrvaneAboutInfo info;
        // The limit of 20 ms passes well before the answer at 300 ms, so the first signal reports
        // a load that ended without a version.
        info.setVersionSource(answerAfter(300ms, QStringLiteral("1.0.1+18")), 20ms);
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(info.versionLine(), QString());
        QCOMPARE(info.compactVersionLine(), QStringLiteral("Version"));
        // Waiting 600 ms more covers the moment the late answer comes due. It must neither emit a
        // second signal nor fill in the line.
        QVERIFY(!loaded.wait(600));
        QCOMPARE(info.versionLine(), QString());
    }

    void failingVersionSourceLeavesTheLineOut() {
        OrvaneAboutInfo info;
        info.setVersionSource([]() -> QCoro::Task<QString> {
            // The co_return below is never reached, but it makes the lambda a coroutine. The
            // exception is thus stored in the task and surfaces when that is awaited, not at the
            // call itself.
            throw std::runtime_error("no version resource");
            co_return QString();
        });
        QSignalSpy loaded(&info, &OrvaneAboutInfo::versionChanged);
        info.loadVersion();
        QVERIFY(loaded.size() == 1 || loaded.wait(5000));
        QCOMPARE(info.versionLine(), QString());
    }

    void footerGoneBeforeTheAnswerIsLeftAlone() {
        // Created on the heap so that it can be destroyed while its load is still pending. There
        // is nothing to compare afterwards: the test passes if the process survives the wait.
        auto *info = new OrvaneAboutInfo;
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
        info.setUrlLauncher([&](const QUrl &url) {
            opened = url;
            // True tells emailSupport that the address was opened, which is why no message may
            // show at the end.
            return true;
        });
        OrvaneSnackbarQueue messages;
        info.setMessages(&messages);
        info.emailSupport();
        QCOMPARE(opened.scheme(), QStringLiteral("mailto"));
        QCOMPARE(opened.path(), QStringLiteral("help@example.org"));
        // The subject must be percent-encoded: a space becomes %20, since mail programs may show a
        // plus sign literally, and the long dash becomes its three UTF-8 bytes, %E2%80%94.
        QCOMPARE(opened.toString(QUrl::FullyEncoded),
                 QStringLiteral("mailto:help@example.org?subject=Sendwick%20%E2%80%94%20Support"));
        QVERIFY(!messages.showing());
    }

    void noMailProgramShowsAMessage() {
        OrvaneAboutInfo info;
        info.setSupportEmail(QStringLiteral("help@example.org"));
        // A launcher returning false stands for a system that cannot open mail links. The failure
        // must reach the user as a message without an action.
        info.setUrlLauncher([](const QUrl &) { return false; });
        OrvaneSnackbarQueue messages;
        info.setMessages(&messages);
        info.emailSupport();
        QVERIFY(messages.showing());
        QCOMPARE(messages.text(), QStringLiteral("Could not open email client"));
        QCOMPARE(messages.actionLabel(), QString());
    }

    void rightsNoticeCarriesTodaysYear() {
        OrvaneAboutInfo info;
        info.setCompanyName(QStringLiteral("Orvane App Development"));
        // Only the year and the company name are looked for, so the wording around them can change
        // freely.
        const QString notice = info.rightsNotice();
        QVERIFY2(notice.contains(QString::number(QDate::currentDate().year())), qPrintable(notice));
        QVERIFY(notice.contains(QStringLiteral("Orvane App Development")));
    }

    // The sheet column holds the name of a HelpTexts property, and the topics are listed in the
    // order they must appear.
    void helpSheets_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("topics");
        QTest::addColumn<QString>("sheet");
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
        HelpTexts texts;
        // What QML gets is what the sheet shows.
        const auto help = texts.property(sheet.toLatin1().constData()).toMap();
        // A misspelt property name yields an invalid variant and so an empty map, which fails here
        // on the title.
        QCOMPARE(help.value("title").toString(), title);
        QStringList titles;
        for (const auto &topic : help.value("topics").toList()) {
            titles.append(topic.toMap().value("title").toString());
            QVERIFY(!topic.toMap().value("body").toString().isEmpty());
        }
        // Comparing whole lists catches a missing, extra or reordered topic as well as a changed
        // title.
        QCOMPARE(titles, topics);
    }

    // Some bodies quote with curly marks and some with straight ones; both are part of the text.
    void helpBodiesKeepTheirQuotationMarks_data() {
        // Rows pick topics by position, counted from 0 in the order helpSheets checks: receiving
        // topic 2 is "Over the internet", 4 is "Auto-download". Inserting or moving a topic means
        // adjusting these indexes.
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("curly, over the internet")
            << HelpTexts::receiving().topics[2].body << QStringLiteral("“Available over the internet”");
        QTest::newRow("straight, auto-download")
            << HelpTexts::receiving().topics[4].body << QStringLiteral("\"Auto-download\"");
        QTest::newRow("curly, several at once")
            << HelpTexts::browsing().topics[4].body << QStringLiteral("“Download (N)”. “Select all”");
        QTest::newRow("straight, delete from host")
            << HelpTexts::browsing().topics[6].body << QStringLiteral("\"Delete from host\"");
        // The ellipsis is a single character, not three dots, so retyping it as dots would fail
        // this row.
        QTest::newRow("ellipsis and dash, albums")
            << HelpTexts::sharing().topics[1].body
            << QStringLiteral("(Camera, Screenshots, WhatsApp, …) with counts — tick");
        // The label comes from the dashboard model instead of being typed again, so renaming the
        // switch without updating the help text fails here.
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
        // Only the at sign is required, which lets the address change without touching the test.
        QVERIFY(HelpTexts::supportEmail().contains(QLatin1Char('@')));
    }
};

// Provides a QCoreApplication, whose event loop the timers and signal waits need, without
// requiring a display. The moc include after it is needed because the Q_OBJECT class is defined in
// a source file.
QTEST_GUILESS_MAIN(HeaderFooterTest)
#include "test_header_footer.moc"
