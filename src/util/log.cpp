#include "util/log.h"

#include <cstdlib>
#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <string>

namespace util::log {
namespace {

    constexpr const char* PATTERN = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v";

    std::mutex g_mutex;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> g_sink;

    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink_locked()
    {
        if (!g_sink) {
            g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
            const char* no_color = std::getenv("NO_COLOR");
            if (no_color && *no_color)
                g_sink->set_color_mode(spdlog::color_mode::never);
        }
        return g_sink;
    }

} // namespace

void init(std::string_view default_level)
{
    std::lock_guard lock(g_mutex);
    auto sink = sink_locked();
    auto root = std::make_shared<spdlog::logger>("sorvane_talv", sink);
    root->set_pattern(PATTERN, spdlog::pattern_time_type::utc);
    spdlog::drop("sorvane_talv");
    spdlog::set_default_logger(root);
    spdlog::set_level(spdlog::level::from_str(std::string(default_level)));
    spdlog::cfg::load_env_levels();
    spdlog::set_pattern(PATTERN, spdlog::pattern_time_type::utc);
}

std::shared_ptr<spdlog::logger> get(std::string_view target)
{
    std::string name(target);
    std::lock_guard lock(g_mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sink_locked());
    // initialize_logger applies the global level, the SPDLOG_LEVEL entries and the pattern.
    spdlog::initialize_logger(logger);
    logger->set_pattern(PATTERN, spdlog::pattern_time_type::utc);
    return logger;
}

} // namespace util::log
