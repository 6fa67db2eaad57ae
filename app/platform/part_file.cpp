/*
 * Writes into a temporary file beside the destination and moves it over the destination once
 * complete. The order is open(), write() as often as needed, then commit(); cancel(), also run by
 * the destructor, deletes a part that was not committed. An empty name in `part` tells cancel()
 * there is nothing to delete.
 */
#include "part_file.h"

#include "platform/file_system.h"

#include <QFileInfo>
#include <QRandomGenerator>

PartFile::PartFile(QString path) : destination(std::move(path)) {}

PartFile::~PartFile() {
    cancel();
}

bool PartFile::open() {
    const QFileInfo target(destination);
    // Hidden, and named after the file it becomes, so a part left by a crash is recognisable.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString suffix = QString::number(QRandomGenerator::global()->generate(), 16);
        part.setFileName(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.') +
                         suffix + QStringLiteral(".part"));
        // Created exclusively, with the permissions any new file gets.
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        // If the file exists, the random name was taken and another is tried; otherwise a new name
        // would not help.
        if (!part.exists()) {
            error = part.errorString();
            return false;
        }
    }
    error = QStringLiteral("no free name for a partial file");
    return false;
}

bool PartFile::write(const QByteArray &bytes) {
    if (part.write(bytes) == bytes.size())
        return true;
    error = part.errorString();
    return false;
}

bool PartFile::commit() {
    if (!part.isOpen()) {
        error = QStringLiteral("the file is not open");
        return false;
    }
    if (!part.flush() || !FileSystem::flushFileData(part)) {
        // Copied before cancel(), which closes the file and can clear its message.
        error = part.errorString();
        cancel();
        return false;
    }
    part.close();
    if (!FileSystem::replaceFile(part.fileName(), destination, &error)) {
        QFile::remove(part.fileName());
        return false;
    }
    part.setFileName(QString());
    return true;
}

void PartFile::cancel() {
    if (part.fileName().isEmpty())
        return;
    part.close();
    part.remove();
    part.setFileName(QString());
}
