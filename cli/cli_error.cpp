#include "cli_error.h"

QString CliError::line() const {
    // A message from a host or the network may hold line breaks; the error stays one line for scripts.
    const QString text = why.simplified();
    return who.isEmpty() ? text : who.simplified() + QStringLiteral(": ") + text;
}
