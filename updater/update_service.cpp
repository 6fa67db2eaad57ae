/*
 * Checks for releases and installs them, as coroutines on one process-wide object. A check fetches
 * the manifests, picks the newest release, compares it with the running program and keeps the
 * verdict and the release. An update works from that kept release, so a check must have succeeded
 * first: it downloads the package, tests size, digest and trust, passes it to the opener and ends
 * the program. Failures in reading a manifest are only logged, while failures of an update end up
 * in the error text. The optional progress doubles as the mark that an update is running.
 */
#include "update_service.h"

#include "release_key.h"
#include "snackbar_queue.h"
#include "update_error.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <qcoro/qcorotimer.h>

namespace {
// A manifest is a few hundred bytes; anything near this is not one.
constexpr qint64 maxManifestBytes = 64 * 1024;

// Runs an operation nobody waits for; whatever it throws has been reported where it happened.
void detach(QCoro::Task<void> task) {
    // The task is a parameter and not a capture, so it is kept in the coroutine's own frame and
    // outlives this function. A QCoro task starts at once and runs on when its handle is dropped.
    [](QCoro::Task<void> running) -> QCoro::Task<void> {
        try {
            co_await std::move(running);
        } catch (const std::exception &e) {
            qInfo().noquote() << "Update step ended:" << e.what();
        }
    }(std::move(task));
}
} // namespace

UpdateService *UpdateService::instance() {
    static UpdateService *service = new UpdateService();
    return service;
}

UpdateService *UpdateService::create(QQmlEngine *, QJSEngine *) {
    auto *service = instance();
    // Without this the QML engine would own the singleton and delete it with itself, while C++
    // code still holds the pointer.
    QJSEngine::setObjectOwnership(service, QJSEngine::CppOwnership);
    return service;
}

UpdateService::UpdateService(QObject *parent) : QObject(parent) {
    periodic.setInterval(checkInterval);
    connect(&periodic, &QTimer::timeout, this, [this] { detach(check()); });
    exitProcess = [](int code) { QCoreApplication::exit(code); };
}

QString UpdateService::noPackageMessage(UpdatePlatform platform) {
    return platform == UpdatePlatform::windows
               ? QStringLiteral("This release has no Windows installer URL set.")
               : QStringLiteral("This release has no Linux package URL set.");
}

QString UpdateService::packageBaseName(const QString &appKey, UpdatePlatform platform) {
    return appKey + (platform == UpdatePlatform::windows ? QStringLiteral("-setup.exe")
                                                         : QStringLiteral("-setup.deb"));
}

QCoro::Task<void> UpdateService::init(QString prefsFile, UpdateConfig value) {
    // Only the first call counts; a later one changes neither the configuration nor the
    // preferences.
    if (config)
        co_return;
    config = std::move(value);
    emit configChanged();
    if (!prefsFile.isEmpty())
        prefs = std::make_unique<QSettings>(prefsFile, QSettings::IniFormat);
    const bool stored =
        prefs && prefs->status() == QSettings::NoError && prefs->value(prefsKey, false).toBool();
    if (stored != testBuilds) {
        testBuilds = stored;
        emit testBuildsEnabledChanged();
    }
    // The test-builds choice is loaded even when checks cannot run, so the setting still shows
    // correctly.
    if (!configured())
        co_return;
    // The timer starts once the first check has ended, so the interval counts from there. Failed
    // fetches do not throw out of check and so do not keep the timer from starting.
    co_await check();
    periodic.start();
}

bool UpdateService::configured() const {
    if (!config || !config->configured())
        return false;
    return platform == UpdatePlatform::windows || ReleaseKey(config->publicKeyPem).usable();
}

