#include "url_launcher.h"

#include <QDesktopServices>

#ifdef Q_OS_LINUX
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcoroprocess.h>
#include <utility>

namespace {
// The opener runs the handler in the foreground on a desktop it does not know: one that has not
// answered by then has handed the link over.
constexpr std::chrono::milliseconds openerAnswerWait{3000};
constexpr std::chrono::milliseconds queryWait{3000};

// Runs `program` with `arguments` (no command interpreter in between). Nothing when it did not start or
// finish in time; otherwise its exit code (-1 for a crash) and what it printed.
QCoro::Task<std::optional<std::pair<int, QByteArray>>> run(QString program, QStringList arguments,
                                                           std::chrono::milliseconds wait) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!co_await qCoro(process).waitForStarted())
        co_return std::nullopt;
    if (!co_await qCoro(process).waitForFinished(wait)) {
        process.kill();
        process.waitForFinished(1000);
        co_return std::nullopt;
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return std::pair{code, process.readAllStandardOutput()};
}
} // namespace

QCoro::Task<bool> OrvaneUrlLauncher::open(QUrl url) {
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty())
        co_return QDesktopServices::openUrl(url);
    if (!xdgMime.isEmpty()) {
        // Built before the co_await: GCC 12 mishandles a braced list inside one.
        const QStringList query{QStringLiteral("query"), QStringLiteral("default"),
                                QStringLiteral("x-scheme-handler/") + url.scheme()};
        const auto handler = co_await run(xdgMime, query, queryWait);
        if (handler && handler->first == 0 && handler->second.trimmed().isEmpty())
            co_return false;
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(xdgOpen);
    const QStringList arguments{url.toString(QUrl::FullyEncoded)};
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start();
    if (!co_await qCoro(process.get()).waitForStarted())
        co_return false;
    if (!co_await qCoro(process.get()).waitForFinished(openerAnswerWait)) {
        // Handed over. Not parented, so it goes on running even after this program ends.
        QProcess *running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return true;
    }
    co_return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}
#else
QCoro::Task<bool> OrvaneUrlLauncher::open(QUrl url) {
    co_return QDesktopServices::openUrl(url);
}
#endif
