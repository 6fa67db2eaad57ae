// Feeds arbitrary server bytes to the host's WebSocket client codec. The first byte picks the opening
// handshake answer or the frame reader; for the reader it also sets the largest message and how the
// stream is cut into reads. Whatever comes out must keep the reader's promises.

#include "protocol/tunnel_wire.h"
#include "tunnel/websocket_codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    using namespace WebSocketCodec;
    const QByteArray tunnelProtocol =
        QByteArray::fromStdString(std::string(protocol::tunnel::tunnelProtocol));
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] & 1) {
        const HandshakeAnswer answer =
            readHandshakeAnswer(bytes, "dGhlIHNhbXBsZSBub25jZQ==", {tunnelProtocol});
        if (answer.state == HandshakeAnswer::State::accepted &&
            (answer.status != 101 || answer.consumed > bytes.size() ||
             (!answer.protocol.isEmpty() && answer.protocol != tunnelProtocol)))
            std::abort();
        return 0;
    }
    const qint64 maxMessage = qint64(data[0] >> 1) * 64;
    const qsizetype step = 1 + (data[0] >> 4);
    Reader reader(maxMessage);
    for (qsizetype at = 0; at < bytes.size() && !reader.failed(); at += step) {
        reader.append(bytes.sliced(at, std::min(step, bytes.size() - at)));
        while (const auto message = reader.next()) {
            const bool control = message->opcode & 0x8;
            if (control ? message->payload.size() > maxControlPayload : message->payload.size() > maxMessage)
                std::abort();
            if (message->opcode == continuation)
                std::abort();
        }
    }
    if (reader.failed() && reader.closeCode() != protocolError && reader.closeCode() != messageTooBig &&
        reader.closeCode() != invalidPayload)
        std::abort();
    return 0;
}
