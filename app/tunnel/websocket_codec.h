#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The client side of WebSocket framing: masked frames out, unmasked frames in, with the protocol's
// checks on what a server may send. It knows nothing of sockets, so it can be tested and fuzzed alone.
namespace WebSocketCodec {

enum Opcode : quint8 { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes this side sends when it gives up on what it read.
enum CloseCode : quint16 {
    normalClosure = 1000,
    protocolError = 1002,
    invalidPayload = 1007,
    messageTooBig = 1009,
};

// The most a client frame header takes: two bytes, an eight-byte length and the mask key.
constexpr qsizetype maxHeaderSize = 14;
constexpr qsizetype maxControlPayload = 125;

qsizetype headerSize(qint64 payloadLength);
// Writes the header of a final, masked frame into out (headerSize(payloadLength) bytes).
void writeHeader(char *out, Opcode opcode, qint64 payloadLength, quint32 maskKey);
// XORs data with the key repeated, as if the data began at byte `offset` of the payload.
void mask(char *data, qsizetype length, quint32 maskKey, qsizetype offset = 0);
// One whole masked frame: header and masked payload in one buffer.
QByteArray encode(Opcode opcode, QByteArrayView payload, quint32 maskKey);

// The Sec-WebSocket-Accept value a server must answer to the key a client offered.
QByteArray acceptFor(QByteArrayView key);

// What the server answered to the opening handshake.
struct HandshakeAnswer {
    enum class State { incomplete, accepted, refused };
    State state = State::incomplete;
    // The HTTP status, once the status line has been read.
    int status = 0;
    // The subprotocol the server selected, empty for none.
    QByteArray protocol;
    QString error;
    // Bytes of the answer's head; what follows them is already WebSocket frames.
    qsizetype consumed = 0;
};
// The head of an answer larger than this is refused rather than buffered further.
constexpr qsizetype maxHandshakeAnswer = 16 * 1024;
HandshakeAnswer readHandshakeAnswer(QByteArrayView received, QByteArrayView key,
                                    const QByteArrayList &offered);

struct Message {
    Opcode opcode = text;
    QByteArray payload;
};

// Reassembles what a server sends into messages and control frames. Once it has failed it stays failed:
// the connection is to be closed with closeCode().
class Reader {
public:
    explicit Reader(qint64 maxMessageSize) : maxMessage(maxMessageSize) {}

    void append(QByteArrayView data);
    // The next complete message or control frame, if the buffered bytes hold one.
    std::optional<Message> next();

    bool failed() const { return failCode != 0; }
    quint16 closeCode() const { return failCode; }
    const QString &errorString() const { return error; }
    qsizetype buffered() const { return buffer.size() - position; }

private:
    std::optional<Message> fail(quint16 code, const QString &text);

    qint64 maxMessage;
    QByteArray buffer;
    qsizetype position = 0;
    // A fragmented data message in progress.
    bool inMessage = false;
    Opcode messageOpcode = text;
    QByteArray message;
    quint16 failCode = 0;
    QString error;
};

} // namespace WebSocketCodec
