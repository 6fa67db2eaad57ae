#pragma once

#include <QString>

// What a file is, judged by its name's extension: the part from the last dot of the last path
// component, dot included, lower-cased; a name without a dot has none.
namespace FileKinds {

QString extension(const QString &name);
bool isImage(const QString &name);
bool isVideo(const QString &name);
// The icon font's name for the file's type.
QString iconFor(const QString &name);

} // namespace FileKinds
