#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

// A thin layer over the SQLite C interface for the storage thread: one connection, prepared
// statements with typed binding and reading, and the write-transaction rule. Single-threaded: a
// connection and its statements belong to the thread that opened it.
namespace storage {

// "SQLite: {}" with the library's own message.
util::Error db_error(std::string_view message);
// The connection's current error message, read right after the failing call.
util::Error db_error(sqlite3* db);

// Unsigned values are stored as signed 64-bit integers, clamped at the signed maximum.
int64_t clamp_to_i64(uint64_t value);

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // An owned statement is finalized; a borrowed (cached) one is reset and its bindings cleared.
    ~Statement();

    // Binding: positions start at 1. Absent optionals bind NULL. Failures are kept and reported
    // by the next step(), so a chain of binds needs no checks of its own.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, int64_t value);
    Statement& bind_u64(int index, uint64_t value) { return bind(index, clamp_to_i64(value)); }
    Statement& bind_u64(int index, std::optional<uint64_t> value);
    Statement& bind_null(int index);

    // true: a row is ready; false: done.
    util::Result<bool> step();
    // Steps to the end, for statements that return no rows.
    util::Result<void> run();
    // Steps to the end, calling `on_row(*this)` for each row.
    template <typename F>
    util::Result<void> each_row(F&& on_row)
    {
        while (true) {
            auto row = step();
            if (!row)
                return tl::unexpected(row.error());
            if (!*row)
                return {};
            on_row(static_cast<const Statement&>(*this));
        }
    }

    bool is_null(int column) const;
    int64_t int64(int column) const;
    std::optional<int64_t> optional_int64(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    // The column's text without a copy, valid until the next step or reset; NULL gives none.
    std::optional<std::string_view> text_view(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned)
        : m_db(db)
        , m_stmt(stmt)
        , m_owned(owned)
    {
    }
    void release();
    void note_bind(int rc);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_owned = true;
    std::optional<util::Error> m_bind_error;
};

class Connection {
public:
    // Opens (and creates) the file for reading and writing; URI names are accepted; the connection
    // is used from one thread only and so takes no internal mutex.
    static util::Result<Connection> open(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Finalizes the cached statements, then closes.
    ~Connection();

    sqlite3* handle() const { return m_db; }

    // Runs a batch of statements without parameters (program constants only).
    util::Result<void> exec(const char* sql);
    util::Result<Statement> prepare(std::string_view sql);
    // A statement prepared once per connection and reused; `sql` must be a program constant.
    // The returned handle resets it when it goes out of scope.
    util::Result<Statement> cached(const char* sql);

    // Runs `work` inside "BEGIN IMMEDIATE" … "COMMIT"; on any failure the transaction is rolled
    // back (while the connection is still inside one) and the first error is returned.
    template <typename F>
    auto write_transaction(F&& work) -> decltype(work())
    {
        if (auto begun = exec("BEGIN IMMEDIATE"); !begun)
            return tl::unexpected(begun.error());
        auto result = [&] {
            try {
                return work();
            } catch (...) {
                roll_back();
                throw;
            }
        }();
        if (result) {
            if (auto committed = exec("COMMIT"); !committed) {
                roll_back();
                return tl::unexpected(committed.error());
            }
            return result;
        }
        roll_back();
        return result;
    }

    // Integer result of a one-row query without parameters (pragmas).
    util::Result<int64_t> query_int(const char* sql);

private:
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    void roll_back();
    void close();

    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_cache;
};

} // namespace storage
