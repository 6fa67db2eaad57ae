// Windows desktop: known folders, ShellExecuteW "open", explorer /select and the per-user Run key.
#include "platform/desktop_shell.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcoroprocess.h>
#include <shlobj.h>
#include <windows.h>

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
        if (!QProcess::startDetached(QStringLiteral("explorer"),
                                     {QStringLiteral("/select,") + QDir::toNativeSeparators(path)}))
            throw AppError(QStringLiteral("Could not start explorer"));
        co_return;
    }

    QCoro::Task<void> setLaunchAtSignIn(bool on) override {
        const QString key = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
        QStringList args;
        if (on)
            args = {QStringLiteral("add"),
                    key,
                    QStringLiteral("/v"),
                    QStringLiteral("Sendwick"),
                    QStringLiteral("/t"),
                    QStringLiteral("REG_SZ"),
                    QStringLiteral("/d"),
                    QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) +
                        QLatin1Char('"'),
                    QStringLiteral("/f")};
        else
            args = {QStringLiteral("delete"), key, QStringLiteral("/v"), QStringLiteral("Sendwick"),
                    QStringLiteral("/f")};
        QProcess reg;
        reg.setProgram(QStringLiteral("reg"));
        reg.setArguments(args);
        reg.setStandardInputFile(QProcess::nullDevice());
        // Only a failure to start the tool is an error; its exit status is not examined.
        if (!co_await qCoro(reg).start())
            throw AppError(QStringLiteral("Could not run reg: ") + reg.errorString());
        co_await qCoro(reg).waitForFinished();
    }
};

} // namespace

std::unique_ptr<DesktopShell> DesktopShell::create() {
    return std::make_unique<WindowsDesktopShell>();
}
