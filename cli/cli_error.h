#pragma once

#include <QString>
#include <stdexcept>

// How a command ended, as its exit status. Scripts tell the cases apart by these numbers, so they never
// change meaning.
enum class ExitCode : int {
    ok = 0,
    failure = 1,     // anything not covered below (settings that cannot be written, a file system error)
    usage = 2,       // the command line itself is wrong
    refused = 3,     // not paired, a token or PIN refused, a device that failed its proof
    unreachable = 4, // the device was not found or did not answer
    partial = 5,     // a batch where some items failed and the rest were done
};

// A failure that ends a command: one line for stderr, naming the device when there is one, and the code.
class CliError : public std::runtime_error {
public:
    CliError(ExitCode code, QString device, QString reason)
        : std::runtime_error(reason.toStdString()), exit(code), who(std::move(device)),
          why(std::move(reason)) {}
    CliError(ExitCode code, QString reason) : CliError(code, QString(), std::move(reason)) {}

    ExitCode code() const { return exit; }
    const QString &device() const { return who; }
    const QString &reason() const { return why; }
    // "DEVICE: reason", or the reason alone; always one line.
    QString line() const;

private:
    ExitCode exit;
    QString who;
    QString why;
};
