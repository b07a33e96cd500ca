#include "util/log.h"

#include <cstdlib>
#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <string>
#include <unordered_map>

namespace util::log {
namespace {

    constexpr const char* PATTERN = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v";

    // Never freed, with every logger handed out: threads that end on their own may still log
    // while the process exits, after spdlog's registry is gone.
    struct Loggers {
        std::mutex lock;
        std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
        std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> by_name;
    };
    Loggers& loggers()
    {
        static auto* all = new Loggers();
        return *all;
    }

    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink_locked(Loggers& all)
    {
        if (!all.sink) {
            all.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
            const char* no_color = std::getenv("NO_COLOR");
            if (no_color && *no_color)
                all.sink->set_color_mode(spdlog::color_mode::never);
        }
        return all.sink;
    }

} // namespace

void init(std::string_view default_level)
{
    Loggers& all = loggers();
    std::lock_guard lock(all.lock);
    auto sink = sink_locked(all);
    auto root = std::make_shared<spdlog::logger>("sorvane_talv", sink);
    root->set_pattern(PATTERN, spdlog::pattern_time_type::utc);
    spdlog::drop("sorvane_talv");
    spdlog::set_default_logger(root);
    spdlog::set_level(spdlog::level::from_str(std::string(default_level)));
    spdlog::cfg::load_env_levels();
    spdlog::set_pattern(PATTERN, spdlog::pattern_time_type::utc);
    all.by_name["sorvane_talv"] = std::move(root);
}

std::shared_ptr<spdlog::logger> get(std::string_view target)
{
    std::string name(target);
    Loggers& all = loggers();
    std::lock_guard lock(all.lock);
    if (const auto known = all.by_name.find(name); known != all.by_name.end())
        return known->second;
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name, sink_locked(all));
        // initialize_logger applies the global level, the SPDLOG_LEVEL entries and the pattern.
        spdlog::initialize_logger(logger);
        logger->set_pattern(PATTERN, spdlog::pattern_time_type::utc);
    }
    all.by_name.emplace(name, logger);
    return logger;
}

} // namespace util::log
