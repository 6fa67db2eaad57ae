/*
 * Keeps each host id's key digest in one SQLite table and decides claims against it. The
 * constructor opens the file, creates the table and proves with check() that it can be read and
 * written, so trouble shows at start. After that each claim goes through claimNow(), which runs
 * its statements on the one shared connection under the mutex. SQLite failures come out as
 * exceptions, whereas a refused or limited claim is an ordinary result.
 */
#include "sqlite_binding_store.h"

#include "codec.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <sqlite3.h>
#include <stdexcept>

namespace relay {

namespace {
// Owns one prepared statement, so that it is finalized on each way out, exceptions included.
// Copying is off because two owners would finalize the same handle twice.
struct Statement {
    sqlite3_stmt *handle = nullptr;
    Statement(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &handle, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("binding store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};
} // namespace

SqliteBindingStore::SqliteBindingStore(const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the message lives in it:
        // copy the text first, then close. The handle is null only when memory for it ran out.
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open binding store " + path + ": " + message);
    }
    // Another process holding the file's lock makes a statement wait up to five seconds before it
    // fails as busy.
    sqlite3_busy_timeout(db, 5000);
    try {
        exec("CREATE TABLE IF NOT EXISTS bindings ("
             " host_id TEXT PRIMARY KEY,"
             " key_digest BLOB NOT NULL,"
             " created_ms INTEGER NOT NULL)");
        check();
    } catch (const std::exception &error) {
        // A constructor that throws never reaches its destructor, so the connection has to be
        // closed here.
        sqlite3_close(db);
        db = nullptr;
        throw std::runtime_error("cannot use binding store " + path + ": " + error.what());
    }
}

// A damaged or read-only file would let the relay run while refusing every host; find out now.
void SqliteBindingStore::check() {
    {
        // The block finalizes this statement, and so ends its read, before the trial write below
        // begins.
        Statement quick(db, "PRAGMA quick_check");
        const int step = sqlite3_step(quick.handle);
        const auto *text = step == SQLITE_ROW ? sqlite3_column_text(quick.handle, 0) : nullptr;
        // The check reports a healthy file as the single row "ok"; otherwise the first row names a
        // problem. Without a row, the connection's error text stands in for the verdict and fails
        // the comparison too.
        const std::string verdict = text ? reinterpret_cast<const char *>(text) : sqlite3_errmsg(db);
        if (verdict != "ok")
            throw std::runtime_error("damaged (" + verdict + ")");
    }
    if (sqlite3_db_readonly(db, "main") == 1)
        throw std::runtime_error("read-only");
    // A write that is rolled back still needs the file and its journal to be writable.
    exec("BEGIN IMMEDIATE");
    char *error = nullptr;
    const int result =
        sqlite3_exec(db, "INSERT OR REPLACE INTO bindings VALUES ('', x'', 0)", nullptr, nullptr, &error);
    // Copied before sqlite3_free() releases it. The result is judged only after the rollback, so a
    // failed insert doesn't leave the transaction open.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        throw std::runtime_error("not writable (" + message + ")");
}

SqliteBindingStore::~SqliteBindingStore() {
    sqlite3_close(db);
}

void SqliteBindingStore::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("binding store: " + message);
    }
}

// Binds a new id or compares the digest with the stored one. For a new id, the first claim inserts
// a row and returns bound; a second claim inserts nothing, reads the row and returns matched for
// the same digest, refused for another. With allowNew false nothing is written, and an unknown id
// returns limited.
BindingStore::Claim SqliteBindingStore::claimNow(const std::string &hostId, const std::string &digest,
                                                 bool allowNew) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Covers the insert and sqlite3_changes() together: the count belongs to the connection, so
    // another thread's statement in between would falsify it. The statements are declared later
    // and thus finalized before the lock is released.
    std::lock_guard lock(mutex);

    if (!allowNew) {
        Statement select(db, "SELECT key_digest FROM bindings WHERE host_id = ?");
        sqlite3_bind_text(select.handle, 1, hostId.data(), static_cast<int>(hostId.size()), SQLITE_TRANSIENT);
        const int step = sqlite3_step(select.handle);
        if (step == SQLITE_DONE)
            return Claim::limited;
        if (step != SQLITE_ROW)
            throw std::runtime_error(std::string("binding store: ") + sqlite3_errmsg(db));
        // The blob belongs to the statement and is valid only until it is stepped or finalized, so
        // the comparison happens while the statement is alive. SQLite returns null for a blob of
        // zero length, hence the fallback.
        const auto *stored = static_cast<const char *>(sqlite3_column_blob(select.handle, 0));
        const std::string_view storedDigest(stored ? stored : "",
                                            static_cast<std::size_t>(sqlite3_column_bytes(select.handle, 0)));
        return equalInConstantTime(storedDigest, digest) ? Claim::matched : Claim::refused;
    }
    // The primary key makes this one atomic step, even between processes sharing the file: an
    // existing row is left untouched and no error is raised.
    Statement insert(db, "INSERT OR IGNORE INTO bindings (host_id, key_digest, created_ms) VALUES (?, ?, ?)");
    sqlite3_bind_text(insert.handle, 1, hostId.data(), static_cast<int>(hostId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert.handle, 2, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 3, now);
    if (sqlite3_step(insert.handle) != SQLITE_DONE)
        throw std::runtime_error(std::string("binding store: ") + sqlite3_errmsg(db));
    // One changed row means this call created the binding; zero means the id already had one,
    // which the select below reads.
    if (sqlite3_changes(db) == 1)
        return Claim::bound;

    Statement select(db, "SELECT key_digest FROM bindings WHERE host_id = ?");
    sqlite3_bind_text(select.handle, 1, hostId.data(), static_cast<int>(hostId.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(select.handle) != SQLITE_ROW)
        throw std::runtime_error(std::string("binding store: ") + sqlite3_errmsg(db));
    const auto *stored = static_cast<const char *>(sqlite3_column_blob(select.handle, 0));
    const int size = sqlite3_column_bytes(select.handle, 0);
    const std::string_view storedDigest(stored ? stored : "", static_cast<std::size_t>(size));
    return equalInConstantTime(storedDigest, digest) ? Claim::matched : Claim::refused;
}

// SQLite answers from a local file within its busy time-out; the caller's thread waits for it, as one of
// the pool's threads.
boost::asio::awaitable<BindingStore::Claim>
SqliteBindingStore::claimDigest(std::string hostId, std::string keyDigest, bool allowNew) {
    co_return claimNow(hostId, keyDigest, allowNew);
}

} // namespace relay
