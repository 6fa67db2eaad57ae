#pragma once

#include "platform/desktop_shell.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <optional>

// A desktop shell of the test's own on every platform: its downloads and documents are one test folder
// (or the private home's, as the platform's shell would find them), its sign-in entry is a file in a
// folder of the test's choosing, never the user's own, and what it was asked to open or show is recorded,
// not handed to the desktop.
class TestShell : public DesktopShell {
public:
    TestShell(QString downloads, QString autostart)
        : dir(std::move(downloads)), autostart(std::move(autostart)) {}
    explicit TestShell(const QString &folder) : TestShell(folder, folder + QStringLiteral("/autostart")) {}
    // The folders of the (private) home, as the platform's shell reports them.
    static std::shared_ptr<TestShell> ofHome(const QString &autostart) {
        auto shell = std::make_shared<TestShell>(QString(), autostart);
        shell->homeFolders = true;
        return shell;
    }

    std::optional<QString> downloadsFolder() const override {
        if (!homeFolders)
            return dir;
        const QString home = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        return home.isEmpty() || !QDir(home).exists() ? std::nullopt : std::optional<QString>(home);
    }
    QString documentsFolder() const override {
        if (!homeFolders)
            return dir;
        const QString home = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        return home.isEmpty() ? QDir::homePath() : home;
    }
    QCoro::Task<void> openFile(QString path) override {
        opened.append(path);
        co_return;
    }
    QCoro::Task<void> revealFile(QString path) override {
        revealed.append(path);
        co_return;
    }
    QCoro::Task<void> setLaunchAtSignIn(bool on) override {
        const QString entry = autostart + QStringLiteral("/sendwick");
        if (on) {
            QDir().mkpath(autostart);
            QFile file(entry);
            if (file.open(QIODevice::WriteOnly))
                file.write(QFile::encodeName(QCoreApplication::applicationFilePath()));
        } else {
            QFile::remove(entry);
        }
        co_return;
    }

    QString dir;
    QString autostart;
    QStringList opened;
    QStringList revealed;

private:
    bool homeFolders = false;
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