// On Linux a manifest counts only with its detached signature (version.json.sig beside it) by the
// release key: whoever else can answer for the feed could otherwise name an old package as the newest
// build, or demand an update nobody published. Windows builds have only the installer's Authenticode.
QCoro::Task<QByteArray> UpdateService::fetchVerified(QUrl url) {
    const QByteArray body =
        co_await fetchSmall(&network, url, fetchLimit, maxManifestBytes, QStringLiteral("version.json"));
    if (platform == UpdatePlatform::windows)
        co_return body;
    // The signature is a second request. If the manifest is replaced between the two, the pair
    // does not match and this check treats the manifest as unreadable; a later check fetches both
    // anew.
    const QByteArray signature =
        co_await fetchSmall(&network, signatureUrl(url), fetchLimit, ReleaseKey::signatureBytes,
                            QStringLiteral("version.json.sig"));
    if (!ReleaseKey(config->publicKeyPem).verifies(body, signature))
        throw UpdateError(QStringLiteral("version.json is not signed by the release key"));
    co_return body;
}

// Every failure, be it network, signature or malformed content, becomes an empty result, so that
// check can still go on with the other manifest.
QCoro::Task<std::optional<RemoteVersionInfo>> UpdateService::fetchRemoteOrNull(QUrl url) {
    try {
        const QByteArray body = co_await fetchVerified(url);
        auto info = RemoteVersionInfo::parse(body, platform);
        if (!info)
            qInfo().noquote() << "Release manifest not read: malformed";
        co_return info;
    } catch (const std::exception &e) {
        qInfo().noquote() << "Release manifest not read:" << e.what();
        co_return std::nullopt;
    }
}

LocalIdentity UpdateService::localIdentity() const {
    if (localOverride)
        return *localOverride;
    // The application's version wins if it is set; otherwise the built-in one is used, in the form
    // version+build, such as 1.4.0+12.
    QString product = QCoreApplication::applicationVersion();
    if (product.isEmpty())
        product = QStringLiteral(SENDWICK_VERSION "+" SENDWICK_BUILD_NUMBER);
    return LocalIdentity::fromProductVersion(product);
}

QCoro::Task<void> UpdateService::check() {
    if (!configured())
        co_return;
    const QUrl stableUrl = config->versionJsonUrl();
    const QUrl testUrl = config->testVersionJsonUrl();
    const auto stable = co_await fetchRemoteOrNull(stableUrl);
    std::optional<RemoteVersionInfo> test;
    if (testBuilds)
        test = co_await fetchRemoteOrNull(testUrl);
    // With nothing read, the last verdict stays: losing the network does not take away an update
    // already found.
    if (!stable && !test)
        co_return;
    const LocalIdentity local = localIdentity();
    // Running 1.4.0 build 12 while stable is 1.4.0 build 10 counts as a test build; build 10
    // itself does not, nor does a different version. Without a stable manifest there is nothing to
    // compare, so the user's choice decides.
    if (stable)
        setTestBuild(stable->forPlatform && cmpSemver(local.version, stable->version) == 0 &&
                     local.buildNumber > stable->buildNumber);
    else
        setTestBuild(testBuilds && test.has_value());
    // At least one manifest is present after the return above; the dereference below relies on
    // that.
    latestRelease = pickNewest(stable, test);
    const UpdateVerdict verdict = compareRelease(*latestRelease, local, platform);
    // Each signal is sent only on a real change. Status goes out before forced, so a listener that
    // needs both must handle both signals, as the banner does.
    if (verdict.status != currentStatus) {
        currentStatus = verdict.status;
        emit statusChanged();
    }
    if (verdict.forced != isForced) {
        isForced = verdict.forced;
        emit forcedChanged();
    }
}

QCoro::Task<void> UpdateService::setTestBuildsEnabled(bool on) {
    if (on != testBuilds) {
        testBuilds = on;
        emit testBuildsEnabledChanged();
    }
    // Saved and checked even if the value is unchanged. The sync writes the choice out before the
    // check, which may take a while.
    if (prefs) {
        prefs->setValue(prefsKey, on);
        prefs->sync();
    }
    co_await check();
}

