/*
 * Turns the words typed after the program name into an Invocation, and prints help from the same
 * table that drives the parsing. The command table is built once and stays unchanged, so parse can
 * hand out pointers into it. parse splits the arguments into words and options, picks the command
 * from the leading words, then reads the options against that command's lists and checks the
 * argument count. Bad input leaves parse as a CliError with the usage code. A caller has to look
 * at help and version before it runs the command, because both can come back without one.
 */
#include "command_line.h"

#include "cli_error.h"

#include <algorithm>
#include <variant>

namespace {

// Error and help texts put the name in from here, but some detail texts in the table spell it out,
// so a rename has to touch both.
const QString program = QStringLiteral("sendwick-cli");

// The entries are filled by position, in the field order of CommandSpec: name, synopsis, summary,
// details, fewest and most arguments, value options, flags. The two counts sit side by side as
// plain ints, so swapping them compiles without complaint.
QList<CommandSpec> makeCommands() {
    // Shared by the five commands that take a DEVICE, as their whole details or as the end of
    // them. The 5 seconds are stated again in the overview's option list; keep the two in step.
    const QString deviceWords = QStringLiteral(
        "DEVICE is the name or the id of a device; a name that several devices carry is refused "
        "with their ids listed.\n"
        "The device is looked for on the local network for --wait seconds (5 unless given), then "
        "through the relay when one is set up.");
    // The order shows in the overview and in the list of subcommands in an error. The counts leave
    // out the command's own words: `get DEVICE FILE...` has a minimum of 2 and, with -1, no
    // maximum. A name may have at most two words, as parse looks no further.
    return {
        {QStringLiteral("host"),
         QStringLiteral("host [--show-pin]"),
         QStringLiteral("run the host role without a window until stopped"),
         QStringLiteral("Shares the saved folders, advertises this device on the local network, serves the "
                        "API and keeps the relay tunnel while internet access is on. Prints one line per "
                        "event. It follows the settings file: a change the host commands of this program or "
                        "the window make is taken up within a moment. SIGTERM or SIGINT stop it (the server "
                        "closed, the advert withdrawn); SIGHUP rereads the settings as a restart would.\n"
                        "--show-pin prints the pairing PIN at start; otherwise `sendwick-cli pin` shows it, "
                        "so that the PIN does not end up in a log."),
         0,
         0,
         {},
         {QStringLiteral("--show-pin")}},
        {QStringLiteral("name"),
         QStringLiteral("name [NEW]"),
         QStringLiteral("show or change the name other devices see"),
         {},
         0,
         1,
         {},
         {}},
        {QStringLiteral("share add"),
         QStringLiteral("share add DIR"),
         QStringLiteral("share a folder"),
         {},
         1,
         1,
         {},
         {}},
        {QStringLiteral("share remove"),
         QStringLiteral("share remove DIR"),
         QStringLiteral("stop sharing a folder"),
         {},
         1,
         1,
         {},
         {}},
        {QStringLiteral("share list"),
         QStringLiteral("share list"),
         QStringLiteral("list the shared folders and their exclusions"),
         {},
         0,
         0,
         {},
         {}},
        {QStringLiteral("pin"),
         QStringLiteral("pin"),
         QStringLiteral("show the pairing PIN"),
         {},
         0,
         0,
         {},
         {}},
        {QStringLiteral("pin new"),
         QStringLiteral("pin new"),
         QStringLiteral("make a new PIN; every paired device must pair again"),
         {},
         0,
         0,
         {},
         {}},
        {QStringLiteral("exclude"),
         QStringLiteral("exclude DIR SUBDIR [--remove]"),
         QStringLiteral("leave a subfolder of a shared folder out (or back in)"),
         QStringLiteral("SUBDIR is relative to DIR or a path inside it."),
         2,
         2,
         {},
         {QStringLiteral("--remove")}},
        {QStringLiteral("max-age"),
         QStringLiteral("max-age DAYS"),
         QStringLiteral("share only files changed in the last DAYS days (0: all)"),
         {},
         1,
         1,
         {},
         {}},
        {QStringLiteral("internet"),
         QStringLiteral("internet on|off"),
         QStringLiteral("switch the relay tunnel for internet access on or off"),
         {},
         1,
         1,
         {},
         {}},
        {QStringLiteral("relay set"),
         QStringLiteral("relay set URL [--secret-file F]"),
         QStringLiteral("set the relay server (and its secret, read from a file)"),
         QStringLiteral(
             "An empty URL (\"\") goes back to the built-in relay. The secret is read from the first "
             "line of F, never from the command line, where other users could see it; an empty file "
             "removes it."),
         1,
         1,
         {QStringLiteral("--secret-file")},
         {}},
        {QStringLiteral("history"),
         QStringLiteral("history [--json]"),
         QStringLiteral("list the files other devices fetched from this one"),
         {},
         0,
         0,
         {},
         {QStringLiteral("--json")}},
        {QStringLiteral("devices"),
         QStringLiteral("devices [--json]"),
         QStringLiteral("list the devices that hold access to this one"),
         QStringLiteral("Columns: id, name, when paired, last seen, files fetched. `devices revoke ID` "
                        "removes one device; `pin new` removes them all."),
         0,
         0,
         {},
         {QStringLiteral("--json")}},
        {QStringLiteral("devices revoke"),
         QStringLiteral("devices revoke ID"),
         QStringLiteral("remove one paired device's access; the others keep theirs"),
         QStringLiteral("ID is a device's id as `devices` lists it. The device must pair again to "
                        "reach this one."),
         1,
         1,
         {},
         {}},
        {QStringLiteral("discover"),
         QStringLiteral("discover [--seconds N]"),
         QStringLiteral("list the devices on the local network"),
         QStringLiteral("Looks for N seconds (3 unless given)."),
         0,
         0,
         {QStringLiteral("--seconds")},
         {}},
        {QStringLiteral("pair"),
         QStringLiteral("pair DEVICE PIN"),
         QStringLiteral("pair with a device on the local network by its PIN"),
         deviceWords,
         2,
         2,
         {},
         {}},
        {QStringLiteral("ls"),
         QStringLiteral("ls DEVICE [--json]"),
         QStringLiteral("list the files a paired device shares"),
         QStringLiteral("Columns: name, size, modification time, id, and whether this device has it.\n") +
             deviceWords,
         1,
         1,
         {},
         {QStringLiteral("--json")}},
        {QStringLiteral("get"),
         QStringLiteral("get DEVICE FILE... [--to DIR]"),
         QStringLiteral("download files by id or exact name"),
         QStringLiteral(
             "Saves into DIR, or the download folder of the settings. Each file arrives in "
             "NAME.part and takes its name once whole; a get that was interrupted is taken up where "
             "it stopped by the next get of the same file. A name that several files carry is "
             "refused with their ids listed. When some files fail and others are saved, the exit "
             "code is 5.\n") +
             deviceWords,
         2,
         -1,
         {QStringLiteral("--to")},
         {}},
        {QStringLiteral("auto"),
         QStringLiteral("auto DEVICE on|off [--since DATE|all]"),
         QStringLiteral("switch automatic download from a paired device on or off"),
         QStringLiteral("Files changed since DATE (ISO 8601; now unless given, \"all\" for every file) are "
                        "fetched into the download folder: once at once, then every 10 seconds by a running "
                        "`sendwick-cli host` or the desktop program.\n") +
             deviceWords,
         2,
         2,
         {QStringLiteral("--since")},
         {}},
        {QStringLiteral("forget"),
         QStringLiteral("forget DEVICE"),
         QStringLiteral("forget a paired device and its token"),
         deviceWords,
         1,
         1,
         {},
         {}},
        {QStringLiteral("help"),
         QStringLiteral("help [COMMAND]"),
         QStringLiteral("show help"),
         {},
         0,
         2,
         {},
         {}},
    };
}

// A null command is allowed, for a line such as `--config DIR --help`; then just the global
// options count.
bool takesValue(const CommandSpec *command, const QString &option) {
    return CommandLine::globalValueOptions().contains(option) ||
           (command && command->valueOptions.contains(option));
}

bool isFlag(const CommandSpec *command, const QString &option) {
    return CommandLine::globalFlags().contains(option) || (command && command->flags.contains(option));
}

// Leaves by exception, and parse relies on that: code after a call uses pointers that the failed
// check would have left null.
[[noreturn]] void usageError(const QString &reason) {
    throw CliError(ExitCode::usage, reason + QStringLiteral(" (see ") + program + QStringLiteral(" --help)"));
}

} // namespace

