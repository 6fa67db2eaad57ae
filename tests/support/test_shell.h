#pragma once

#include "platform/linux/linux_desktop_shell.h"

#include <QCryptographicHash>
#include <QFile>
#include <optional>

// A desktop shell whose downloads and documents are one test folder, and whose sign-in entries go to
// a folder of the test's choosing, never the user's own.
class TestShell : public LinuxDesktopShell {
public:
    TestShell(QString downloads, QString autostart)
        : LinuxDesktopShell(std::move(autostart)), dir(std::move(downloads)) {}
    explicit TestShell(const QString &folder) : TestShell(folder, folder + QStringLiteral("/autostart")) {}
    std::optional<QString> downloadsFolder() const override { return dir; }
    QString documentsFolder() const override { return dir; }
    QString dir;
};

// SHA-256 of a file's content; empty when it can't be read.
inline QByteArray fileDigest(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}
