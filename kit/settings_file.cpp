/*
 * Repeats a failed write through QSaveFile to learn its error text, then cancels it so the
 * existing file keeps its content.
 */
#include "settings_file.h"

#include <QByteArray>
#include <QSaveFile>

QString orvaneWriteFailureReason(const QString &file) {
    QSaveFile probe(file);
    QString reason;
    if (!probe.open(QIODevice::WriteOnly))
        reason = probe.errorString();
    else if (probe.write(QByteArray(4096, ' ')) < 0 || !probe.flush())
        reason = probe.errorString();
    probe.cancelWriting();
    return reason.isEmpty() ? QStringLiteral("the file could not be written") : reason;
}
