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
    enum class Claim { bound, matched, refused, limited };

    // path ":memory:" keeps bindings for the life of the process only. Throws when the file can't be
    // opened, fails SQLite's quick check or can't be written.
    explicit BindingStore(const std::string &path);
    ~BindingStore();
    BindingStore(const BindingStore &) = delete;
    BindingStore &operator=(const BindingStore &) = delete;

    // `allowNew` false: an id nobody holds yet is not bound (Claim::limited).
    Claim claim(std::string_view hostId, std::string_view hostKey, bool allowNew = true);

private:
    void exec(const char *sql);
    void check();

    std::mutex mutex;
    sqlite3 *db = nullptr;
};

} // namespace relay
