#pragma once

#include "binding_store.h"

#include <mutex>
#include <string>

struct sqlite3;

namespace relay {

// The SQLite file of one relay on one machine.
class SqliteBindingStore : public BindingStore {
public:
    // path ":memory:" keeps bindings for the life of the process only. Throws when the file can't be
    // opened, fails SQLite's quick check or can't be written.
    explicit SqliteBindingStore(const std::string &path);
    ~SqliteBindingStore() override;

    // The claim itself, without a coroutine around it.
    Claim claimNow(const std::string &hostId, const std::string &keyDigest, bool allowNew);

protected:
    boost::asio::awaitable<Claim> claimDigest(std::string hostId, std::string keyDigest,
                                              bool allowNew) override;

private:
    void exec(const char *sql);
    void check();

    std::mutex mutex;
    sqlite3 *db = nullptr;
};

} // namespace relay
