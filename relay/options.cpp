/*
 * Turns the command line and one environment value into filled Options, or into a text and exit
 * status for main. parseOptions walks the arguments once, left to right: it splits off a value,
 * checks the name against a list, then converts and stores the value in that option's branch. The
 * first bad argument ends the parse, so main never gets half-filled options. Apart from the
 * repeatable proxy option, a later use of an option replaces an earlier one.
 */
#include "options.h"

#include "redis_binding_store.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <iterator>

namespace relay {

namespace {
// Accepts text only if from_chars consumes it to the last character and the result lies in
// min..max, both included. Empty text, a leading blank, a plus sign, or a minus sign for an
// unsigned T is an error; "8080x" fails because end stops at the x. A value too large for T is an
// error too and doesn't wrap round.
template <typename T> std::optional<T> number(const std::string &text, T min, T max) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}
} // namespace

// The defaults in this text are typed by hand, not taken from Options, so a changed default or a
// new option needs its line changed here too. It ends in a newline because main prints it with
// fputs, which adds none.
std::string usage() {
    return "Usage: sendwick-relay [options]\n"
           "\n"
           "Joins the tunnels of Sendwick hosts (WebSocket /ws?id=<host id>) to HTTP clients\n"
           "(/h/<host id>/<path>) on one port.\n"
           "\n"
           "Options:\n"
           "  --address ADDR                     address to listen on (default 127.0.0.1)\n"
           "  --port N                           port to listen on, 0 for any free port (default 8080)\n"
           "  --data FILE                        SQLite file holding the host id bindings\n"
           "                                     (default sendwick-relay.sqlite, \":memory:\" to keep none)\n"
           "  --redis ADDR                       keep the bindings in Redis at HOST:PORT or unix:PATH\n"
           "                                     instead of --data, shared by every relay instance\n"
           "                                     that names the same Redis\n"
           "  --secret TEXT                      secret hosts must present in x-relay-secret; the\n"
           "                                     environment variable SENDWICK_RELAY_SECRET is read when\n"
           "                                     this option is absent (preferred: not shown by ps)\n"
           "  --threads N                        worker threads (default: one per processor)\n"
           "  --max-requests-per-host N          concurrent requests per host, 503 beyond (default 32)\n"
           "  --max-requests-per-client N        of those, how many one client address (IPv6: one /64)\n"
           "                                     may hold, 503 beyond (default 8)\n"
           "  --max-connections-per-address N    open connections per client address, 0 for no limit\n"
           "                                     (default 64; raise it behind a reverse proxy)\n"
           "  --max-body-bytes N                 largest request body forwarded, 413 beyond (default\n"
           "                                     65536, the most the host API takes)\n"
           "  --max-plain-body-bytes N           largest request body for hosts without the tunnel\n"
           "                                     extension, which get it whole (default 1 MiB)\n"
           "  --memory-budget N                  bytes the relay may buffer for all peers together;\n"
           "                                     requests that would pass it get 503 (default 256 MiB)\n"
           "  --answer-window N                  bytes of an answer a host may send ahead of the\n"
           "                                     client (tunnel extension, default 262144)\n"
           "  --host-message-rate N              messages a second a host may send on its tunnel (pings\n"
           "                                     included, data frames of 16 KiB or more not counted);\n"
           "                                     beyond, the tunnel is closed with 1008 (default 10000)\n"
           "  --claims-per-hour N                new host ids one client address may claim per hour,\n"
           "                                     429 beyond, 0 for no limit (default 10)\n"
           "  --head-timeout SECONDS             wait for a host's answer to start, 504 after (default 60)\n"
           "  --body-grace SECONDS               time a request body gets before --min-body-rate counts\n"
           "                                     (default 30)\n"
           "  --min-body-rate N                  bytes a second a request body must average after its\n"
           "                                     grace time, cut off below (default 8192)\n"
           "  --drain-seconds SECONDS            after SIGTERM, time running requests get to finish\n"
           "                                     (default 10)\n"
           "  --trusted-proxy ADDR               a reverse proxy whose X-Forwarded-For (last entry) names\n"
           "                                     the client for per-address limits; repeatable\n"
           "  --help                             show this text\n";
}

