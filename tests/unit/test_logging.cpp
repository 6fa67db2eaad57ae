// Each subsystem logs under its own category, so QT_LOGGING_RULES can turn one area on alone.
#include "utils/logging.h"

#include <QTest>

namespace {

// The message handler is a plain function and can't carry state, so the captured lines live in
// this shared list.
QStringList &seen() {
    static QStringList lines;
    return lines;
}
// Stores the category before the text, for example "sendwick.host detail", so one comparison
// checks both.
void capture(QtMsgType, const QMessageLogContext &context, const QString &text) {
    seen().append(QString::fromLatin1(context.category) + QLatin1Char(' ') + text);
}

using Category = const QLoggingCategory &(*)();
// Holds the category functions themselves, because the logging macros call the name they are
// given.
const QList<std::pair<Category, QString>> &categories() {
    static const QList<std::pair<Category, QString>> all = {
        {lcHost, "sendwick.host"},   {lcRelay, "sendwick.relay"},   {lcDiscovery, "sendwick.discovery"},
        {lcIndex, "sendwick.index"}, {lcClient, "sendwick.client"}, {lcSettings, "sendwick.settings"},
        {lcUi, "sendwick.ui"},
    };
    return all;
}

} // namespace

class LoggingTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each row, so one row's filter rules don't reach the next.
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void oneAreaAlone_data() {
        QTest::addColumn<QString>("area");
        for (const auto &[category, name] : categories())
            QTest::newRow(qPrintable(name)) << name;
    }
    // Later filter rules override earlier ones, so the area's own two lines must follow the
    // wildcard lines.
    void oneAreaAlone() {
        QFETCH(QString, area);
        // What a person sets in QT_LOGGING_RULES to see one area's details and only the problems of the rest.
        QLoggingCategory::setFilterRules(QStringLiteral("sendwick.*.debug=false\nsendwick.*.info=false\n") +
                                         area + QStringLiteral(".debug=true\n") + area +
                                         QStringLiteral(".info=true"));
        seen().clear();
        const QtMessageHandler previous = qInstallMessageHandler(capture);
        for (const auto &[category, name] : categories()) {
            qCDebug(category).noquote() << "detail";
            qCWarning(category).noquote() << "problem";
        }
        // Restored before the comparison, so that a failure report isn't captured too.
        qInstallMessageHandler(previous);
        QStringList expected;
        // Follows the order of the logging loop. With seven categories that makes eight lines: one
        // detail and seven problems.
        for (const auto &[category, name] : categories()) {
            if (name == area)
                expected << name + QStringLiteral(" detail");
            expected << name + QStringLiteral(" problem");
        }
        QCOMPARE(seen(), expected);
    }
};

QTEST_GUILESS_MAIN(LoggingTest)
#include "test_logging.moc"
