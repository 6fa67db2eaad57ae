// Windows desktop: known folders, the shell's "open", Explorer with the file selected and the per-user Run
// key.
#include "platform/desktop_shell.h"
#include "utils/errors.h"
#include "win32_shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

namespace {

class WindowsDesktopShell : public DesktopShell {
public:
    std::optional<QString> downloadsFolder() const override {
        PWSTR path = nullptr;
        if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path))) {
            CoTaskMemFree(path);
            return std::nullopt;
        }
        const QString dir = QString::fromWCharArray(path);
        CoTaskMemFree(path);
        return dir;
    }

    QString documentsFolder() const override {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }

    QCoro::Task<void> openFile(QString path) override {
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", native.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result <= 32)
            throw AppError(QStringLiteral("Could not open ") + path);
        co_return;
    }

    QCoro::Task<void> revealFile(QString path) override {
        if (!win32::showInExplorer(path.toStdWString()))
            throw AppError(QStringLiteral("Could not start explorer"));
        co_return;
    }

    // Written straight into the registry: no tool to start, no command line to quote, and a failure is
    // reported instead of lost in another program's exit status.
    QCoro::Task<void> setLaunchAtSignIn(bool on) override {
        const LSTATUS status =
            on ? win32::writeRunEntry(
                     HKEY_CURRENT_USER, win32::runKey, win32::runValueName,
                     win32::runEntryValue(QCoreApplication::applicationFilePath().toStdWString()))
               : win32::removeRunEntry(HKEY_CURRENT_USER, win32::runKey, win32::runValueName);
        if (status != ERROR_SUCCESS)
            throw AppError(QStringLiteral("Could not change the sign-in entry: error ") +
                           QString::number(status));
        co_return;
    }
};

} // namespace

std::unique_ptr<DesktopShell> DesktopShell::create() {
    return std::make_unique<WindowsDesktopShell>();
}