QCoro::Task<void> UpdateService::runUpdateCheck(QPointer<QObject> context,
                                                QPointer<OrvaneSnackbarQueue> messages) {
    if (!configured()) {
        if (messages)
            messages->show(notSetUpMessage);
        co_return;
    }
    const int checking = messages ? messages->show(checkingMessage) : 0;
    co_await check();
    // Either object may have been destroyed during the check; the QPointers are then null and the
    // outcome is dropped.
    if (!context || !messages)
        co_return;
    const QString outcome = updateAvailable() ? availableMessage : latestMessage;
    // The outcome takes the place of "Checking…" rather than waiting behind it.
    if (messages->currentId() == checking)
        messages->replaceCurrent(outcome);
    else
        messages->show(outcome);
}

QString UpdateService::notSetUpMessageFor(UpdatePlatform platform) {
    return platform == UpdatePlatform::windows
               ? QStringLiteral("This build does not check for updates: new versions come from wherever "
                                "you got this one.")
               : QStringLiteral("Updates for this build come from your system's package manager.");
}

void UpdateService::checkForUpdates(QObject *context, OrvaneSnackbarQueue *messages) {
    detach(runUpdateCheck(context, messages));
}

void UpdateService::update() {
    detach(performUpdate());
}

void UpdateService::chooseTestBuilds(bool on) {
    detach(setTestBuildsEnabled(on));
}

void UpdateService::quit() {
    exitProcess(0);
}

QCoro::Task<void> UpdateService::performUpdate() {
    // A download already running is not started twice.
    if (progress)
        co_return;
    // Clears the last failure first, so a retry does not run with the old error still on show.
    setError({});
    if (!config || !latestRelease) {
        setError(noReleaseMessage);
        co_return;
    }
    // The banner offers nothing in this state, so there is no error to report either.
    if (currentStatus == UpdateStatus::upToDate)
        co_return;
    if (latestRelease->packageUrl.isEmpty()) {
        setError(noPackageMessage(platform));
        co_return;
    }
    try {
        // Set before the first co_await, so a second call made during the download meets the guard
        // at the top.
        setProgress(0.0);
        // The release as checked: a check finishing meanwhile does not change what this download must be.
        const RemoteVersionInfo release = *latestRelease;
        const QString baseName = packageBaseName(config->appKey, platform);
        co_await downloadAndOpen(release, baseName);
    } catch (const UpdateError &e) {
        // Progress is cleared before the error is set: listeners told of the error then find no
        // download running, and the banner can offer "Retry" and "Quit" at once.
        setProgress(std::nullopt);
        setError(QStringLiteral("Update failed: ") + e.message());
        co_return;
    } catch (const std::exception &e) {
        setProgress(std::nullopt);
        setError(QStringLiteral("Update failed: ") + QString::fromStdString(e.what()));
        co_return;
    }
    // The system's installer has the package; it replaces this program once it has gone.
    co_await QCoro::sleepFor(exitDelay);
    exitProcess(0);
    // The exit handler may return, as QCoreApplication::exit only asks the event loop to stop.
    // Until here progress stayed set, which blocks a second update during the delay.
    setProgress(std::nullopt);
}