// secretFromEnvironment may be null, as getenv returns for an unset variable. Without options the
// result carries a text: exit code 0 for help, which main sends to standard output, and 2 for a
// bad argument, which goes to standard error. Nothing is opened or looked up here; values are
// checked at most for form and range.
ParsedOptions parseOptions(const std::vector<std::string> &args, const char *secretFromEnvironment) {
    Options options;
    bool secretGiven = false;
    const auto fail = [](const std::string &message) {
        return ParsedOptions{std::nullopt, message + "\n" + usage(), 2};
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Acts as soon as it is reached: "--help --port x" prints the help, while "--port x
        // --help" fails on the port first. In "--data -h" the -h has already been taken as the
        // file name.
        if (arg == "--help" || arg == "-h")
            return {std::nullopt, usage(), 0};
        std::string name = arg;
        std::optional<std::string> value;
        // Splits at the first equals sign, so "--data=a=b" gives the name --data and the value
        // a=b. An argument without leading dashes stays whole and is then refused as unknown.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Without a value after an equals sign, takes the following argument and moves i past it,
        // so the loop doesn't read it as an option. That argument is taken whatever it looks like:
        // "--data --port" sets the file name to --port. "--port=" is not a missing value but an
        // empty one, which number refuses.
        const auto next = [&]() -> std::optional<std::string> {
            if (value)
                return value;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        // Checked before next() runs, so a mistyped last option is reported as unknown, not as
        // lacking a value. The list and the branches below must agree: a name missing here is
        // refused despite its branch, and one without a branch would swallow its value without
        // effect.
        static const std::string_view known[] = {"--address",
                                                 "--port",
                                                 "--data",
                                                 "--redis",
                                                 "--secret",
                                                 "--threads",
                                                 "--max-requests-per-host",
                                                 "--max-requests-per-client",
                                                 "--host-message-rate",
                                                 "--max-connections-per-address",
                                                 "--max-body-bytes",
                                                 "--max-plain-body-bytes",
                                                 "--memory-budget",
                                                 "--answer-window",
                                                 "--claims-per-hour",
                                                 "--head-timeout",
                                                 "--body-grace",
                                                 "--min-body-rate",
                                                 "--drain-seconds",
                                                 "--trusted-proxy"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            return fail("unknown option: " + arg);
        const auto v = next();
        if (!v)
            return fail("missing value for " + name);
        if (name == "--address") {
            options.address = *v;
        } else if (name == "--port") {
            // Parsed as the wider unsigned so that 65536 reaches the range check and is refused;
            // after it the cast to unsigned short loses nothing.
            const auto port = number<unsigned>(*v, 0, 65535);
            if (!port)
                return fail("invalid port: " + *v);
            options.port = static_cast<unsigned short>(*port);
        } else if (name == "--data") {
            options.dataFile = *v;
        } else if (name == "--redis") {
            // Parsed only to report a malformed address together with the usage text. The text
            // itself is kept, and RedisBindingStore parses it again and looks up the host name.
            if (!parseRedisAddress(*v))
                return fail("invalid redis address: " + *v);
            options.redis = *v;
        } else if (name == "--secret") {
            options.secret = *v;
            // Kept apart from the secret's content, so the option wins over the environment even
            // when its value is empty.
            secretGiven = true;
        } else if (name == "--threads") {
            // The lower bound is 1 although Options starts at 0: leaving the option out is how to
            // get one thread per processor, which main works out.
            const auto n = number<unsigned>(*v, 1, 1024);
            if (!n)
                return fail("invalid thread count: " + *v);
            options.threads = *n;
        } else if (name == "--max-requests-per-host") {
            const auto n = number<std::size_t>(*v, 0, 1 << 20);
            if (!n)
                return fail("invalid request limit: " + *v);
            options.maxRequestsPerHost = *n;
        } else if (name == "--max-requests-per-client") {
            const auto n = number<std::size_t>(*v, 0, 1 << 20);
            if (!n)
                return fail("invalid request limit: " + *v);
            options.maxRequestsPerClient = *n;
        } else if (name == "--host-message-rate") {
            const auto n = number<std::size_t>(*v, 0, 1 << 24);
            if (!n)
                return fail("invalid message rate: " + *v);
            options.hostMessageRate = *n;
        } else if (name == "--max-connections-per-address") {
            const auto n = number<std::size_t>(*v, 0, 1 << 20);
            if (!n)
                return fail("invalid connection limit: " + *v);
            options.maxConnectionsPerAddress = *n;
        } else if (name == "--max-body-bytes") {
            const auto n = number<std::size_t>(*v, 0, std::size_t(1) << 30);
            if (!n)
                return fail("invalid body limit: " + *v);
            options.maxRequestBody = *n;
        } else if (name == "--head-timeout") {
            // From one second to a day (86400). Zero is refused here, while the grace and drain
            // times accept it.
            const auto n = number<long>(*v, 1, 24 * 3600);
            if (!n)
                return fail("invalid head timeout: " + *v);
            options.headTimeout = std::chrono::seconds(*n);
        } else if (name == "--body-grace") {
            const auto n = number<long>(*v, 0, 3600);
            if (!n)
                return fail("invalid body grace time: " + *v);
            options.bodyGrace = std::chrono::seconds(*n);
        } else if (name == "--min-body-rate") {
            const auto n = number<std::size_t>(*v, 1, std::size_t(1) << 30);
            if (!n)
                return fail("invalid body rate: " + *v);
            options.minBodyRate = *n;
        } else if (name == "--max-plain-body-bytes") {
            const auto n = number<std::size_t>(*v, 0, std::size_t(64) << 20);
            if (!n)
                return fail("invalid body limit: " + *v);
            options.maxPlainRequestBody = *n;
        } else if (name == "--memory-budget") {
            // From 64 KiB to 1 TiB. The cast comes before the shift because a plain int can't be
            // shifted by 40 bits.
            const auto n = number<std::size_t>(*v, std::size_t(1) << 16, std::size_t(1) << 40);
            if (!n)
                return fail("invalid memory budget: " + *v);
            options.memoryBudget = *n;
        } else if (name == "--answer-window") {
            const auto n = number<std::size_t>(*v, 65536, std::size_t(64) << 20);
            if (!n)
                return fail("invalid answer window: " + *v);
            options.answerWindow = *n;
        } else if (name == "--claims-per-hour") {
            const auto n = number<std::size_t>(*v, 0, 1 << 20);
            if (!n)
                return fail("invalid claim limit: " + *v);
            options.claimsPerHour = *n;
        } else if (name == "--drain-seconds") {
            const auto n = number<long>(*v, 0, 3600);
            if (!n)
                return fail("invalid drain time: " + *v);
            options.drainTimeout = std::chrono::seconds(*n);
        } else if (name == "--trusted-proxy") {
            boost::system::error_code ec;
            // Takes address literals only; a host name or a range gives an error. Storing
            // to_string() of the parsed address brings different spellings to one text, for
            // example an IPv6 address with capitals or written-out zero groups.
            const auto address = boost::asio::ip::make_address(*v, ec);
            if (ec)
                return fail("invalid proxy address: " + *v);
            options.trustedProxies.push_back(address.to_string());
        }
    }
    // The null check is needed because assigning a null pointer to a string is undefined. With
    // neither source the secret stays empty, and hosts need none.
    if (!secretGiven && secretFromEnvironment)
        options.secret = secretFromEnvironment;
    return {options, {}, 0};
}

} // namespace relay
