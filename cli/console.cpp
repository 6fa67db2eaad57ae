/*
 * Encodes text as UTF-8 and writes it through C stdio, flushing after every call so that nothing
 * waits in a buffer.
 */
#include "console.h"

#include <cstdio>
#include <unistd.h>

namespace {
void write(FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
} // namespace

void Console::out(const QString &line) {
    write(stdout, line + QLatin1Char('\n'));
}

void Console::error(const QString &line) {
    write(stderr, QStringLiteral("sendwick-cli: ") + line + QLatin1Char('\n'));
}

bool Console::outIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void Console::overwriteLine(const QString &text) {
    // Carriage return, the text, and the rest of the old line cleared.
    write(stdout, QStringLiteral("\r") + text + QStringLiteral("\x1b[K"));
}