QCoro::Task<void> UpdateService::downloadAndOpen(RemoteVersionInfo release, QString baseName) {
    // The manifest names the address; only the web is asked, never a local file or another scheme.
    const QString url = release.packageUrl;
    // QUrl gives the scheme in lower case, so HTTPS passes too. An address without a scheme gives
    // an empty one and is refused.
    const QString scheme = QUrl(url).scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        throw UpdateError(QStringLiteral("The release's package address is not a web address."));
    const QString folder = tempFolder.isEmpty() ? QDir::tempPath() : tempFolder;
    const QString target =
        QDir(folder).filePath(savedDownloadName(baseName, QDateTime::currentMSecsSinceEpoch()));
    deleteStaleDownloads(folder, baseName, target);

    // Named rather than a temporary in the co_await: GCC 12 mishandles such temporaries' lifetimes.
    // The service lives for the whole process, so `this` outlives the download.
    const std::function<void(double)> onProgress = [this](double fraction) { setProgress(fraction); };
    const QUrl source(url);
    co_await downloadToFile(&network, source, target, onProgress, packageLimit);
    // A missing file also has size 0 here, so it is reported as empty too.
    if (QFileInfo(target).size() < 1) {
        QFile::remove(target);
        throw UpdateError(emptyDownloadMessage);
    }
    // The signed manifest names the package by its digest: a validly signed package of an older release
    // served under this release's name is refused. Linux manifests must name one.
    if (platform == UpdatePlatform::linux || !release.packageSha256.isEmpty()) {
        QFile file(target);
        QCryptographicHash digest(QCryptographicHash::Sha256);
        const bool read = file.open(QIODevice::ReadOnly) && digest.addData(&file);
        // Closed before any removal, since Windows does not delete a file that is still open.
        file.close();
        // An unreadable file, a missing digest and a different digest all end in refusal. The hex
        // digits from toHex are lower case, and the manifest's digest must match them exactly.
        if (!read || release.packageSha256.isEmpty() || digest.result().toHex() != release.packageSha256) {
            QFile::remove(target);
            throw UpdateError(otherPackageMessage);
        }
    }

    // Declared outside the branch because trust points into it and must stay valid across the
    // co_await below.
    std::unique_ptr<TrustCheck> systemCheck;
    TrustCheck *trust = trustOverride.get();
    if (!trust) {
        systemCheck = TrustCheck::create(&network, config->publicKeyPem);
        trust = systemCheck.get();
    }
    try {
        co_await trust->verify(target, source);
    } catch (...) {
        // Whatever verify throws, the file is deleted before the error travels on to
        // performUpdate.
        QFile::remove(target);
        throw;
    }

    const QString thing =
        platform == UpdatePlatform::windows ? QStringLiteral("installer") : QStringLiteral("package");
    if (!opener)
        throw UpdateError(QStringLiteral("Could not open the %1: nothing here can open it.").arg(thing));
    try {
        co_await opener(target);
    } catch (const std::exception &e) {
        // With the caller's prefix people read "Update failed: Could not open the package (error):
        // …".
        throw UpdateError(
            QStringLiteral("Could not open the %1 (error): %2").arg(thing, QString::fromStdString(e.what())));
    }
}

void UpdateService::setProgress(std::optional<double> value) {
    // No value and 0.0 differ, so the start of a download is signalled although nothing has
    // arrived yet.
    if (value == progress)
        return;
    progress = value;
    emit downloadProgressChanged();
}

void UpdateService::setError(const QString &message) {
    if (message == error)
        return;
    error = message;
    emit errorMessageChanged();
}

void UpdateService::setTestBuild(bool on) {
    if (on == testBuild)
        return;
    testBuild = on;
    emit isTestBuildChanged();
}

// Emptying the configuration is what lets init run again. All fields are set before the first
// signal, so no listener sees a half-reset service.
void UpdateService::resetForTests() {
    periodic.stop();
    config.reset();
    prefs.reset();
    latestRelease.reset();
    opener = nullptr;
    exitProcess = [](int code) { QCoreApplication::exit(code); };
    fetchLimit = manifestLimit;
    localOverride.reset();
    tempFolder.clear();
    trustOverride.reset();
    platform = currentUpdatePlatform();
    packageLimit = maxPackageBytes;
    currentStatus = UpdateStatus::upToDate;
    isForced = false;
    progress.reset();
    error.clear();
    testBuilds = false;
    testBuild = false;
    emit configChanged();
    emit statusChanged();
    emit forcedChanged();
    emit downloadProgressChanged();
    emit errorMessageChanged();
    emit testBuildsEnabledChanged();
    emit isTestBuildChanged();
}

void UpdateService::presentForTests(const Presented &state) {
    currentStatus = state.status;
    isForced = state.forced;
    testBuilds = state.testBuildsEnabled;
    emit statusChanged();
    emit forcedChanged();
    emit testBuildsEnabledChanged();
    // These setters signal only a change, unlike the three signals above, which are always sent.
    setProgress(state.progress);
    setError(state.error);
    setTestBuild(state.isTestBuild);
}