// Keeps a missing --config apart from one given with an empty value, as in `--config=`, which
// yields an empty string rather than nullopt.
std::optional<QString> Invocation::configDir() const {
    if (!has(QStringLiteral("--config")))
        return std::nullopt;
    return value(QStringLiteral("--config"));
}

// Built on the first call and kept until the program ends. Pointers from find, and so
// Invocation::command, stay valid because the list is const and never grows.
const QList<CommandSpec> &CommandLine::commands() {
    static const QList<CommandSpec> list = makeCommands();
    return list;
}

const QStringList &CommandLine::globalValueOptions() {
    static const QStringList options{QStringLiteral("--config"), QStringLiteral("--wait")};
    return options;
}

const QStringList &CommandLine::globalFlags() {
    static const QStringList flags{QStringLiteral("--help"), QStringLiteral("-h"),
                                   QStringLiteral("--version"), QStringLiteral("--verbose")};
    return flags;
}

// The match is exact and case-sensitive, with one space between the two words of a name. Gives
// null when nothing matches, so callers must check.
const CommandSpec *CommandLine::find(const QString &name) {
    for (const CommandSpec &command : commands())
        if (command.name == name)
            return &command;
    return nullptr;
}

// Expects the arguments without the program's own path, since the first word is read as the
// command. For example, `--wait 3 share add /srv` gives the command "share add", the argument
// "/srv" and the option --wait with "3".
Invocation CommandLine::parse(const QStringList &arguments) {
    Invocation result;
    QStringList words;
    // Options are read once the command is known (they depend on it), so first only the words are found.
    struct Option {
        QString name;
        // Unset for `--to`, set but empty for `--to=`. Only the unset form may take the next word
        // as its value.
        std::optional<QString> inlineValue;
    };
    // Words and options stay in one list in their typed order, because an option's value is found
    // by its place right after it.
    QList<std::variant<QString, Option>> tokens;
    // After a bare `--`, words that start with a dash are plain arguments, as in `share add --
    // -photos`. The first `--` is dropped; a second one is kept as a word.
    bool optionsEnded = false;
    for (const QString &argument : arguments) {
        if (!optionsEnded && argument == QStringLiteral("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            // Splits at the first equals sign, so a value may hold more of them: `--config=/a=b`
            // gives /a=b. The index is never 0 here, as the argument starts with a dash.
            const qsizetype equals = argument.indexOf(QLatin1Char('='));
            if (equals > 0)
                tokens.append(Option{argument.left(equals), argument.mid(equals + 1)});
            else
                tokens.append(Option{argument, std::nullopt});
        } else {
            // A lone "-" and an empty argument land here too; the latter lets `relay set ""` count
            // as having its one argument.
            tokens.append(argument);
        }
    }
    // The command: its first word, and a second one when the pair names a command.
    QStringList positional;
    // The command is still unknown, so an option that takes a value in any command is assumed to
    // take one here. In `--to out get A f`, "out" is stepped over and "get" is found. This needs
    // an option name never to be a flag in one command and a value option in another; otherwise
    // the command word after the flag would be lost.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (const auto *word = std::get_if<QString>(&tokens[i])) {
            positional.append(*word);
        } else {
            const Option &option = std::get<Option>(tokens[i]);
            // The word after a value option is its value, not a command word.
            if (!option.inlineValue && i + 1 < tokens.size() &&
                std::holds_alternative<QString>(tokens[i + 1]) &&
                (globalValueOptions().contains(option.name) ||
                 std::any_of(commands().cbegin(), commands().cend(),
                             [&](const CommandSpec &c) { return c.valueOptions.contains(option.name); })))
                ++i;
        }
        if (positional.size() == 2)
            break;
    }
    const CommandSpec *command = nullptr;
    int nameWords = 0;
    // The pair is tried before the single word, so `pin new` becomes its own command and not `pin`
    // with a surplus argument.
    if (positional.size() >= 2)
        if ((command = find(positional[0] + QLatin1Char(' ') + positional[1])))
            nameWords = 2;
    if (!command && !positional.isEmpty()) {
        command = find(positional[0]);
        nameWords = 1;
        if (!command) {
            // A first word that only begins longer names gets a hint: `share` alone answers "share
            // needs one of: add, remove, list".
            QStringList subcommands;
            for (const CommandSpec &c : commands())
                if (c.name.startsWith(positional[0] + QLatin1Char(' ')))
                    subcommands.append(c.name.mid(positional[0].size() + 1));
            if (!subcommands.isEmpty())
                usageError(positional[0] + QStringLiteral(" needs one of: ") +
                           subcommands.join(QStringLiteral(", ")));
            usageError(QStringLiteral("unknown command \"") + positional[0] + QLatin1Char('"'));
        }
    }
    // Null when the line holds no command word, which is still fine for --help and --version.
    result.command = command;

    // The command's own words are the first nameWords words of the line, wherever options stand
    // between them; the rest are arguments. Both passes agree on which words those are: where they
    // would differ, the option belongs to another command and is refused below.
    int skipped = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (const auto *word = std::get_if<QString>(&tokens[i])) {
            if (skipped < nameWords)
                ++skipped;
            else
                result.arguments.append(*word);
            continue;
        }
        const Option &option = std::get<Option>(tokens[i]);
        if (isFlag(command, option.name)) {
            if (option.inlineValue)
                usageError(option.name + QStringLiteral(" takes no value"));
            // Stored with an empty value; has() tells that the flag was given. A repeated option
            // overwrites the earlier one, so the last value counts.
            result.options.insert(option.name, QString());
        } else if (takesValue(command, option.name)) {
            if (option.inlineValue) {
                result.options.insert(option.name, *option.inlineValue);
            } else if (i + 1 < tokens.size() && std::holds_alternative<QString>(tokens[i + 1])) {
                // Moving i forward uses up the value, which would otherwise be added to the
                // arguments as well.
                result.options.insert(option.name, std::get<QString>(tokens[++i]));
            } else {
                // Reached at the end of the line or when another option follows: `--to --json` is
                // an error and does not make "--json" the folder. A value that starts with a dash
                // can be given as `--to=-x`.
                usageError(option.name + QStringLiteral(" needs a value"));
            }
        } else {
            usageError(QStringLiteral("unknown option ") + option.name +
                       (command ? QStringLiteral(" for ") + command->name : QString()));
        }
    }
    // Set only after all options were read, so an unknown option is an error even next to --help.
    result.help = result.has(QStringLiteral("--help")) || result.has(QStringLiteral("-h"));
    result.version = result.has(QStringLiteral("--version"));
    // `help share add` turns into the same result as `share add --help`: the words after help are
    // joined and looked up as a name. Without words the command becomes null, which stands for the
    // overview.
    if (command && command->name == QStringLiteral("help")) {
        result.help = true;
        result.command = result.arguments.isEmpty() ? nullptr : find(result.arguments.join(QLatin1Char(' ')));
        if (!result.arguments.isEmpty() && !result.command)
            usageError(QStringLiteral("no help for \"") + result.arguments.join(QLatin1Char(' ')) +
                       QLatin1Char('"'));
        // These words named the topic and are not arguments of the command now in the result.
        result.arguments.clear();
        return result;
    }
    // Comes before the checks below, so `get --help` works without a device and `--version`
    // without a command.
    if (result.help || result.version)
        return result;
    if (!command)
        usageError(QStringLiteral("no command given"));
    const auto count = result.arguments.size();
    // A negative maximum switches off the upper check. `get laptop` has 1 argument where 2 are
    // needed, so it ends with the synopsis of get.
    if (count < command->minArguments || (command->maxArguments >= 0 && count > command->maxArguments))
        usageError(QStringLiteral("usage: ") + program + QLatin1Char(' ') + command->synopsis);
    // From here the command is set and the argument count fits, but the texts themselves, such as
    // a number or on|off, have not been examined.
    return result;
}

