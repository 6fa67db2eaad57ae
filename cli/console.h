#pragma once

#include <QString>

// The program's two streams: results and events on stdout, one line per error on stderr. Each line is
// flushed at once, so that a journal or a pipe sees it when it happens.
namespace Console {
void out(const QString &line);
void error(const QString &line);
// Whether stdout is a terminal (progress bars) rather than a pipe or a file (plain lines).
bool outIsTerminal();
// Writes `text` over the current terminal line, without ending it.
void overwriteLine(const QString &text);
} // namespace Console
