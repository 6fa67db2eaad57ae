/*
 * Counts taps on the version line until the test build switch is revealed, and builds the text of
 * that line. The switch can also be revealed at once by start, when the update service already has
 * test builds enabled. Once revealed it stays so for the life of the model, and further taps are
 * ignored. The version arrives asynchronously, so the label changes later than start returns if
 * the source has to wait.
 */
#include "test_build_toggle.h"

#include "release_manifest.h"
#include "update_service.h"

#include <QCoreApplication>
#include <optional>

TestBuildToggleModel::TestBuildToggleModel(QObject *parent)
    : QObject(parent),
      versionSource([]() -> QCoro::Task<QString> { co_return QCoreApplication::applicationVersion(); }) {}

void TestBuildToggleModel::setTapsToUnlock(int taps) {
    if (taps == needed)
        return;
    needed = taps;
    emit tapsChanged();
}

void TestBuildToggleModel::setMessages(OrvaneSnackbarQueue *messages) {
    if (messages == queue)
        return;
    queue = messages;
    emit messagesChanged();
}

void TestBuildToggleModel::start() {
    // Does not emit unlockedByTaps, so the sheet does not scroll when the switch was revealed from
    // the start.
    if (UpdateService::instance()->testBuildsEnabled() && !open) {
        open = true;
        emit unlockedChanged();
    }
    // The model may be destroyed while the version is being read; both callbacks test this pointer
    // first.
    QPointer<TestBuildToggleModel> self(this);
    // The source may be a coroutine lambda whose captures live in the function object: keep it alive.
    auto running = std::make_shared<VersionSource>(versionSource);
    std::optional<QCoro::Task<QString>> reading;
    try {
        // Catches a source that throws on the call itself, such as an empty function; failures
        // inside the task reach the second callback below.
        reading.emplace((*running)());
    } catch (const std::exception &) {
        setLabel(QStringLiteral("Version"));
        return;
    }
    std::move(*reading).then(
        [self, running](const QString &product) {
            if (!self)
                return;
            const LocalIdentity local = LocalIdentity::fromProductVersion(product);
            const qsizetype plus = product.indexOf(QLatin1Char('+'));
            // Shown as written rather than as local.buildNumber, which would turn a build that is
            // not a number into 0.
            const QString build = plus < 0 ? QString() : product.mid(plus + 1).trimmed();
            if (local.version.isEmpty())
                self->setLabel(QStringLiteral("Version"));
            else if (build.isEmpty())
                self->setLabel(QStringLiteral("Version ") + local.version);
            else
                self->setLabel(QStringLiteral("Version %1 (Build %2)").arg(local.version, build));
        },
        [self, running](const std::exception &) {
            if (self)
                self->setLabel(QStringLiteral("Version"));
        });
}

void TestBuildToggleModel::setLabel(const QString &text) {
    label = text;
    emit versionLabelChanged();
}

QString TestBuildToggleModel::remainingMessage(int remaining) {
    return QStringLiteral("%1 more %2…")
        .arg(remaining)
        .arg(remaining == 1 ? QStringLiteral("tap") : QStringLiteral("taps"));
}

void TestBuildToggleModel::versionTap() {
    if (open)
        return;
    ++count;
    emit tapsChanged();
    if (count >= needed) {
        open = true;
        emit unlockedChanged();
        say(unlockedMessage);
        emit unlockedByTaps();
    } else if (count >= (needed + 1) / 2) {
        // The half is rounded up: with 5 needed, (5 + 1) / 2 is 3, so taps 3 and 4 announce 2 and
        // 1 left, and tap 5 unlocks.
        say(remainingMessage(needed - count));
    }
}

void TestBuildToggleModel::setTestBuilds(bool on) {
    UpdateService::instance()->chooseTestBuilds(on);
}

void TestBuildToggleModel::say(const QString &text) {
    // Replacing the current message keeps quick taps from piling up a queue of outdated
    // countdowns.
    if (queue)
        queue->replaceCurrent(text, messageMs);
}
