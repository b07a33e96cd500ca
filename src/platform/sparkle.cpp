/*
 * Keeps an updater in a per-thread slot and lets a menu callback reach it. `start` hands the
 * factory and the installer to `start_with`, which fills the slot and then offers the callback.
 * That callback takes no argument, so the slot is its one way to the updater and must be filled on
 * the thread that calls it.
 */
#include "platform/sparkle.h"

#include "platform/bridge.h"
#include "util/log.h"

namespace platform::sparkle {
namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::sparkle"); }

    class InertUpdater final : public Updater {
    public:
        util::Result<void> check_for_updates() override { return {}; }
    };

} // namespace

util::Result<std::unique_ptr<Updater>> create_and_start()
{
    // There is never an application bundle here, so the bundle test always fails.
    logger()->warn("Sparkle updater disabled: not running inside a valid macOS bundle. Bundle the application "
                   "before enabling updates.");
    return std::unique_ptr<Updater>(std::make_unique<InertUpdater>());
}

std::unique_ptr<Updater>& updater()
{
    thread_local std::unique_ptr<Updater> slot;
    return slot;
}

void start_with(const CreateFn& create, const InstallFn& install)
{
    // The slot is thread-local: an updater stored from another thread would be invisible to the
    // main thread's callback.
    if (!bridge::is_main_thread())
        return;
    auto started = create();
    if (!started) {
        logger()->error("Could not start Sparkle updater: {}", started.error().message);
        return;
    }
    // Stored before the install, so the callback finds an updater however early it runs; a refused
    // install only logs and leaves the updater in place.
    updater() = std::move(*started);
    if (!install(check_for_updates_from_menu))
        logger()->warn("Could not add Check for Updates… to the app menu");
}

void start() { start_with(create_and_start, sv_install_check_for_updates_menu_item); }

void check_for_updates_from_menu()
{
    auto& current = updater();
    if (!current)
        return;
    if (auto checked = current->check_for_updates(); !checked)
        logger()->error("Could not check for updates: {}", checked.error().message);
}

} // namespace platform::sparkle

extern "C" bool sv_install_check_for_updates_menu_item(void (*)(void)) { return false; }
