#pragma once

#include "util/result.h"

#include <filesystem>

namespace util::app_paths {

// Fixes the data folder for the rest of the process (the command line's data-folder option).
// Only the first call takes effect; later calls are ignored.
void set_data_root_override(std::filesystem::path path);

// The data folder, in this order of precedence:
//  1. the override set by set_data_root_override;
//  2. SORVANE_TALV_DATA_DIR when set ("SORVANE_TALV_DATA_DIR cannot be empty" when set but empty);
//  3. XDG_DATA_HOME joined with "SorvaneTalv" when XDG_DATA_HOME is an absolute path (the base
//     directory rules ignore an empty or relative one);
//  4. HOME joined with ".local/share/SorvaneTalv" ("HOME is unavailable" when HOME is missing, and
//     also when it is empty: a relative folder would scatter files into the working directory).
// Creates and checks nothing on disk; callable from any thread.
[[nodiscard]] util::Result<std::filesystem::path> data_root();

// The data folder, created when missing: the folder and every missing parent get mode 0700 (the
// folder holds the library database and cached audio of the signed-in account). An existing
// folder of the user's own is made 0700 again; one of another owner, and existing parents, keep
// their modes. "Could not create the data folder {path}: {reason}" on failure.
[[nodiscard]] util::Result<std::filesystem::path> ensure_data_root();

} // namespace util::app_paths
