#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct sqlite3;

namespace relay {

// Which host key owns which host id. The first key that claims an id keeps it; only the SHA-256 digest
// of a key is stored, and digests are compared in constant time.
class BindingStore {
public:
    enum class Claim { bound, matched, refused };

    // path ":memory:" keeps bindings for the life of the process only.
    explicit BindingStore(const std::string &path);
    ~BindingStore();
    BindingStore(const BindingStore &) = delete;
    BindingStore &operator=(const BindingStore &) = delete;

    Claim claim(std::string_view hostId, std::string_view hostKey);

private:
    void exec(const char *sql);

    std::mutex mutex;
    sqlite3 *db = nullptr;
};

} // namespace relay
