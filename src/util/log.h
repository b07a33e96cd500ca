#pragma once

#include <memory>
#include <spdlog/spdlog.h>
#include <string_view>

namespace util::log {

// Sets up logging for the process: every logger writes to standard error with a UTC timestamp in
// milliseconds, its level and its target name. `default_level` ("warn" or "info") applies unless
// SPDLOG_LEVEL says otherwise; a non-empty NO_COLOR turns colour off. Call once, early in main.
void init(std::string_view default_level);

// The logger of one target ("sorvane_talv", "sorvane_talv::storage", …), created on first use with
// the process's sink, pattern and levels. Safe from any thread, also while the process exits: a
// logger, once made, is never freed.
std::shared_ptr<spdlog::logger> get(std::string_view target);

} // namespace util::log
