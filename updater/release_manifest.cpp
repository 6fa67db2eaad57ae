/*
 * Turns a release manifest into a decision about updating. Parsing validates the known keys first
 * and then copies the ones for the requested desktop into a RemoteVersionInfo. Of a stable and a
 * test manifest the newer can be picked, and the result is compared with the running program's
 * version and build number. All comparisons put the version first and use the build number only to
 * break a tie. The functions share no changing state and do no input or output.
 */
#include "release_manifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cmath>

UpdatePlatform currentUpdatePlatform() {
#ifdef Q_OS_WIN
    return UpdatePlatform::windows;
#else
    return UpdatePlatform::linux;
#endif
}

namespace {
const QStringList stringKeys = {QStringLiteral("version"),
                                QStringLiteral("androidVersion"),
                                QStringLiteral("windowsInstallerUrl"),
                                QStringLiteral("linuxPackageUrl"),
                                QStringLiteral("windowsInstallerSha256"),
                                QStringLiteral("linuxPackageSha256"),
                                QStringLiteral("apkUrl"),
                                QStringLiteral("iosAppStoreId"),
                                QStringLiteral("releaseNotes")};
const QStringList numberKeys = {QStringLiteral("windowsBuildNumber"), QStringLiteral("minWindowsBuild"),
                                QStringLiteral("linuxBuildNumber"),   QStringLiteral("minLinuxBuild"),
                                QStringLiteral("webBuildNumber"),     QStringLiteral("androidBuildNumber"),
                                QStringLiteral("minWebBuild"),        QStringLiteral("minAndroidBuild")};

// The desktops' build numbers: compared with the running build, so they must be plausible ones.
const QStringList buildKeys = {QStringLiteral("windowsBuildNumber"), QStringLiteral("minWindowsBuild"),
                               QStringLiteral("linuxBuildNumber"), QStringLiteral("minLinuxBuild")};
const QStringList digestKeys = {QStringLiteral("windowsInstallerSha256"),
                                QStringLiteral("linuxPackageSha256")};

// A JSON null counts as absent, so "minLinuxBuild": null passes the type checks and reads as 0.
bool present(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    return !value.isUndefined() && !value.isNull();
}

bool plausibleBuild(double value) {
    // The bound is exclusive and one above the maximum because fractions are cut off later:
    // 1000000000.7 passes and becomes 1000000000, while 1000000001 is refused. The range also
    // keeps the later conversion to qint64 well defined.
    return std::isfinite(value) && value >= 0 && value < double(RemoteVersionInfo::maxBuildNumber + 1);
}

// A fraction is cut off. Only called for plausible build numbers.
qint64 wholeNumber(const QJsonObject &object, const QString &key) {
    if (!present(object, key))
        return 0;
    return qint64(std::trunc(object.value(key).toDouble()));
}

bool isDigest(const QString &text) {
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

qint64 partValue(const QString &part) {
    bool ok = false;
    // The whole part must be a number: " 3 " gives 3, but "3-beta" gives 0, not 3.
    const qint64 value = part.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}
} // namespace

std::optional<RemoteVersionInfo> RemoteVersionInfo::parse(const QByteArray &body, UpdatePlatform platform) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    // The checks cover the keys of every platform, not just the requested one. A malformed Windows
    // build number thus makes the manifest invalid for Linux too.
    for (const QString &key : stringKeys)
        if (present(object, key) && !object.value(key).isString())
            return std::nullopt;
    for (const QString &key : numberKeys)
        if (present(object, key) && !object.value(key).isDouble())
            return std::nullopt;
    for (const QString &key : buildKeys)
        if (present(object, key) && !plausibleBuild(object.value(key).toDouble()))
            return std::nullopt;
    for (const QString &key : digestKeys)
        if (present(object, key) && !isDigest(object.value(key).toString()))
            return std::nullopt;

