/*
 * Turns payloads into masked client frames and a server's byte stream back into messages, and
 * checks the server's answer to the upgrade request. Outgoing frames are built by encode(), or in
 * place with writeHeader() and mask(), and both ways rely on headerSize() for where the payload
 * starts. Incoming bytes are added with Reader::append() and taken out by calling next() until it
 * returns nothing; failed() then tells a broken stream from one that needs more bytes. The
 * functions keep no state between calls, while a Reader belongs to one connection.
 */
#include "websocket_codec.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QtEndian>
#include <cstring>

namespace WebSocketCodec {

// The 4 is the mask key. 125 bytes of payload need a header of 6, 126 need 8, and 65536 need 14.
// The limits must stay the same as in writeHeader(), or header and payload would overlap or leave
// a gap.
qsizetype headerSize(qint64 payloadLength) {
    if (payloadLength <= 125)
        return 2 + 4;
    if (payloadLength <= 0xFFFF)
        return 4 + 4;
    return 10 + 4;
}

void writeHeader(char *out, Opcode opcode, qint64 payloadLength, quint32 maskKey) {
    auto *bytes = reinterpret_cast<uchar *>(out);
    // The top bit marks the frame as final, so a text frame starts with 0x81.
    bytes[0] = uchar(0x80 | opcode);
    qsizetype at = 2;
    if (payloadLength <= 125) {
        bytes[1] = uchar(0x80 | payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        // 126 says that a 16-bit length follows, and 127 a 64-bit one. A payload of 300 bytes
        // gives FE 01 2C; the top bit of the first of these says that the frame is masked.
        bytes[1] = 0x80 | 126;
        qToBigEndian<quint16>(quint16(payloadLength), bytes + 2);
        at = 4;
    } else {
        bytes[1] = 0x80 | 127;
        qToBigEndian<quint64>(quint64(payloadLength), bytes + 2);
        at = 10;
    }
    qToBigEndian<quint32>(maskKey, bytes + at);
}

// Masking twice with the same key and offset gives back the original data.
void mask(char *data, qsizetype length, quint32 maskKey, qsizetype offset) {
    uchar key[4];
    qToBigEndian<quint32>(maskKey, key);
    // Eight key bytes lined up with the data, so the bulk goes a machine word at a time.
    uchar wide[8];
    // With offset 3 the pattern is key bytes 3, 0, 1, 2, 3, 0, 1, 2. As 8 is a multiple of 4, the
    // same pattern fits every following word.
    for (int i = 0; i < 8; ++i)
        wide[i] = key[(offset + i) & 3];
    // memcpy allows data at any alignment. Pattern and data are loaded in the same byte order, so
    // the result does not depend on the machine's.
    quint64 word;
    std::memcpy(&word, wide, 8);
    qsizetype i = 0;
    for (; i + 8 <= length; i += 8) {
        quint64 chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    // Here i is a multiple of 8, so the pattern starts over: of 13 bytes, one word covers the
    // first 8 and wide[0] to wide[4] cover the rest.
    for (; i < length; ++i)
        data[i] = char(data[i] ^ wide[i & 7]);
}

QByteArray encode(Opcode opcode, QByteArrayView payload, quint32 maskKey) {
    const qsizetype header = headerSize(payload.size());
    QByteArray frame(header + payload.size(), Qt::Uninitialized);
    writeHeader(frame.data(), opcode, payload.size(), maskKey);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.isEmpty())
        std::memcpy(frame.data() + header, payload.data(), payload.size());
    mask(frame.data() + header, payload.size(), maskKey);
    return frame;
}

// The key is hashed as the base64 text that was sent, not decoded, and followed by the fixed
// string of the WebSocket standard.
QByteArray acceptFor(QByteArrayView key) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key);
    hash.addData(QByteArrayView("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    return hash.result().toBase64();
}

namespace {

// Compares whole items, so "keep-alive, Upgrade" contains "upgrade" but "upgrade-later" does not.
bool hasToken(QByteArrayView list, QByteArrayView token) {
    for (const QByteArray &item : list.toByteArray().split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

HandshakeAnswer readHandshakeAnswer(QByteArrayView received, QByteArrayView key,
                                    const QByteArrayList &offered) {
    HandshakeAnswer answer;
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    // The limit holds whether or not the end of the head has come. Below it, a head without its
    // blank line leaves the state at incomplete, and the caller tries again with more bytes.
    if (end < 0 || end + 4 > maxHandshakeAnswer) {
        if (end >= 0 || received.size() >= maxHandshakeAnswer) {
            answer.state = HandshakeAnswer::State::refused;
            answer.error = QStringLiteral("The server's handshake answer is too long");
        }
        return answer;
    }
    answer.consumed = end + 4;
    // Refused from here on, so that each early return below is a refusal; the state changes to
    // accepted after the last check.
    answer.state = HandshakeAnswer::State::refused;
    const QList<QByteArray> lines = received.first(end).toByteArray().split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> statusParts = statusLine.split(' ');
    bool numeric = false;
    const int status = statusParts.value(1).toInt(&numeric);
    // "HTTP/1.1 101 Switching Protocols" splits at spaces into the version, "101" and the reason.
    // The size check turns away numbers such as "0101", which toInt() would take.
    if (!statusLine.startsWith("HTTP/1.1 ") || !numeric || statusParts.value(1).size() != 3) {
        answer.error = QStringLiteral("The server's handshake answer is not HTTP/1.1");
        return answer;
    }
    answer.status = status;
    if (status != 101) {
        // The status code is named in a fixed form: callers tell a refused secret or id by it.
        answer.error =
            QStringLiteral("The server refused the WebSocket upgrade with status code: %1").arg(status);
        return answer;
    }
    QByteArray upgrade, connection, accept, protocol, extensions;
    int accepts = 0, protocols = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at line feeds leaves the carriage return on each line but the last, whose line
        // ending is part of the blank line cut off above.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            answer.error = QStringLiteral("The server's handshake answer has a malformed header");
            return answer;
        }
        const QByteArray name = line.first(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value;
        else if (name == "connection")
            connection += (connection.isEmpty() ? "" : ",") + value;
        else if (name == "sec-websocket-accept")
            accept = value, ++accepts;
        else if (name == "sec-websocket-protocol")
            protocol = value, ++protocols;
        else if (name == "sec-websocket-extensions")
            extensions += value;
    }
    if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !hasToken(connection, "upgrade")) {
        answer.error = QStringLiteral("The server did not upgrade the connection to WebSocket");
        return answer;
    }
    if (accepts != 1 || accept != acceptFor(key)) {
        answer.error = QStringLiteral("The server's Sec-WebSocket-Accept does not match the key");
        return answer;
    }
    // Selecting no subprotocol is accepted even if some were offered; callers who need one have to
    // check for it. The comparison is case-sensitive.
    if (protocols > 1 || (protocols == 1 && !offered.contains(protocol))) {
        answer.error = QStringLiteral("The server selected a subprotocol that was not offered");
        return answer;
    }
    // The reader refuses frames with reserved bits, so it could not read what an extension makes
    // of them.
    if (!extensions.trimmed().isEmpty()) {
        answer.error = QStringLiteral("The server selected an extension that was not offered");
        return answer;
    }
    answer.state = HandshakeAnswer::State::accepted;
    answer.protocol = protocol;
    return answer;
}

void Reader::append(QByteArrayView data) {
    if (failed() || data.isEmpty())
        return;
    // All buffered bytes have been used, so writing starts at the front again instead of behind
    // them.
    if (position == buffer.size()) {
        buffer.resize(0);
        position = 0;
    }
    buffer.append(data);
}

// Returns the same empty result as a lack of bytes, so callers have to ask failed(). Dropping the
// buffers frees what a broken stream had piled up.
std::optional<Message> Reader::fail(quint16 code, const QString &text) {
    failCode = code;
    error = text;
    buffer.clear();
    position = 0;
    message.clear();
    return std::nullopt;
}

// position moves on just when a whole frame is there. A frame cut off anywhere, even within its
// length, is read again from its first byte on the next call.
std::optional<Message> Reader::next() {
    while (!failed()) {
        const qsizetype available = buffer.size() - position;
        if (available < 2)
            break;
        const auto *bytes = reinterpret_cast<const uchar *>(buffer.constData() + position);
        const bool fin = bytes[0] & 0x80;
        const auto opcode = Opcode(bytes[0] & 0x0F);
        if (bytes[0] & 0x70)
            return fail(protocolError, QStringLiteral("Reserved bits set in a frame"));
        // Masking is for the client's direction; a server must send its frames unmasked.
        if (bytes[1] & 0x80)
            return fail(protocolError, QStringLiteral("The server sent a masked frame"));
        if (opcode != continuation && opcode != text && opcode != binary && opcode != close &&
            opcode != ping && opcode != pong)
            return fail(protocolError, QStringLiteral("Unknown frame opcode %1").arg(int(opcode)));
        qsizetype header = 2;
        quint64 length = bytes[1] & 0x7F;
        if (length == 126) {
            if (available < 4)
                break;
            length = qFromBigEndian<quint16>(bytes + 2);
            header = 4;
            // Lengths below 126 fit in the first two bytes, and the protocol allows just the
            // shortest form. The 64-bit form is held to the same rule below.
            if (length < 126)
                return fail(protocolError, QStringLiteral("Frame length not in its shortest form"));
        } else if (length == 127) {
            if (available < 10)
                break;
            length = qFromBigEndian<quint64>(bytes + 2);
            header = 10;
            // Without the top bit the length fits the signed qsizetype it is cast to later.
            if (length >> 63)
                return fail(protocolError, QStringLiteral("Frame length out of range"));
            if (length <= 0xFFFF)
                return fail(protocolError, QStringLiteral("Frame length not in its shortest form"));
        }
        // Close, ping and pong are 0x8, 0x9 and 0xA and share this bit. They may come between the
        // fragments of a message, so their path leaves message and inMessage alone.
        const bool control = opcode & 0x8;
        if (control) {
            if (!fin)
                return fail(protocolError, QStringLiteral("Fragmented control frame"));
            if (length > quint64(maxControlPayload))
                return fail(protocolError, QStringLiteral("Control frame too long"));
            if (opcode == close && length == 1)
                return fail(protocolError, QStringLiteral("Close frame with a one-byte payload"));
        } else {
            if (opcode == continuation && !inMessage)
                return fail(protocolError, QStringLiteral("Continuation frame outside a message"));
            if (opcode != continuation && inMessage)
                return fail(protocolError, QStringLiteral("New message inside a fragmented message"));
            const quint64 sofar = inMessage ? quint64(message.size()) : 0;
            // Checked on the announced length, before the payload arrives or room is reserved for
            // it. With a limit of 1000 and 600 bytes gathered, a fragment of 500 fails at 1100.
            // Testing length alone first keeps the sum from wrapping around.
            if (length > quint64(maxMessage) || sofar + length > quint64(maxMessage))
                return fail(messageTooBig, QStringLiteral("Message too big"));
        }
        if (quint64(available - header) < length) {
            // Room for the whole frame at once, rather than growing with each read.
            buffer.reserve(position + header + qsizetype(length));
            break;
        }
        // Points into buffer, so the bytes are copied out below before anything can change the
        // buffer.
        const char *payload = buffer.constData() + position + header;
        position += header + qsizetype(length);
        if (control) {
            Message out{opcode, QByteArray(payload, qsizetype(length))};
            return out;
        }
        if (opcode == continuation) {
            message.append(payload, qsizetype(length));
        } else {
            // Continuation frames do not repeat the type, so the first fragment's opcode is kept
            // for the finished message.
            messageOpcode = opcode;
            message = QByteArray(payload, qsizetype(length));
        }
        inMessage = !fin;
        if (!fin)
            continue;
        Message out{messageOpcode, std::exchange(message, QByteArray())};
        // Checked on the whole message, because a character may be split between two fragments.
        // Being stateless, the decoder counts a sequence cut off at the end as an error instead of
        // waiting for the rest.
        if (out.opcode == text) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            [[maybe_unused]] const QString decoded = decoder.decode(out.payload);
            if (decoder.hasError())
                return fail(invalidPayload, QStringLiteral("Text message is not UTF-8"));
        }
        return out;
    }
    // Reached when the remaining bytes hold no whole frame. Returning a message skips this step,
    // so a run of buffered frames is read by moving position alone.
    if (!failed() && position > 0) {
        // Front removal only moves the start of the array; no bytes are copied.
        buffer.remove(0, position);
        position = 0;
    }
    return std::nullopt;
}

} // namespace WebSocketCodec
