#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace relay {

void log(std::string_view line) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string text = std::string(stamp) + " sendwick-relay: ";
    text.append(line);
    text += '\n';
    // One write per line keeps lines from different threads whole.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

} // namespace relay
