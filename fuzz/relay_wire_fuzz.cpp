// Feeds arbitrary tunnel messages to the relay's wire format: the first byte picks a text message from
// a host or a binary frame, the rest is the message. Whatever parses must survive being built again.

#include "protocol/tunnel_json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    using namespace protocol::tunnel;
    if (data[0] & 1) {
        const auto frame = parseFrame(bytes);
        if (frame && frame->kind == dataFrameKind && dataFrame(frame->rid, frame->data) != bytes)
            std::abort();
        return 0;
    }
    if (const auto message = parseHostMessage(bytes)) {
        if (message->rid > maxRid)
            std::abort();
        for (const auto &[name, value] : message->headers)
            if (value.find_first_of("\r\n") != std::string::npos)
                std::abort();
        RelayedRequest request;
        request.rid = message->rid;
        request.method = "GET";
        request.path = std::string(bytes.substr(0, 64));
        for (const auto &header : message->headers)
            request.headers.push_back(header);
        request.body = message->data;
        if (requestMessage(request).front() != '{')
            std::abort();
    }
    if (const auto target = parseClientTarget(bytes); target && !validHostId(target->hostId))
        std::abort();
    queryValue(bytes, "id");
    offersTunnelProtocol(bytes);
    return 0;
}
