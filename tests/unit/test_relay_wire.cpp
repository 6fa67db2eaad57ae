/*
 * Pins down the tunnel's wire format from both sides: JSON messages and binary frames from a host
 * are parsed, and messages the relay sends are built and parsed back for comparison. Many checks
 * are tables in which a _data slot supplies the rows for the slot of the same name. Three of them
 * replay vectors from JSON files, so a change of format shows up there as well as in the
 * hand-written rows. The rest covers the relay's reading of client input: subprotocol offers,
 * target paths, query values and lengths.
 */
#include "../support/protocol_vectors.h"
#include "../support/wire_paths.h"
#include "protocol/base64.h"
#include "protocol/tunnel_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace protocol;
namespace wire = protocol::tunnel;
using protocol::RouteId;

namespace {
// Comparing parsed objects instead of text makes key order and spacing irrelevant. Text that is
// not a JSON object comes out as an empty object, which then differs from a non-empty expectation.
QJsonObject parsed(const std::string &text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}
} // namespace

// What goes over a host's tunnel and what the relay makes of client URLs.
class RelayWireTest : public QObject {
    Q_OBJECT

private slots:
    void hostMessages_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("kind"); // "ignored" when the message is dropped
        QTest::addColumn<qulonglong>("rid");
        QTest::newRow("head") << QByteArray(R"({"t":"head","rid":7,"status":200,"headers":{}})") << "head"
                              << 7ull;
        // A head with an unusable status still names its request, so the parser turns it into a
        // failure for that rid instead of dropping the message.
        QTest::newRow("status below 200")
            << QByteArray(R"({"t":"head","rid":7,"status":101})") << "failed" << 7ull;
        QTest::newRow("status as text")
            << QByteArray(R"({"t":"head","rid":7,"status":"200"})") << "failed" << 7ull;
        QTest::newRow("chunk") << QByteArray(R"({"t":"chunk","rid":3,"b64":"AAEC"})") << "chunk" << 3ull;
        // "AAE" has three characters, no full base64 group; the broken chunk fails request 3
        // instead of being skipped, which would leave a gap in the answer.
        QTest::newRow("chunk with broken base64")
            << QByteArray(R"({"t":"chunk","rid":3,"b64":"AAE"})") << "failed" << 3ull;
        // 2^53 - 1 is the largest rid accepted. From 2^53 on, a double can no longer tell
        // neighbouring integers apart, so the row for 9007199254740992 expects the message to be
        // ignored.
        QTest::newRow("end") << QByteArray(R"({"t":"end","rid":9007199254740991})") << "end"
                             << 9007199254740991ull;
        QTest::newRow("err") << QByteArray(R"({"t":"err","rid":4,"msg":"refused"})") << "failed" << 4ull;
        QTest::newRow("rid of 2^53") << QByteArray(R"({"t":"end","rid":9007199254740992})") << "ignored"
                                     << 0ull;
        // Without a usable rid no request can be failed, so these messages are dropped whole, even
        // where the kind is known.
        QTest::newRow("negative rid") << QByteArray(R"({"t":"end","rid":-1})") << "ignored" << 0ull;
        QTest::newRow("fractional rid") << QByteArray(R"({"t":"end","rid":1.5})") << "ignored" << 0ull;
        QTest::newRow("rid as text") << QByteArray(R"({"t":"end","rid":"1"})") << "ignored" << 0ull;
        QTest::newRow("unknown kind") << QByteArray(R"({"t":"win","rid":1,"n":5})") << "ignored" << 0ull;
        QTest::newRow("not an object") << QByteArray("[1,2]") << "ignored" << 0ull;
        QTest::newRow("not JSON") << QByteArray("{\"t\":") << "ignored" << 0ull;
    }
    void hostMessages() {
        QFETCH(QByteArray, text);
        QFETCH(QString, kind);
        QFETCH(qulonglong, rid);
        const auto message = wire::parseHostMessage(text.toStdString());
        QCOMPARE(message.has_value(), kind != QLatin1String("ignored"));
        if (!message)
            return;
        // Indexed by the numeric value of the parsed kind, so the order here has to match the
        // order of the enumerators.
        static const char *names[] = {"head", "chunk", "end", "failed"};
        QCOMPARE(QString::fromLatin1(names[int(message->kind)]), kind);
        QCOMPARE(message->rid, rid);
        // "AAEC" decodes to the bytes 0, 1 and 2. The length 3 is given because the first byte is
        // a NUL, at which a plain C string would end.
        if (kind == QLatin1String("chunk"))
            QCOMPARE(message->data, std::string("\0\1\2", 3));
    }

    // Only headers a client may safely see pass, under lower-case names.
    void headKeepsOnlyAllowedHeaders() {
        // Mixes allowed names in several spellings with ones that must vanish: set-cookie,
        // location, x-split and a content-length with a trailing space, which is a different name
        // and must not pass as a second length.
        const auto message = wire::parseHostMessage(
            R"({"t":"head","rid":1,"status":206,"headers":{"Content-Type":"text/plain","content-length":"12",)"
            R"("Content-Disposition":"attachment","set-cookie":"a=b","location":"http://x",)"
            "\"Content-Range\":\"bytes 10-21/22\",\"Accept-Ranges\":\"bytes\",\"ETag\":\"\\\"5f-16\\\"\","
            R"("x-split":"a\r\nInjected: yes","content-length ":"1"}})");
        QVERIFY(message);
        QCOMPARE(message->status, 206u);
        // The headers of a resumed download travel too.
        const wire::Headers expected{{"content-type", "text/plain"},
                                     {"content-length", "12"},
                                     {"content-disposition", "attachment"},
                                     {"content-range", "bytes 10-21/22"},
                                     {"accept-ranges", "bytes"},
                                     {"etag", "\"5f-16\""}};
        // The pairs are expected in the order of the message, with names in lower case and values
        // untouched, such as the quotes inside the etag.
        QVERIFY(message->headers == expected);

        // Allowed names are not enough: a value with a line break could start a header of its own,
        // and -1 is no length. Both headers go, yet the head itself stays valid.
        const auto split = wire::parseHostMessage(
            R"({"t":"head","rid":1,"status":200,"headers":{"content-type":"a\r\nSet-Cookie: x","content-length":"-1"}})");
        QVERIFY(split);
        QVERIFY(split->headers.empty());
    }

    void frames_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qulonglong>("rid");
        QTest::addColumn<QByteArray>("data");
        // One kind byte, eight bytes of rid with the highest first, then the data: 01, then 00 00
        // 00 00 00 00 01 02 for 1 * 256 + 2 = 258, then 2a 2b, which is "*+".
        QTest::newRow("data frame") << QByteArray::fromHex("0100000000000001022a2b") << true << 1 << 258ull
                                    << QByteArray("*+");
        // Nine bytes are a full header, so empty data is valid. The rid may use all 64 bits here,
        // unlike in the JSON messages.
        QTest::newRow("header only") << QByteArray::fromHex("01ffffffffffffffff") << true << 1
                                     << 0xffffffffffffffffull << QByteArray();
        // The parser passes kinds it does not know through with their number and leaves the
        // decision to its caller.
        QTest::newRow("unknown kind")
            << QByteArray::fromHex("090000000000000005ff") << true << 9 << 5ull << QByteArray("\xff");
        // Eight bytes, one short of the header.
        QTest::newRow("too short") << QByteArray::fromHex("0100000000000001") << false << 0 << 0ull
                                   << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << 0 << 0ull << QByteArray();
    }
    void frames() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QFETCH(int, kind);
        QFETCH(qulonglong, rid);
        QFETCH(QByteArray, data);
        const auto frame = wire::parseFrame(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        QCOMPARE(frame.has_value(), valid);
        if (!frame)
            return;
        QCOMPARE(int(frame->kind), kind);
        QCOMPARE(frame->rid, rid);
        QCOMPARE(QByteArray(frame->data.data(), qsizetype(frame->data.size())), data);
        // dataFrame takes no kind, so the way back to the original bytes is checked for kind 1
        // alone.
        if (kind == 1)
            QCOMPARE(QByteArray::fromStdString(wire::dataFrame(rid, frame->data)), bytes);
    }

    // The golden messages the host's tunnel client tests replay too.
    void vectorsOfTheRelay_data() {
        QTest::addColumn<QJsonObject>("vector");
        for (const QJsonValue &v : protocolVectors("tunnel_relay_messages.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void vectorsOfTheRelay() {
        QFETCH(QJsonObject, vector);
        const QJsonObject expected = parsed(vectorText(vector, "text").toStdString());
        if (vector.contains(QLatin1String("command"))) {
            const QJsonObject command = vector[QLatin1String("command")].toObject();
            const auto rid = std::uint64_t(command[QLatin1String("rid")].toInteger());
            const QString kind = command[QLatin1String("kind")].toString();
            // Kinds other than abort and end fall through to the window message, the one that also
            // needs n.
            const std::string written =
                kind == QLatin1String("abort") ? wire::abortMessage(rid)
                : kind == QLatin1String("end")
                    ? wire::endMessage(std::int64_t(rid))
                    : wire::windowMessage(rid, std::uint64_t(command[QLatin1String("n")].toInteger()));
            QCOMPARE(parsed(written), expected);
            return;
        }
        const QJsonObject fields = vector[QLatin1String("request")].toObject();
        wire::RelayedRequest request;
        request.rid = std::uint64_t(fields[QLatin1String("rid")].toInteger());
        request.method = fields[QLatin1String("method")].toString().toStdString();
        request.path = fields[QLatin1String("path")].toString().toStdString();
        // Headers are stored as an array of name and value pairs, since a JSON object could not
        // reliably hold their order or a repeated name.
        for (const QJsonValue &pair : fields[QLatin1String("headers")].toArray())
            request.headers.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
        // Optional fields are set just when the vector has them: an absent body or window must
        // remain unset so that requestMessage can leave its key out.
        if (fields.contains(QLatin1String("body")))
            request.body = protocol::fromBase64(fields[QLatin1String("body")].toString().toStdString());
        if (fields.contains(QLatin1String("window")))
            request.window = std::uint64_t(fields[QLatin1String("window")].toInteger());
        request.stream = fields[QLatin1String("stream")].toBool();
        QCOMPARE(parsed(wire::requestMessage(request)), expected);
    }

    void vectorsOfTheHost_data() {
        QTest::addColumn<QJsonObject>("vector");
        for (const QJsonValue &v : protocolVectors("tunnel_host_messages.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void vectorsOfTheHost() {
        QFETCH(QJsonObject, vector);
        const QJsonObject fields = vector[QLatin1String("message")].toObject();
        const auto message = wire::parseHostMessage(vectorText(vector, "text").toStdString());
        QVERIFY(message);
        QCOMPARE(qint64(message->rid), fields[QLatin1String("rid")].toInteger());
        const QString kind = fields[QLatin1String("kind")].toString();
        // The vectors call the fourth kind err, where hostMessages says failed; the enumerator
        // behind both is the same one.
        static const char *names[] = {"head", "chunk", "end", "err"};
        QCOMPARE(QString::fromLatin1(names[int(message->kind)]), kind);
        if (kind == QLatin1String("head")) {
            QCOMPARE(qint64(message->status), fields[QLatin1String("status")].toInteger());
            wire::Headers headers;
            for (const QJsonValue &pair : fields[QLatin1String("headers")].toArray())
                headers.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
            QCOMPARE(message->headers, headers);
        }
        if (kind == QLatin1String("chunk"))
            QCOMPARE(message->data,
                     *protocol::fromBase64(fields[QLatin1String("data")].toString().toStdString()));
    }

    void vectorFrames_data() {
        QTest::addColumn<QJsonObject>("vector");
        for (const QJsonValue &v : protocolVectors("tunnel_frames.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void vectorFrames() {
        QFETCH(QJsonObject, vector);
        const QByteArray bytes = QByteArray::fromHex(vectorText(vector, "frame"));
        const auto frame = wire::parseFrame(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        // "short" marks a frame below the header size; where the field is absent it reads as false
        // and a frame is expected.
        QCOMPARE(!frame, vector[QLatin1String("short")].toBool());
        if (!frame)
            return;
        QCOMPARE(qint64(frame->kind), vector[QLatin1String("kind")].toInteger());
        QCOMPARE(qint64(frame->rid), vector[QLatin1String("rid")].toInteger());
        const QByteArray data = QByteArray::fromHex(vectorText(vector, "data"));
        QCOMPARE(QByteArray(frame->data.data(), qsizetype(frame->data.size())), data);
        if (frame->kind == wire::dataFrameKind)
            QCOMPARE(QByteArray::fromStdString(wire::dataFrame(frame->rid, frame->data)), bytes);
    }

    void requestMessages_data() {
        QTest::addColumn<bool>("extended");
        QTest::addColumn<bool>("withBody");
        QTest::newRow("plain, no body") << false << false;
        QTest::newRow("plain, body as base64") << false << true;
        QTest::newRow("extension, no body") << true << false;
        QTest::newRow("extension, streamed body") << true << true;
    }
    void requestMessages() {
        QFETCH(bool, extended);
        QFETCH(bool, withBody);
        wire::RelayedRequest request;
        request.rid = 9007199254740991ull;
        request.method = "POST";
        request.path = (testWire::path(RouteId::pair) + "?x=%20").toStdString();
        // Host, Content-Length, Connection and X-Relay-Secret must not reach the host. Accept and
        // accept differ just in case, and both are kept as separate keys.
        request.headers = {{"Authorization", "Bearer t"},
                           {"Host", "relay"},
                           {"Content-Length", "3"},
                           {"Accept", "a"},
                           {"accept", "b"},
                           {"X-Relay-Secret", "s"},
                           {"Connection", "close"}};
        // Without the extension the body travels inside the message. Its NUL and 0xff bytes would
        // not survive as plain JSON text, hence base64.
        if (withBody && !extended)
            request.body = std::string("\0\xff\1", 3);
        // With the extension, the request carries a window and a mark that a body follows, and the
        // body field remains unset.
        if (extended) {
            request.window = 262144;
            request.stream = withBody;
        }
        const QJsonObject message = parsed(wire::requestMessage(request));
        QCOMPARE(message.value(QLatin1String("t")).toString(), QStringLiteral("req"));
        QCOMPARE(message.value(QLatin1String("rid")).toInteger(), 9007199254740991ll);
        QCOMPARE(message.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(message.value(QLatin1String("path")).toString(),
                 QString::fromLatin1(testWire::path(RouteId::pair) + "?x=%20"));
        const QJsonObject headers = message.value(QLatin1String("headers")).toObject();
        // keys() returns names sorted by character code, so capitals come first: "Accept",
        // "Authorization", "accept".
        QCOMPARE(headers.keys(), (QStringList{"Accept", "Authorization", "accept"}));
        QCOMPARE(message.contains(QLatin1String("win")), extended);
        if (extended)
            QCOMPARE(message.value(QLatin1String("win")).toInteger(), 262144);
        // "stream" and "body" exclude each other: for extended and withBody both true, stream is
        // present and body is not; a plain request with a body is the reverse.
        QCOMPARE(message.contains(QLatin1String("stream")), extended && withBody);
        QCOMPARE(message.contains(QLatin1String("body")), !extended && withBody);
        if (!extended && withBody)
            QCOMPARE(QByteArray::fromBase64(message.value(QLatin1String("body")).toString().toLatin1()),
                     QByteArray("\0\xff\1", 3));
        QCOMPARE(parsed(wire::windowMessage(5, 131072)),
                 (QJsonObject{{"t", "win"}, {"rid", 5}, {"n", 131072}}));
        QCOMPARE(parsed(wire::endMessage(5)), (QJsonObject{{"t", "end"}, {"rid", 5}}));
        QCOMPARE(parsed(wire::abortMessage(5)), (QJsonObject{{"t", "abort"}, {"rid", 5}}));
    }

    void subprotocolOffers_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("offered");
        QTest::newRow("alone") << testWire::tunnelProtocol() << true;
        QTest::newRow("in a list") << ("chat, " + testWire::tunnelProtocol() + " ,x") << true;
        QTest::newRow("absent") << QByteArray() << false;
        // Another version of the subprotocol, deliberately not the table's.
        QTest::newRow("older version") << QByteArray("sendwick-tunnel-1") << false;
        // The name has to match as a whole; a comparison by prefix would accept this one.
        QTest::newRow("prefix only") << (testWire::tunnelProtocol() + "2") << false;
    }
    void subprotocolOffers() {
        QFETCH(QByteArray, header);
        QFETCH(bool, offered);
        QCOMPARE(wire::offersTunnelProtocol(header.toStdString()), offered);
    }

    void clientTargets_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("hostId"); // empty: not a client target
        QTest::addColumn<QString>("path");
        // The host id is cut out and the rest, query included, becomes the path for the host: id
        // 1a2b, path of the files route plus "?x=1".
        QTest::newRow("path and query") << (testWire::relayPath("1a2b", RouteId::files) + "?x=1") << "1a2b"
                                        << testWire::pathText(RouteId::files) + "?x=1";
        // An empty rest becomes "/", so the host gets a path that starts with a slash; "?x"
        // likewise becomes "/?x".
        QTest::newRow("nothing after the id") << testWire::relayBase("1a2b") << "1a2b"
                                              << "/";
        QTest::newRow("query right after the id") << (testWire::relayBase("1a2b") + "?x") << "1a2b"
                                                  << "/?x";
        QTest::newRow("empty id") << testWire::relayPath("", RouteId::files) << ""
                                  << "";
        // Such an id would change meaning if it were ever used as a path segment, so it is refused
        // like an empty one.
        QTest::newRow("dot dot id") << testWire::relayPath("..", RouteId::files) << ""
                                    << "";
        QTest::newRow("id too long") << testWire::relayBase(QByteArray(65, 'a')) << ""
                                     << "";
        QTest::newRow("other route") << testWire::bytes(protocol::relay::healthPath) << ""
                                     << "";
    }
    void clientTargets() {
        QFETCH(QByteArray, target);
        QFETCH(QString, hostId);
        QFETCH(QString, path);
        const auto parsedTarget = wire::parseClientTarget(target.toStdString());
        QCOMPARE(parsedTarget.has_value(), !hostId.isEmpty());
        if (!parsedTarget)
            return;
        QCOMPARE(QString::fromStdString(parsedTarget->hostId), hostId);
        QCOMPARE(QString::fromStdString(parsedTarget->path), path);
    }

    void queryValues_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << QByteArray("id=abc") << true << "abc";
        // %2D decodes to "-" and "+" to a space, and the key is found behind another pair.
        QTest::newRow("encoded") << QByteArray("x=1&id=a%2Db+c") << true << "a-b c";
        QTest::newRow("first wins") << QByteArray("id=1&id=2") << true << "1";
        // A value that cannot be decoded counts as absent, not as its raw text.
        QTest::newRow("truncated escape") << QByteArray("id=a%2") << false << "";
        QTest::newRow("bad escape") << QByteArray("id=%zz") << false << "";
        QTest::newRow("absent") << QByteArray("ids=1") << false << "";
    }
    void queryValues() {
        QFETCH(QByteArray, query);
        QFETCH(bool, found);
        QFETCH(QString, value);
        const auto result = wire::queryValue(query.toStdString(), "id");
        QCOMPARE(result.has_value(), found);
        if (result)
            QCOMPARE(QString::fromStdString(*result), value);
    }

    void lengths_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("zero") << QByteArray("0") << true;
        QTest::newRow("large") << QByteArray("999999999999999999") << true;
        // Nineteen nines exceed the largest signed 64-bit number, 9223372036854775807, while the
        // eighteen nines above stay below it.
        QTest::newRow("too many digits") << QByteArray("9999999999999999999") << false;
        QTest::newRow("sign") << QByteArray("+5") << false;
        QTest::newRow("space") << QByteArray("5 ") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void lengths() {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        const auto length = wire::parseLength(text.toStdString());
        QCOMPARE(length.has_value(), valid);
        // Printing the number again must give the same digits, which shows that nothing was cut
        // off or wrapped around.
        if (length)
            QCOMPARE(QByteArray::number(qulonglong(*length)), text);
    }
};

QTEST_GUILESS_MAIN(RelayWireTest)
#include "test_relay_wire.moc"
