// How sendwick-cli reads its command line: which words name the command, which are option values and
// which are arguments, and the usage errors (exit code 2) for lines it cannot take.
#include "cli_error.h"
#include "command_line.h"

#include <QTest>

// Qt Test runs each slot once per row of the table that its _data slot fills. QFETCH looks a
// column up by name and type, so a column renamed or retyped in the _data slot has to be changed
// in the test as well.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void readsCommandsOptionsAndArguments_data() {
        QTest::addColumn<QStringList>("line");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("to");

        QTest::newRow("two-word command") << QStringList{"share", "add", "/srv/photos"} << "share add"
                                          << QStringList{"/srv/photos"} << QString() << QString();
        // "--config" takes the next word as its value, so the first "share" goes to the option and
        // the command is read from "share list".
        QTest::newRow("a global option's value is not the command")
            << QStringList{"--config", "share", "share", "list"} << "share list" << QStringList() << "share"
            << QString();
        QTest::newRow("option with equals") << QStringList{"--config=/etc/sw", "pin", "new"} << "pin new"
                                            << QStringList() << "/etc/sw" << QString();
        // "pin" is complete on its own as well as the start of "pin new", whereas a lone "share"
        // is refused.
        QTest::newRow("one-word command whose argument looks like a subcommand")
            << QStringList{"pin"} << "pin" << QStringList() << QString() << QString();
        // The option and its value are lifted out of the line, and the remaining words keep their
        // order.
        QTest::newRow("options between the files")
            << QStringList{"get", "Attic NAS", "a.txt", "--to", "/tmp/in", "b.txt"} << "get"
            << QStringList{"Attic NAS", "a.txt", "b.txt"} << QString() << "/tmp/in";
        // Behind "--" even "--to" is an argument, so it neither sets the option nor fails for lack
        // of a value.
        QTest::newRow("after -- a name that starts with a dash")
            << QStringList{"get", "NAS", "--", "-notes.txt", "--to"} << "get"
            << QStringList{"NAS", "-notes.txt", "--to"} << QString() << QString();
    }

    void readsCommandsOptionsAndArguments() {
        QFETCH(QStringList, line);
        QFETCH(QString, command);
        QFETCH(QStringList, arguments);
        QFETCH(QString, config);
        QFETCH(QString, to);
        const Invocation invocation = CommandLine::parse(line);
        // The command can be null, as after a bare "help", so it is checked before the next line
        // dereferences it; a failed QVERIFY leaves the test here.
        QVERIFY(invocation.command);
        QCOMPARE(invocation.command->name, command);
        QCOMPARE(invocation.arguments, arguments);
        // An absent option becomes an empty string, which is how the table writes "not given".
        QCOMPARE(invocation.configDir().value_or(QString()), config);
        QCOMPARE(invocation.value("--to"), to);
    }

    void refusesWhatItCannotTake_data() {
        QTest::addColumn<QStringList>("line");
        QTest::addColumn<QString>("reason");

        QTest::newRow("nothing") << QStringList{} << "no command given";
        QTest::newRow("unknown command") << QStringList{"upload", "x"} << "unknown command \"upload\"";
        QTest::newRow("group without its subcommand")
            << QStringList{"share"} << "share needs one of: add, remove, list";
        QTest::newRow("option of another command")
            << QStringList{"ls", "NAS", "--to", "x"} << "unknown option --to for ls";
        // "--to" is the last word, so there is nothing left to take as its value.
        QTest::newRow("value missing") << QStringList{"get", "NAS", "a", "--to"} << "--to needs a value";
        QTest::newRow("flag given a value")
            << QStringList{"ls", "NAS", "--json=yes"} << "--json takes no value";
        QTest::newRow("too few arguments")
            << QStringList{"pair", "NAS"} << "usage: sendwick-cli pair DEVICE PIN";
        QTest::newRow("too many arguments")
            << QStringList{"ls", "NAS", "extra"} << "usage: sendwick-cli ls DEVICE [--json]";
        QTest::newRow("help for nothing") << QStringList{"help", "fly"} << "no help for \"fly\"";
    }

    void refusesWhatItCannotTake() {
        QFETCH(QStringList, line);
        QFETCH(QString, reason);
        try {
            CommandLine::parse(line);
            // Reached when parse() returns instead of throwing.
            QFAIL("the line was taken");
        } catch (const CliError &e) {
            QCOMPARE(int(e.code()), int(ExitCode::usage));
            // The table holds the part that varies; the pointer to --help, common to these errors,
            // is added here.
            QCOMPARE(e.line(), reason + " (see sendwick-cli --help)");
        }
    }

    void helpNeedsNoArguments() {
        // `--help` answers even where the arguments would be wrong, and `help` names the command.
        const Invocation asked = CommandLine::parse({"get", "--help"});
        QVERIFY(asked.help);
        QCOMPARE(asked.command->name, QStringLiteral("get"));
        const Invocation named = CommandLine::parse({"help", "relay", "set"});
        QVERIFY(named.help);
        QCOMPARE(named.command->name, QStringLiteral("relay set"));
        QVERIFY(CommandLine::help(*named.command)
                    .startsWith("Usage: sendwick-cli relay set URL [--secret-file F]"));
        // A bare "help" is accepted with no command set, unlike an empty line, which throws.
        QVERIFY(!CommandLine::parse({"help"}).command);
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
