#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One command of the program: its words, what it takes and its help.
struct CommandSpec {
    QString name;     // its words, e.g. "share add"
    QString synopsis; // e.g. "share add DIR"
    QString summary;  // one line for the overview
    QString details;  // the rest of its --help
    int minArguments = 0;
    int maxArguments = 0;     // -1: no limit
    QStringList valueOptions; // options that take a value, e.g. "--to"
    QStringList flags;        // options without a value, e.g. "--json"
};

// A command line taken apart.
struct Invocation {
    const CommandSpec *command = nullptr; // none: the overview was asked for (or no command given)
    QStringList arguments;
    QHash<QString, QString> options; // option -> value ("" for a flag)
    bool help = false;
    bool version = false;

    bool has(const QString &option) const { return options.contains(option); }
    QString value(const QString &option) const { return options.value(option); }
    std::optional<QString> configDir() const;
};

namespace CommandLine {
// Every command, in the order of the overview.
const QList<CommandSpec> &commands();
// Options every command takes.
const QStringList &globalValueOptions();
const QStringList &globalFlags();
const CommandSpec *find(const QString &name);
// Throws CliError (usage) for a line that names no command, an unknown option, a missing option value or
// the wrong number of arguments.
Invocation parse(const QStringList &arguments);
QString overview();
QString help(const CommandSpec &command);
} // namespace CommandLine
