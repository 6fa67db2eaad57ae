#pragma once

#include "update_status.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The desktop whose keys of the manifest are read.
enum class UpdatePlatform { windows, linux };
UpdatePlatform currentUpdatePlatform();

// One parsed version.json, for one desktop: a Windows build reads "windowsBuildNumber",
// "windowsInstallerUrl", "minWindowsBuild" and "windowsInstallerSha256", a Linux build
// "linuxBuildNumber", "linuxPackageUrl", "minLinuxBuild" and "linuxPackageSha256".
struct RemoteVersionInfo {
    // No build of a desktop release is numbered beyond this; a manifest that says otherwise is broken
    // (or written to lock people out), not a release.
    static constexpr qint64 maxBuildNumber = 1'000'000'000;

    QString version;
    qint64 buildNumber = 0;
    QString packageUrl;
    qint64 minBuild = 0;
    // The manifest names a release for this desktop at all. A Linux build treats a manifest without its
    // keys as no release (it may be written for Windows only); Windows builds always do.
    bool forPlatform = true;
    // SHA-256 of the package, 64 lower-case hexadecimal digits, or empty when the manifest gives none.
    QByteArray packageSha256;

    // Nothing when the body is not a JSON object, a known key holds a value of another type, a desktop
    // build number is negative or above maxBuildNumber, or a package digest is not 64 hexadecimal digits.
    static std::optional<RemoteVersionInfo> parse(const QByteArray &body, UpdatePlatform platform);
};

// The running program: its version and build number.
struct LocalIdentity {
    QString version;
    qint64 buildNumber = 0;

    // "1.0.1+18": the version before "+", the build number after it (0 when it is not a number).
    static LocalIdentity fromProductVersion(const QString &productVersion);
};

// 1, 0 or -1 as a is above, equal to or below b, comparing dot-separated numbers; a part that is not a
// number counts as 0, a missing part as 0.
int cmpSemver(const QString &a, const QString &b);
bool isOutdated(const QString &remoteVersion, qint64 remoteBuild, const QString &localVersion,
                qint64 localBuild);
// The newer of the two manifests; a tie goes to the stable one.
std::optional<RemoteVersionInfo> pickNewest(const std::optional<RemoteVersionInfo> &stable,
                                            const std::optional<RemoteVersionInfo> &test);

struct UpdateVerdict {
    UpdateStatus status = UpdateStatus::upToDate;
    bool forced = false;
};
UpdateVerdict compareRelease(const RemoteVersionInfo &info, const LocalIdentity &local,
                             UpdatePlatform platform);
