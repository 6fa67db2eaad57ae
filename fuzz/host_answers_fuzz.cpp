// Feeds arbitrary bytes to the client's reading of a host's answers: the "/files" answer into file
// records, the "/pair" answer's token and lock length, and the "/proof" answer's MAC. Whatever the bytes,
// each either gives what a well-behaved host would have meant or fails with a message; a list holds only
// ids as hosts make them, each once, and never more entries than the limit.

#include "receiving/host_answers.h"
#include "sharing/host_protocol.h"
#include "utils/errors.h"

#include <QByteArray>
#include <QSet>
#include <cstdint>
#include <cstdlib>

namespace {
// Small, so that the limit itself is reached by inputs of the fuzzer's length.
constexpr qsizetype maxEntries = 8;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const QList<SharedFile> files = HostAnswers::fileList(body, maxEntries);
        if (files.size() > maxEntries)
            std::abort();
        QSet<QString> ids;
        for (const SharedFile &file : files) {
            if (!HostProtocol::isLowerHex(file.id, HostAnswers::fileIdLength) || ids.contains(file.id) ||
                file.size < 0 || !file.absolutePath.isEmpty())
                std::abort();
            ids.insert(file.id);
        }
    } catch (const AppError &e) {
        if (e.message().isEmpty())
            std::abort();
    }
    try {
        HostAnswers::pairToken(body);
    } catch (const AppError &e) {
        if (e.message().isEmpty())
            std::abort();
    }
    if (const auto seconds = HostAnswers::lockSeconds(body, 600); seconds && (*seconds < 1 || *seconds > 600))
        std::abort();
    if (const auto mac = HostAnswers::proofMac(body); mac && !HostProtocol::isLowerHex(*mac, 64))
        std::abort();
    return 0;
}
