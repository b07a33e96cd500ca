/*
 * Gives the storage tests their data, their view into the database file and their means of waiting
 * for the worker thread. Track and page builders make input for the storage functions,
 * OpenDatabase and StoredViews run those functions on a migrated temporary file, and RawDb reads
 * the outcome over a second connection. LogCapture and the thread helpers serve tests in which
 * work happens on another thread, so they poll up to a deadline. Helpers that return a value
 * record a test failure or throw, as ASSERT macros need a void function.
 */
#pragma once

// Shared helpers of the storage tests: raw access to a database file beside the storage thread,
// typed track builders, log capture on the storage logger and waiting for the worker thread.

#include "storage/pages.h"
#include "storage/schema.h"
#include "storage/scope.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <algorithm>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <string>
#include <thread>
#include <vector>

namespace storage_test {

using jellyfin::model::Playlist;
using jellyfin::model::RemoteTrack;
using jellyfin::model::RemoteUserData;
using jellyfin::model::TrackPage;

inline const storage::AccountScope SCOPE { "https://music.example", "user-1" };
// Has the same user id as SCOPE on another server, so a query that filters by user alone would mix
// the two.
inline const storage::AccountScope OTHER_SCOPE { "https://other.example", "user-1" };

inline RemoteTrack track(std::string id, std::optional<std::string> entry = std::nullopt, std::string name = {})
{
    RemoteTrack t;
    // Copied, not moved, because id is used again for the default name: track("t1") is called
    // "Song t1".
    t.id = id;
    t.playlist_item_id = std::move(entry);
    t.name = name.empty() ? "Song " + id : std::move(name);
    return t;
}

// Tracks "<prefix>0" … with entry ids "E<prefix>0" …, for positions [first, first + count).
inline std::vector<RemoteTrack> tracks(const std::string& prefix, size_t first, size_t count, bool with_entries = true)
{
    std::vector<RemoteTrack> out;
    // The number in each id is the position itself: tracks("t", 2, 2) gives t2 with entry Et2 and
    // t3 with entry Et3, so neighbouring ranges do not repeat ids.
    for (size_t i = first; i < first + count; ++i) {
        auto id = prefix + std::to_string(i);
        out.push_back(track(id, with_entries ? std::optional<std::string>("E" + id) : std::nullopt));
    }
    return out;
}

// The total is passed separately from the items so that a test can describe one page of a longer
// list.
inline TrackPage page(std::vector<RemoteTrack> items, uint64_t total)
{
    TrackPage p;
    p.items = std::move(items);
    p.total_record_count = total;
    return p;
}

inline std::vector<std::string> ids_of(const TrackPage& p)
{
    std::vector<std::string> out;
    for (const auto& t : p.items)
        out.push_back(t.id);
    return out;
}

// A second connection to the file, as another process would hold it.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file)
        : m_db(expect_open(file))
    {
    }

    // A failed ASSERT leaves this function but not the calling test, which carries on with the
    // failure recorded.
    void exec(const std::string& sql)
    {
        auto done = m_db.exec(sql.c_str());
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
    // Gives -1 after a failed query, in addition to recording the failure, so the caller's own
    // comparison can still run.
    int64_t integer(const std::string& sql)
    {
        auto value = m_db.query_int(sql.c_str());
        EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().message);
        return value.value_or(-1);
    }
    std::optional<std::string> text(const std::string& sql)
    {
        auto stmt = m_db.prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt)
            return std::nullopt;
        auto row = stmt->step();
        // A failed step and an empty result both give nullopt, so comparing with an expected text
        // fails in either case.
        if (!row || !*row)
            return std::nullopt;
        return stmt->optional_text(0);
    }
    // Collects just the first column of each row, which is why callers join several values with ||
    // in the SQL. An SQL NULL appears as the text "NULL".
    std::vector<std::string> column(const std::string& sql)
    {
        std::vector<std::string> out;
        auto stmt = m_db.prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt)
            return out;
        while (true) {
            auto row = stmt->step();
            EXPECT_TRUE(row) << sql;
            if (!row || !*row)
                break;
            out.push_back(stmt->optional_text(0).value_or("NULL"));
        }
        return out;
    }
    storage::Connection& connection() { return m_db; }

