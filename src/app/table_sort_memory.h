#pragma once

#include "local/table_sort.h"

#include <optional>

namespace tk {
class Context;
}

// The table headers and the application core meet in the toolkit's temporary memory: a header click
// queues a sort key, the core takes it once per frame, and publishes the shown table's preference
// for the headers to draw. Main thread only.
namespace app::table_sort_memory {

// Stores the key under "sorvane-pending-table-sort", replacing one not yet taken.
void queue_header_sort(tk::Context& context, local::table_sort::SortKey key);
// Removes and returns the pending key.
std::optional<local::table_sort::SortKey> take_header_sort(tk::Context& context);
// Stores the preference under "sorvane-active-table-sort".
void publish_header_preference(tk::Context& context, local::table_sort::SortPreference preference);
// The published preference, or none before the first publication.
std::optional<local::table_sort::SortPreference> header_preference(tk::Context& context);

} // namespace app::table_sort_memory
