#pragma once

// The updater. This program is installed and updated by the system's package manager, outside any
// application bundle, so the updater is the inert one: starting it logs why it is disabled, and there
// is no application menu to hold "Check for Updates…". Main thread only.

#include "util/result.h"

#include <functional>
#include <memory>

namespace platform::sparkle {

// A running updater: the wrapper's second operation.
class Updater {
public:
    virtual ~Updater() = default;
    virtual util::Result<void> check_for_updates() = 0;
};

// The wrapper's first operation: create and start an updater. Outside a bundle it logs the warning
// and succeeds with an inert updater, whose check does nothing.
util::Result<std::unique_ptr<Updater>> create_and_start();

// The main thread's running updater (empty on every other thread, and before `start`).
std::unique_ptr<Updater>& updater();

using CreateFn = std::function<util::Result<std::unique_ptr<Updater>>()>;
using InstallFn = std::function<bool(void (*)(void))>;

// At launch, main thread only (elsewhere it does nothing): starts the updater, keeps it, and adds the
// menu item; failures are logged.
void start();
// The same with another wrapper and menu installer (tests).
void start_with(const CreateFn& create, const InstallFn& install);

// The menu item's callback: asks the stored updater to check now; without one, nothing.
void check_for_updates_from_menu();

} // namespace platform::sparkle

// Adds "Check for Updates…" to the application menu; false: this window has no application menu.
extern "C" bool sv_install_check_for_updates_menu_item(void (*callback)(void));
