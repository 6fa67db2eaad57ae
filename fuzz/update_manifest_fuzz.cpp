// Feeds arbitrary bodies to the release manifest reader, as a storage bucket or anything on the path to
// it could answer. The first byte picks the desktop whose keys are read and the running build compared
// with; the rest is the body. Whatever parses must keep the reader's promises: plausible build numbers,
// a digest of 64 lower-case hexadecimal digits or none, and no demand to update a program that is up to
// date.

#include "release_manifest.h"

#include <QByteArray>
#include <cstdint>
#include <cstdlib>

namespace {
bool lowerHex(const QByteArray &digest) {
    for (const char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const UpdatePlatform platform = (data[0] & 1) ? UpdatePlatform::windows : UpdatePlatform::linux;
    const QByteArray body(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const auto info = RemoteVersionInfo::parse(body, platform);
    if (!info)
        return 0;
    constexpr qint64 limit = RemoteVersionInfo::maxBuildNumber;
    if (info->buildNumber < 0 || info->buildNumber > limit || info->minBuild < 0 || info->minBuild > limit)
        std::abort();
    if (!info->packageSha256.isEmpty() &&
        (info->packageSha256.size() != 64 || !lowerHex(info->packageSha256)))
        std::abort();
    if (cmpSemver(info->version, info->version) != 0)
        std::abort();

    // The running build: taken from the input too, so that both sides of every comparison are reached.
    const LocalIdentity local{QStringLiteral("1.0.%1").arg(data[0] >> 4), qint64(data[0] >> 1) * 7};
    const UpdateVerdict verdict = compareRelease(*info, local, platform);
    const bool outdated =
        info->forPlatform && isOutdated(info->version, info->buildNumber, local.version, local.buildNumber);
    if ((verdict.status != UpdateStatus::upToDate) != outdated || (verdict.forced && !outdated))
        std::abort();
    if (cmpSemver(info->version, local.version) != -cmpSemver(local.version, info->version))
        std::abort();
    const auto newest =
        pickNewest(info, RemoteVersionInfo{local.version, local.buildNumber, {}, 0, true, {}});
    if (!newest)
        std::abort();
    return 0;
}
