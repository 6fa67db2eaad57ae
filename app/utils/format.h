#pragma once

#include <QLocale>
#include <QString>

// The program's one language, English (United States): names of months and days follow it whatever
// the machine is set to, so an English screen never shows "Januar".
QLocale programLocale();

// Byte count for people: "512 B", "1.5 KB", "10 KB", "1.0 MB"; stays in "TB" beyond terabytes.
QString humanSize(qint64 bytes);