    RemoteVersionInfo info;
    info.version = object.value(QStringLiteral("version")).toString();
    // A missing, null or empty "version" falls back to the Android one; if that is missing too,
    // the version stays empty and compares like 0.
    if (info.version.isEmpty())
        info.version = object.value(QStringLiteral("androidVersion")).toString();
    const bool windows = platform == UpdatePlatform::windows;
    info.buildNumber = wholeNumber(object, windows ? QStringLiteral("windowsBuildNumber")
                                                   : QStringLiteral("linuxBuildNumber"));
    info.packageUrl =
        object.value(windows ? QStringLiteral("windowsInstallerUrl") : QStringLiteral("linuxPackageUrl"))
            .toString();
    info.minBuild =
        wholeNumber(object, windows ? QStringLiteral("minWindowsBuild") : QStringLiteral("minLinuxBuild"));
    // An absent digest ends up empty, but an empty string in the manifest was already refused
    // above for its length. Lower case gives one form to compare with, whichever case the manifest
    // uses.
    info.packageSha256 =
        object
            .value(windows ? QStringLiteral("windowsInstallerSha256") : QStringLiteral("linuxPackageSha256"))
            .toString()
            .toLatin1()
            .toLower();
    // For Linux either key is enough, so a manifest with only a package URL counts, with build
    // number 0.
    info.forPlatform = windows || present(object, QStringLiteral("linuxBuildNumber")) ||
                       present(object, QStringLiteral("linuxPackageUrl"));
    return info;
}

LocalIdentity LocalIdentity::fromProductVersion(const QString &productVersion) {
    LocalIdentity local;
    const QString text = productVersion.trimmed();
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    local.version = (plus < 0 ? text : text.left(plus)).trimmed();
    if (plus >= 0) {
        bool ok = false;
        // Everything after the first "+" must be one number: "1.0.1+18" gives 18, "1.0.1+18+2"
        // gives 0. Without a "+" the build number stays 0.
        const qint64 build = text.mid(plus + 1).trimmed().toLongLong(&ok);
        local.buildNumber = ok ? build : 0;
    }
    return local;
}

int cmpSemver(const QString &a, const QString &b) {
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Runs to the longer of the two, so "1.2" equals "1.2.0". Parts compare as numbers, which puts
    // "1.10" above "1.9".
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? partValue(left[i]) : 0;
        const qint64 y = i < right.size() ? partValue(right[i]) : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

bool isOutdated(const QString &remoteVersion, qint64 remoteBuild, const QString &localVersion,
                qint64 localBuild) {
    const int c = cmpSemver(remoteVersion, localVersion);
    // With equal versions, local build 18 is outdated by remote build 19. A remote with a lower
    // version never outdates the local one, however high its build number.
    return c > 0 || (c == 0 && localBuild < remoteBuild);
}

std::optional<RemoteVersionInfo> pickNewest(const std::optional<RemoteVersionInfo> &stable,
                                            const std::optional<RemoteVersionInfo> &test) {
    // With one manifest missing the other wins unseen; with both missing the result is empty.
    if (!stable)
        return test;
    if (!test)
        return stable;
    // A manifest that names no release for this desktop never beats one that does.
    if (stable->forPlatform != test->forPlatform)
        return stable->forPlatform ? stable : test;
    const int c = cmpSemver(test->version, stable->version);
    // The test manifest has to be strictly newer: at the same version, build 20 beats a stable 19,
    // but 19 against 19 stays with stable.
    if (c > 0 || (c == 0 && test->buildNumber > stable->buildNumber))
        return test;
    return stable;
}

UpdateVerdict compareRelease(const RemoteVersionInfo &info, const LocalIdentity &local,
                             UpdatePlatform platform) {
    const QString localVersion = local.version.isEmpty() ? QStringLiteral("0.0.0") : local.version;
    const bool outdated =
        info.forPlatform && isOutdated(info.version, info.buildNumber, localVersion, local.buildNumber);
    UpdateVerdict verdict;
    if (outdated)
        verdict.status =
            platform == UpdatePlatform::windows ? UpdateStatus::windowsUpdate : UpdateStatus::linuxUpdate;
    // A build below the minimum is forced only when there is something newer to install. Local
    // build 18 with a minimum of 20 is forced if the remote release is newer; with a minimum of 18
    // the update stays optional.
    verdict.forced = outdated && local.buildNumber < info.minBuild;
    return verdict;
}