private:
    // Throws because it runs in the constructor's initialiser list, where no RawDb could exist
    // without a connection.
    static storage::Connection expect_open(const std::filesystem::path& file)
    {
        auto db = storage::Connection::open(file);
        if (!db)
            throw std::runtime_error(db.error().message);
        return std::move(*db);
    }
    storage::Connection m_db;
};

// Everything logged on "sorvane_talv::storage", as "<level> <message>". Attach before the storage
// thread starts.
class LogCapture {
public:
    LogCapture()
        : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128))
        , m_logger(util::log::get("sorvane_talv::storage"))
    {
        // Level and message without a timestamp, so that tests can compare whole lines.
        m_sink->set_pattern("%l %v");
        m_logger->sinks().push_back(m_sink);
    }
    ~LogCapture()
    {
        auto& sinks = m_logger->sinks();
        // Removes just this object's sink. The logger is shared and outlives the capture, so a
        // sink left behind would go on collecting in later tests. The list is changed without a
        // lock, so no other thread may be logging at this point.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    // A copy would share the sink, and the first one destroyed would detach it for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        auto formatted = m_sink->last_formatted();
        for (auto& line : formatted) {
            // The formatter ends each line with a line break, which would get in the way of
            // comparisons.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
        }
        return formatted;
    }

    // Polls until `count` lines are logged or the deadline passes.
    std::vector<std::string> wait_for(size_t count, std::chrono::seconds deadline = std::chrono::seconds(15)) const
    {
        auto until = std::chrono::steady_clock::now() + deadline;
        auto got = lines();
        // On timeout the lines so far are returned, so callers must check the size. The sink keeps
        // the last 128 messages, so a larger count would wait out the whole deadline.
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = lines();
        }
        return got;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
};

// Looks for the worker by its thread name under Linux's /proc. The name has 14 characters and fits
// the kernel's limit of 15. A thread that ends during the scan leaves the name empty and does not
// match.
inline bool storage_thread_running()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "sorvane-sqlite")
            return true;
    }
    return false;
}

// The worker ends once every handle is gone; waits for that (true) or gives up after the deadline.
inline bool wait_for_storage_thread_exit(std::chrono::seconds deadline = std::chrono::seconds(20))
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (storage_thread_running()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A migrated database file opened on the test thread, for the work functions themselves.
struct OpenDatabase {
    test_support::TempDir dir;
    std::filesystem::path file = dir / "sorvane.sqlite3";
    // The order of the members matters: open() needs file, which needs dir. Destruction runs in
    // reverse, so the connection goes before the folder.
    storage::Connection db = open();

    storage::Connection open()
    {
        auto opened = storage::open_database(file);
        if (!opened)
            throw std::runtime_error(opened.error().message);
        return std::move(*opened);
    }
};

// A test on a migrated file with the work functions called directly, and a second connection
// for looking at the rows.
class StoredViews : public ::testing::Test {
protected:
    storage::Connection& db() { return m_open.db; }
    // Like load, works in SCOPE; tests that need OTHER_SCOPE call the storage functions through
    // db().
    void store(std::string_view view, uint64_t start, const TrackPage& p)
    {
        auto done = storage::store_page(db(), SCOPE, view, start, p);
        ASSERT_TRUE(done) << done.error().message;
    }
    TrackPage load(std::string_view view, uint64_t start = 0, uint64_t limit = 1000)
    {
        auto p = storage::load_page(db(), SCOPE, view, start, limit);
        EXPECT_TRUE(p) << p.error().message;
        return p.value_or(TrackPage {});
    }
    int64_t complete(std::string_view view)
    {
        // Looks up by playlist id alone, so it suits tests that keep the view under a single
        // scope.
        return raw().integer("SELECT cache_complete FROM playlists WHERE playlist_id = '" + std::string(view) + "'");
    }
    // Opens the second connection at first use and keeps it for the rest of the test.
    RawDb& raw()
    {
        if (!m_raw)
            m_raw = std::make_unique<RawDb>(m_open.file);
        return *m_raw;
    }

    // Declared before m_raw so that the second connection is destroyed first, while the file and
    // its folder are still there.
    OpenDatabase m_open;
    std::unique_ptr<RawDb> m_raw;
};

} // namespace storage_test
