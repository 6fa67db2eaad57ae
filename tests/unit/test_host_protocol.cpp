/*
 * Pins down the host's rules for requests, which are plain functions tested without opening a
 * socket. Most tests are tables: a data function fills the rows, and the function of the same name
 * feeds each row to one protocol call and compares the result. They follow a request from judging
 * its raw head, through matching method and target to a route, to reading the token or pairing
 * body, and also cover lockout times, name encoding and image names. The last test drives a
 * connection counter step by step, where the order of opening and closing matters.
 */
#include "sharing/address_limiter.h"
#include "sharing/host_listener.h"
#include "sharing/host_protocol.h"
#include "wire_paths.h"

#include <QTest>

using namespace HostProtocol;
using protocol::RouteId;

// These types are used as data columns, and QFETCH can only hand back types known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(HostProtocol::RouteKind)
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<QString>)

class HostProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void routes_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<RouteKind>("kind");
        QTest::addColumn<QString>("id");
        // HEAD has no route kind of its own: it matches as the GET route would, and this flag
        // tells the caller to leave out the body.
        QTest::addColumn<bool>("head");

        QTest::newRow("ping") << QByteArray("GET") << testWire::path(RouteId::ping) << RouteKind::ping
                              << QString() << false;
        // The query is cut off before the path is compared, so even a parameter without a value,
        // like y, does no harm.
        QTest::newRow("ping with query") << QByteArray("GET") << (testWire::path(RouteId::ping) + "?x=1&y")
                                         << RouteKind::ping << QString() << false;
        QTest::newRow("head of ping")
            << QByteArray("HEAD") << testWire::path(RouteId::ping) << RouteKind::ping << QString() << true;
        QTest::newRow("files") << QByteArray("GET") << testWire::path(RouteId::files) << RouteKind::files
                               << QString() << false;
        QTest::newRow("pair") << QByteArray("POST") << testWire::path(RouteId::pair) << RouteKind::pair
                              << QString() << false;
        QTest::newRow("download") << QByteArray("GET")
                                  << testWire::path(RouteId::download, "0123456789abcdef")
                                  << RouteKind::download << QString("0123456789abcdef") << false;
        QTest::newRow("head of download") << QByteArray("HEAD") << testWire::path(RouteId::download, "abc")
                                          << RouteKind::download << QString("abc") << true;
        // The id is decoded only after the path has been split: %2F becomes a slash inside the id
        // and does not start another segment. Decoding first would turn this into a path with two
        // segments, which is not found.
        QTest::newRow("download id decoded")
            << QByteArray("GET") << testWire::path(RouteId::download, "a%2Fb%20c") << RouteKind::download
            << QString("a/b c") << false;
        QTest::newRow("thumbnail") << QByteArray("GET")
                                   << (testWire::path(RouteId::thumbnail, "abc") + "?size=64")
                                   << RouteKind::thumbnail << QString("abc") << false;
        QTest::newRow("delete") << QByteArray("POST") << testWire::path(RouteId::deleteFile, "abc")
                                << RouteKind::deleteFile << QString("abc") << false;
        // OPTIONS is decided by the method alone, so a path that matches no route still gets this
        // kind, and so does the star target, which is no path.
        QTest::newRow("options anywhere") << QByteArray("OPTIONS") << QByteArray("/no/such/path")
                                          << RouteKind::options << QString() << false;
        QTest::newRow("options of star")
            << QByteArray("OPTIONS") << QByteArray("*") << RouteKind::options << QString() << false;

        // A known path with the wrong method gives notFound, the same as an unknown path; there is
        // no separate kind for it.
        QTest::newRow("get of pair") << QByteArray("GET") << testWire::path(RouteId::pair)
                                     << RouteKind::notFound << QString() << false;
        // HEAD stands in only for routes that answer GET, and pairing is POST only. The head flag
        // stays false when nothing matched.
        QTest::newRow("head of pair") << QByteArray("HEAD") << testWire::path(RouteId::pair)
                                      << RouteKind::notFound << QString() << false;
        QTest::newRow("post of files") << QByteArray("POST") << testWire::path(RouteId::files)
                                       << RouteKind::notFound << QString() << false;
        QTest::newRow("get of delete") << QByteArray("GET") << testWire::path(RouteId::deleteFile, "abc")
                                       << RouteKind::notFound << QString() << false;
        QTest::newRow("post of download") << QByteArray("POST") << testWire::path(RouteId::download, "abc")
                                          << RouteKind::notFound << QString() << false;
        QTest::newRow("put") << QByteArray("PUT") << testWire::path(RouteId::ping) << RouteKind::notFound
                             << QString() << false;
        QTest::newRow("method case") << QByteArray("get") << testWire::path(RouteId::ping)
                                     << RouteKind::notFound << QString() << false;
        // Near misses of the routes, deliberately not paths of the table.
        QTest::newRow("trailing slash")
            << QByteArray("GET") << QByteArray("/ping/") << RouteKind::notFound << QString() << false;
        // Without an id argument the path ends where the id would begin, and an empty id must not
        // count as a download.
        QTest::newRow("empty id") << QByteArray("GET") << QByteArray(testWire::path(RouteId::download))
                                  << RouteKind::notFound << QString() << false;
        QTest::newRow("two segments")
            << QByteArray("GET") << QByteArray("/download/a/b") << RouteKind::notFound << QString() << false;
        // Dot segments are not resolved. If they were, this target would turn into /files and
        // match a different route than the one it spells.
        QTest::newRow("dot segments") << QByteArray("GET") << QByteArray("/download/../files")
                                      << RouteKind::notFound << QString() << false;
        QTest::newRow("path case") << QByteArray("GET") << QByteArray("/Files") << RouteKind::notFound
                                   << QString() << false;
        QTest::newRow("absolute form") << QByteArray("GET") << QByteArray("http://host/ping")
                                       << RouteKind::notFound << QString() << false;
        QTest::newRow("empty") << QByteArray() << QByteArray() << RouteKind::notFound << QString() << false;
    }

    void routes() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(RouteKind, kind);
        QFETCH(QString, id);
        QFETCH(bool, head);
        const Route route = matchRoute(method, target);
        QCOMPARE(route.kind, kind);
        QCOMPARE(route.id, id);
        QCOMPARE(route.head, head);
    }

    void bearerTokens_data() {
        QTest::addColumn<std::optional<QByteArray>>("header");
        QTest::addColumn<std::optional<QString>>("token");
        // An absent optional means that no token was given, which the last row keeps apart from a
        // token that is empty.
        QTest::newRow("missing") << std::optional<QByteArray>() << std::optional<QString>();
        QTest::newRow("bearer") << std::optional<QByteArray>("Bearer abc") << std::optional<QString>("abc");
        QTest::newRow("lower-case scheme")
            << std::optional<QByteArray>("bearer abc") << std::optional<QString>();
        QTest::newRow("upper-case scheme")
            << std::optional<QByteArray>("BEARER abc") << std::optional<QString>();
        QTest::newRow("no space") << std::optional<QByteArray>("Bearerabc") << std::optional<QString>();
        // Exactly one space belongs to the scheme; the second becomes part of the token, which is
        // never trimmed.
        QTest::newRow("two spaces") << std::optional<QByteArray>("Bearer  abc")
                                    << std::optional<QString>(" abc");
        QTest::newRow("other scheme") << std::optional<QByteArray>("Basic abc") << std::optional<QString>();
        // The result is an empty string and not an absent one, so code that uses the token must
        // not take its presence as proof of content.
        QTest::newRow("scheme only") << std::optional<QByteArray>("Bearer ") << std::optional<QString>("");
    }

    void bearerTokens() {
        QFETCH(std::optional<QByteArray>, header);
        QFETCH(std::optional<QString>, token);
        QCOMPARE(bearerToken(header), token);
    }

    void constantTimeEquality_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QString("123456") << QString("123456") << true;
        // A null QString and an empty one count as equal, as both have length zero.
        QTest::newRow("both empty") << QString() << QString("") << true;
        QTest::newRow("last differs") << QString("123456") << QString("123457") << false;
        QTest::newRow("first differs") << QString("023456") << QString("123456") << false;
        QTest::newRow("prefix") << QString("12345") << QString("123456") << false;
        // The strings differ only in their last character, U+4E2D against U+4E2E. Narrowing to
        // Latin-1 before comparing would lose both characters and make the strings look equal.
        QTest::newRow("high code units") << QString("\u00e9\u4e2d") << QString("\u00e9\u4e2e") << false;
    }

    void constantTimeEquality() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        // Both orders are tried, so a loop bounded by the length of one argument can't accept a
        // prefix from either side. Only the answer is checked, not the time it takes.
        QCOMPARE(constantTimeEquals(a, b), equal);
        QCOMPARE(constantTimeEquals(b, a), equal);
    }

    void pairBodies_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("pin");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("deviceName");
        const QString unknown = QStringLiteral("Unknown device");
        const auto none = std::optional<QString>();

        QTest::newRow("complete") << QByteArray(
                                         R"({"pin":"123456","deviceId":"ab12cd34","deviceName":"Phone"})")
                                  << std::optional<QString>("123456") << QString("ab12cd34")
                                  << QString("Phone");
        // In a raw string the \n stays a JSON escape, which the parser turns into a real newline.
        // The pin must keep it and the leading space, so 123456 with blanks around it is not the
        // same pin.
        QTest::newRow("pin kept untrimmed") << QByteArray(R"({"pin":" 123456\n"})")
                                            << std::optional<QString>(" 123456\n") << QString() << unknown;
        QTest::newRow("no device name") << QByteArray(R"({"pin":"1","deviceId":"x"})")
                                        << std::optional<QString>("1") << QString("x") << unknown;
        QTest::newRow("nulls") << QByteArray(R"({"pin":null,"deviceId":null,"deviceName":null})") << none
                               << QString() << unknown;
        // The fields are read in the order pin, deviceId, deviceName, and the first one of a wrong
        // type ends the reading. Here the pin is a number, so the valid id and name after it are
        // dropped too and keep their defaults.
        QTest::newRow("pin as number stops reading")
            << QByteArray(R"({"pin":123456,"deviceId":"x","deviceName":"Phone"})") << none << QString()
            << unknown;
        // The pin was read before the bad id and is kept, while the name after it falls back to
        // the default although it is valid.
        QTest::newRow("bad device id keeps pin")
            << QByteArray(R"({"pin":"1","deviceId":7,"deviceName":"Phone"})") << std::optional<QString>("1")
            << QString() << unknown;
        QTest::newRow("bad device name keeps the rest")
            << QByteArray(R"({"pin":"1","deviceId":"x","deviceName":[]})") << std::optional<QString>("1")
            << QString("x") << unknown;
        QTest::newRow("array") << QByteArray(R"(["123456"])") << none << QString() << unknown;
        QTest::newRow("string") << QByteArray(R"("123456")") << none << QString() << unknown;
        QTest::newRow("not json") << QByteArray("pin=123456") << none << QString() << unknown;
        // The pin is complete but its object is never closed. The body is parsed as a whole, so
        // nothing is taken from it.
        QTest::newRow("truncated") << QByteArray(R"({"pin":"123456")") << none << QString() << unknown;
        QTest::newRow("empty") << QByteArray() << none << QString() << unknown;
        // The bytes ff and fe never occur in UTF-8, so the body is rejected instead of the pin
        // being read with replacement characters.
        QTest::newRow("invalid utf-8")
            << QByteArray("{\"pin\":\"12\xff\xfe\"}") << none << QString() << unknown;
    }

    void pairBodies() {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<QString>, pin);
        QFETCH(QString, deviceId);
        QFETCH(QString, deviceName);
        const PairRequest request = readPairRequest(body);
        QCOMPARE(request.pin, pin);
        QCOMPARE(request.deviceId, deviceId);
        QCOMPARE(request.deviceName, deviceName);
    }

    void lockoutDurations_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        // Up to 9 failures the lock lasts 30 seconds, then it doubles at each multiple of five: 60
        // from 10, 120 from 15, 240 from 20, 480 from 25. At 30 doubling would give 960, so the
        // cap of 600 applies. The row with 1000 makes sure that the doubling can't overflow on a
        // long run of failures. Only the first pair names its type, and the list takes its element
        // type from it.
        for (auto [failures, seconds] : {std::pair{0, 30},
                                         {4, 30},
                                         {5, 30},
                                         {9, 30},
                                         {10, 60},
                                         {14, 60},
                                         {15, 120},
                                         {20, 240},
                                         {25, 480},
                                         {29, 480},
                                         {30, 600},
                                         {35, 600},
                                         {1000, 600}})
            QTest::addRow("%d failures", failures) << failures << seconds;
    }

    void lockoutDurations() {
        QFETCH(int, failures);
        QFETCH(int, seconds);
        QCOMPARE(lockoutDuration(failures).count(), seconds);
    }

    void retryAfter_data() {
        QTest::addColumn<qint64>("millisecondsLeft");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("full lock") << qint64(30000) << qint64(30);
        // Milliseconds are rounded up, so a client that waits as told does not come back too
        // early: 29999 gives 30 and 1001 gives 2.
        QTest::newRow("just started") << qint64(29999) << qint64(30);
        QTest::newRow("almost over") << qint64(1) << qint64(1);
        QTest::newRow("a second and a bit") << qint64(1001) << qint64(2);
        // The lock can run out between the check and the answer. The result then stays at one
        // second, never zero or negative.
        QTest::newRow("just past its end") << qint64(-1) << qint64(1);
    }

    void retryAfter() {
        QFETCH(qint64, millisecondsLeft);
        QFETCH(qint64, seconds);
        QCOMPARE(retryAfterSeconds(millisecondsLeft), seconds);
    }

    void uriComponents_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("encoded");
        // Text is encoded as UTF-8 first and then byte by byte, so é becomes the two bytes C3 A9.
        // A space becomes %20 and not a plus sign.
        QTest::newRow("accented and space")
            << QStringLiteral("Café menu.pdf") << QByteArray("Caf%C3%A9%20menu.pdf");
        // Besides letters and digits these marks stay as they are, the same set that JavaScript's
        // encodeURIComponent keeps.
        QTest::newRow("kept marks") << QStringLiteral("a-b_c.d!e~f*g'h(i)j")
                                    << QByteArray("a-b_c.d!e~f*g'h(i)j");
        QTest::newRow("reserved") << QStringLiteral("a/b?c#d&e=f+g;h,i:j@k$l\"m")
                                  << QByteArray("a%2Fb%3Fc%23d%26e%3Df%2Bg%3Bh%2Ci%3Aj%40k%24l%22m");
        // The percent sign itself has to be encoded, or decoding would misread it as the start of
        // an escape. Line breaks are encoded too, so the result never holds a raw one.
        QTest::newRow("percent and control") << QStringLiteral("100%\r\n") << QByteArray("100%25%0D%0A");
        // QString stores this character as two surrogate units. They must be joined before
        // encoding to give the four bytes F0 9F 98 80; encoding each unit alone would give invalid
        // UTF-8.
        QTest::newRow("four-byte character")
            << QStringLiteral("\U0001F600.png") << QByteArray("%F0%9F%98%80.png");
        // Built from a QChar, because this string has length one, and code that stops at a nul
        // would return nothing for it.
        QTest::newRow("nul") << QString(QChar(0)) << QByteArray("%00");
    }

    void uriComponents() {
        QFETCH(QString, text);
        QFETCH(QByteArray, encoded);
        QCOMPARE(encodeUriComponent(text), encoded);
    }

    void imageNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        // Case is ignored and only the part after the last dot counts, so archive.tar.png is an
        // image. A name that is nothing but an extension passes too.
        for (const char *name : {"IMG.JPG", "a.jpeg", "b.png", "c.GIF", "d.webp", "e.bmp", "f.HEIC", "g.heif",
                                 "archive.tar.png", ".png"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // A bare jpg has no dot and so no extension, photo. has an empty one, and photo.jpg.txt
        // ends in txt. The tiff and svg names are images, but outside the accepted set.
        for (const char *name :
             {"clip.MP4", "jpg", "photo.jpg.txt", "photo.", "noextension", "x.tiff", "x.svg"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }

    void imageNames() {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QCOMPARE(isImageName(name), image);
    }

    // The listener's front hands a first head to the HTTP library only when the library reads it without
    // answering by itself; the refusals themselves are driven over the network in the hardening test.
    void requestHeads_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status"); // 0: passed on

        QTest::newRow("plain") << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                                             "Host: x\r\n\r\n")
                               << 0;
        QTest::newRow("bare line feeds")
            << ("GET " + testWire::path(RouteId::ping) + " HTTP/1.1\nHost: x\n\n") << 0;
        // Empty lines before the request line are skipped, whichever line ending they use. An
        // HTTP/1.0 head passes without a Host header.
        QTest::newRow("blank lines first")
            << QByteArray("\r\n\n" + testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTP/1.0") +
                          "\r\n")
            << 0;
        // The two lengths are written differently but both mean 2, so they agree and the head
        // passes. The body bytes after the blank line belong to the input and must not disturb the
        // verdict.
        QTest::newRow("body with a length")
            << QByteArray(testWire::requestLine("POST", testWire::path(RouteId::pair)) +
                          "Host: x\r\ncontent-length: 02\r\nContent-Length: 2\r\n\r\n{}")
            << 0;
        QTest::newRow("tab and text above ascii in values")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                          "Host: x\r\nX-A:\t\xc3\xa9 \r\n\r\n")
            << 0;
        QTest::newRow("query and cookies")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping) + "?a=1&b=2") +
                          "Host: x\r\nCookie: a=1; b=2\r\n\r\n")
            << 0;
        QTest::newRow("options of star") << QByteArray("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n") << 0;
        // The slash and 8191 letters make a target of exactly 8192 bytes, which still passes; the
        // next row has one letter more and gets 414.
        QTest::newRow("target at its limit")
            << "GET /" + QByteArray(8 * 1024 - 1, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"
            << 0;
        QTest::newRow("target over its limit")
            << "GET /" + QByteArray(8 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"
            << 414;
        // The 23 bytes taken off are everything but the letters: 16 for the request line with its
        // ending, 3 for the name, colon and space, and 4 for the two endings at the close. The
        // head is thus exactly 16384 bytes long, and the next row, one byte longer, gets 431.
        QTest::newRow("head at its limit")
            << "GET / HTTP/1.1\r\nX: " + QByteArray(16 * 1024 - 23, 'a') + "\r\n\r\n"
            << 0;
        QTest::newRow("head over its limit")
            << "GET / HTTP/1.1\r\nX: " + QByteArray(16 * 1024 - 22, 'a') + "\r\n\r\n"
            << 431;
        QTest::newRow("carriage return alone")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) + "X: a\rb\r\n\r\n")
            << 400;
        QTest::newRow("empty name")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) + ": a\r\n\r\n") << 400;
        // The length's value must be digits right up to the line's end. Other values may end in a
        // space, as the X-A header above does.
        QTest::newRow("length with trailing space")
            << QByteArray(testWire::requestLine("POST", testWire::path(RouteId::pair)) +
                          "Content-Length: 2 \r\n\r\n{}")
            << 400;
        // A well-formed version that isn't supported gets 505, while the lower-case spelling in
        // the next row is no valid version at all and gets 400.
        QTest::newRow("http/1.2")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTP/1.2") + "\r\n")
            << 505;
        QTest::newRow("lower-case version")
            << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping), "http/1.1") + "\r\n")
            << 400;
    }

    void requestHeads() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        const HeadVerdict verdict = judgeRequestHead(head);
        QCOMPARE(verdict.kind, status == 0 ? HeadVerdict::pass : HeadVerdict::refuse);
        QCOMPARE(verdict.status, status);
        // Heads arrive in pieces: no beginning of one that passes is refused or passed on early.
        if (status != 0 || head.size() > 1024)
            return;
        bool passed = false;
        for (qsizetype length = 0; length <= head.size(); ++length) {
            // A beginning may be undecided, which is neither pass nor refuse. Once one passes,
            // each longer one must pass as well, so body bytes that follow the head can't change
            // the verdict.
            const HeadVerdict::Kind kind = judgeRequestHead(head.first(length)).kind;
            QVERIFY2(kind != HeadVerdict::refuse, head.first(length).constData());
            QVERIFY(!passed || kind == HeadVerdict::pass);
            passed = kind == HeadVerdict::pass;
        }
    }

    void addressLimit() {
        // Two connections are allowed for an ordinary address and three for loopback, as the steps
        // below show.
        AddressLimiter limiter(2, 3);
        const quint32 lan = 0xC0A80105;      // 192.168.1.5
        const quint32 other = 0xC0A80106;    // 192.168.1.6
        const quint32 loopback = 0x7F000001; // 127.0.0.1
        QVERIFY(limiter.admits(lan));
        // Asking admits takes no place by itself; only opened and closed move the count, so a
        // caller has to report both for each connection.
        limiter.opened(lan);
        limiter.opened(lan);
        QVERIFY(!limiter.admits(lan));
        QVERIFY(limiter.admits(other));
        limiter.closed(lan);
        QVERIFY(limiter.admits(lan));

        // Any local program can connect from any address of 127/8: the whole network is one address.
        QVERIFY(limiter.admits(loopback));
        limiter.opened(loopback);
        limiter.opened(0x7F7F0102);
        QVERIFY(limiter.admits(loopback)); // loopback's own share
        limiter.opened(0x7F000003);
        QVERIFY(!limiter.admits(loopback));
        QVERIFY(!limiter.admits(0x7F000002));
        limiter.closed(0x7F7F0102);
        QVERIFY(limiter.admits(0x7F000002));
        QVERIFY(limiter.admits(lan));
        limiter.closed(0x0A000001); // never opened: ignored
        // The stray close must not push the count below zero, where an unsigned count would wrap
        // round and lock the address out.
        QVERIFY(limiter.admits(0x0A000001));
    }
};

QTEST_GUILESS_MAIN(HostProtocolTest)
#include "test_host_protocol.moc"
