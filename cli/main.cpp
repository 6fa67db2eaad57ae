// `sendwick-cli`: Sendwick without a window. The host role for servers (`host`) and commands for both
// roles, on the core library alone: no display is needed and no QML is ever loaded.
#include "cli_error.h"
#include "command_line.h"
#include "commands.h"
#include "console.h"
#include "headless_host.h"
#include "utils/errors.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<void> runCommand(Commands::Context context, Invocation invocation) {
    int code = 0;
    try {
        if (Commands::isHostCommand(invocation.command->name))
            code = co_await Commands::runHostCommand(context, invocation);
        else
            code = co_await Commands::runReceiveCommand(context, invocation);
    } catch (const CliError &e) {
        Console::error(e.line());
        code = int(e.code());
    } catch (...) {
        Console::error(errorText(std::current_exception()));
        code = int(ExitCode::failure);
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("Sendwick"));
    QCoreApplication::setOrganizationName(QStringLiteral("Sendwick"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SENDWICK_VERSION "+" SENDWICK_BUILD_NUMBER));
    QCoreApplication app(argc, argv);

    Invocation invocation;
    try {
        invocation = CommandLine::parse(app.arguments().mid(1));
    } catch (const CliError &e) {
        Console::error(e.line());
        return int(e.code());
    }
    if (invocation.version) {
        Console::out(QStringLiteral("sendwick-cli ") + QCoreApplication::applicationVersion());
        return 0;
    }
    if (invocation.help) {
        Console::out((invocation.command ? CommandLine::help(*invocation.command) : CommandLine::overview())
                         .trimmed());
        return 0;
    }

    Commands::Context context;
    if (const auto dir = invocation.configDir()) {
        if (dir->isEmpty()) {
            Console::error(QStringLiteral("--config needs a folder"));
            return int(ExitCode::usage);
        }
        context.settings.configDir = *dir;
    }
    if (invocation.has(QStringLiteral("--wait"))) {
        bool ok = false;
        const int seconds = invocation.value(QStringLiteral("--wait")).toInt(&ok);
        if (!ok || seconds < 0) {
            Console::error(QStringLiteral("--wait takes a whole number of seconds"));
            return int(ExitCode::usage);
        }
        context.lanWait = std::chrono::seconds(seconds);
    }
    const bool host = invocation.command->name == QStringLiteral("host");
    // The diagnostics of the services are for whoever looks into a problem; a command's own output is its
    // result and one line per error. The host keeps warnings, which a journal should hold.
    if (!invocation.has(QStringLiteral("--verbose")))
        QLoggingCategory::setFilterRules(host
                                             ? QStringLiteral("sendwick.*.debug=false\nsendwick.*.info=false")
                                             : QStringLiteral("sendwick.*=false\nqt.*=false"));

    std::unique_ptr<HeadlessHost> headless;
    if (host) {
        headless = std::make_unique<HeadlessHost>(
            HeadlessHost::Options{context.settings, invocation.has(QStringLiteral("--show-pin"))});
        QTimer::singleShot(0, [&] { headless->start(); });
    } else {
        QTimer::singleShot(0, [&] { runCommand(context, invocation); });
    }
    const int code = app.exec();
    headless.reset();
    return code;
}
