// Feeds arbitrary relay messages to the host's tunnel client as it reads them, without a connection. In
// the first byte, bit 0x04 says whether the connection speaks the tunnel extension and the low two bits
// pick the kind of input:
//   1: a binary message;
//   2: a request the relay builds itself from an id (the next three bytes) and fields separated by
//      newlines (method, path, header name, header value, body), streamed when bit 0x08 is set, so that
//      what the relay writes is checked to be read back as it was meant;
//   otherwise: a text message as it arrives.

#include "protocol/tunnel_json.h"
#include "tunnel/relay_client.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool validUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              QByteArrayView("!#$%&'*+-.^_`|~").contains(c)))
            return false;
    return true;
}

// What every reading keeps, whatever the message.
void checkCommand(const RelayClient::Command &command, bool extended) {
    using Kind = RelayClient::Command::Kind;
    switch (command.kind) {
    case Kind::none:
        break;
    case Kind::refusal: {
        static const QStringList known = {QStringLiteral("Invalid method"), QStringLiteral("Invalid window"),
                                          QStringLiteral("Invalid base64 body"),
                                          QStringLiteral("Invalid path")};
        check(known.contains(command.refusal));
        break;
    }
    case Kind::request: {
        // However the path reads, it is a path on this host, and its form is judged as the listener would.
        const HostRequest &request = command.request;
        check(request.target.startsWith('/'));
        check(isToken(request.method));
        check(request.refusal == 0 || request.refusal == 400 || request.refusal == 414 ||
              request.refusal == 431);
        if (request.refusal == 0)
            check(request.target.size() <= HostRequest::maxTargetBytes && !request.target.contains(' '));
        for (const std::optional<QByteArray> &value : {request.authorization, request.range, request.ifRange})
            if (value)
                check(!value->contains('\r') && !value->contains('\n') && !value->contains('\0'));
        if (extended)
            check(command.window >= 0);
        else
            check(command.window == std::numeric_limits<qint64>::max() && !command.awaitingBody);
        break;
    }
    case Kind::abort:
        break;
    case Kind::endBody:
    case Kind::window:
        check(extended);
        break;
    }
}

// Splits at the first `count` newlines; missing parts are empty.
QList<QByteArray> fields(const QByteArray &input, int count) {
    QList<QByteArray> parts;
    qsizetype from = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype end = input.indexOf('\n', from);
        if (end < 0)
            break;
        parts.append(input.mid(from, end - from));
        from = end + 1;
    }
    parts.append(input.mid(from));
    while (parts.size() <= count)
        parts.append(QByteArray());
    return parts;
}

void relayBuiltRequest(QByteArrayView bytes, bool extended, bool stream) {
    if (bytes.size() < 4)
        return;
    // Small ids, and now and then the largest the relay hands out.
    const std::uint64_t rid = bytes[0] == '\xff'
                                  ? protocol::tunnel::maxRid
                                  : std::uint64_t(std::uint8_t(bytes[1])) << 8 | std::uint8_t(bytes[2]);
    const QList<QByteArray> parts = fields(bytes.sliced(3).toByteArray(), 4);
    // Text only: the relay writes bytes that are not UTF-8 into the message as they came, which no JSON
    // reader takes.
    for (qsizetype i = 0; i < 4; ++i)
        if (!validUtf8(parts[i]))
            return;
    protocol::tunnel::RelayedRequest request;
    request.rid = rid;
    request.method = parts[0].toStdString();
    request.path = parts[1].toStdString();
    if (!parts[2].isEmpty())
        request.headers.emplace_back(parts[2].toStdString(), parts[3].toStdString());
    if (extended) {
        request.window = 65536 * (1 + rid % 8);
        request.stream = stream;
    }
    if (!request.stream && !parts[4].isEmpty())
        request.body = parts[4].toStdString();
    const std::string text = protocol::tunnel::requestMessage(request);
    const RelayClient::Command command =
        RelayClient::readCommand(QByteArray(text.data(), qsizetype(text.size())), extended);
    checkCommand(command, extended);
    using Kind = RelayClient::Command::Kind;
    // The relay only sends what it can stand behind: a message the host can't read at all is a fault of
    // one side or the other.
    check(command.kind == Kind::request || command.kind == Kind::refusal);
    check(command.rid == qint64(rid));
    if (command.kind == Kind::refusal) {
        // A method or path the relay passed on as it came may be refused, nothing else.
        check(command.refusal == QLatin1String("Invalid method") ||
              command.refusal == QLatin1String("Invalid path"));
        if (command.refusal == QLatin1String("Invalid method"))
            check(!isToken(parts[0]));
        return;
    }
    check(command.request.method == parts[0]);
    check(command.request.body == QByteArray::fromStdString(request.body.value_or(std::string())));
    if (extended)
        check(command.window == qint64(*request.window) && command.awaitingBody == stream);
    // The headers the host server reads arrive as they were sent.
    if (!parts[2].isEmpty() && protocol::tunnel::forwardedRequestHeader(parts[2].toStdString()) &&
        isToken(parts[2]) && !parts[3].contains('\r') && !parts[3].contains('\n') &&
        !parts[3].contains('\0')) {
        const QByteArray lower = parts[2].toLower();
        if (lower == "authorization")
            check(command.request.authorization == parts[3]);
        else if (lower == "range")
            check(command.request.range == parts[3]);
        else if (lower == "if-range")
            check(command.request.ifRange == parts[3]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const int mode = data[0] & 3;
    const bool extended = data[0] & 4;
    if (mode == 1) {
        const auto rid = RelayClient::bodyFrameRid(bytes);
        const auto frame =
            protocol::tunnel::parseFrame(std::string_view(bytes.data(), std::size_t(bytes.size())));
        // The host reads the rid of a data frame as the relay wrote it.
        check(rid.has_value() == (frame && frame->kind == protocol::tunnel::dataFrameKind));
        if (rid)
            check(quint64(*rid) == frame->rid);
        return 0;
    }
    if (mode == 2) {
        relayBuiltRequest(bytes, extended, data[0] & 8);
        return 0;
    }
    checkCommand(RelayClient::readCommand(bytes.toByteArray(), extended), extended);
    return 0;
}