QString CommandLine::overview() {
    QString text =
        QStringLiteral("Usage: ") + program +
        QStringLiteral(" [--config DIR] COMMAND [ARGUMENTS]\n\n"
                       "Sendwick without a window: the host role for servers, and commands for both "
                       "roles. The settings are the desktop program's, or those in DIR.\n\n"
                       "Commands:\n");
    // The synopsis is padded to 38 characters to line up the summaries. The longest now has 37; a
    // longer one would not be cut but would push its summary out of the column.
    for (const CommandSpec &command : commands())
        text += QStringLiteral("  %1  %2\n").arg(command.synopsis.leftJustified(38), command.summary);
    // The exit codes repeat the values of ExitCode in words and must change together with it.
    text += QStringLiteral(
        "\nOptions of every command:\n"
        "  --config DIR   the settings folder (default: the desktop program's)\n"
        "  --wait N       seconds to look for a device on the local network (default 5)\n"
        "  --verbose      also print the program's diagnostics\n"
        "  --help         help for the command\n\n"
        "Exit codes: 0 done, 1 failed, 2 usage error, 3 not paired or refused, 4 unreachable,\n"
        "5 part of a batch failed.\n");
    return text;
}

// Summaries are stored in lower case without a full stop, to suit the overview. Here they become a
// sentence: "show help" is printed as "Show help."
QString CommandLine::help(const CommandSpec &command) {
    QString text = QStringLiteral("Usage: ") + program + QLatin1Char(' ') + command.synopsis +
                   QStringLiteral("\n\n") + command.summary.left(1).toUpper() + command.summary.mid(1) +
                   QStringLiteral(".\n");
    // Details carry no line break at their end, so one is added after them, and a blank line sets
    // them off from the summary.
    if (!command.details.isEmpty())
        text += QLatin1Char('\n') + command.details + QLatin1Char('\n');
    return text;
}
