/*
 * Passes two values through the context's memory under separate ids. The pending sort key is
 * removed when taken, so one click sorts once, while the active preference stays readable until
 * the next publication replaces it.
 */
#include "app/table_sort_memory.h"

#include "tk/context.h"

namespace app::table_sort_memory {

using local::table_sort::SortKey;
using local::table_sort::SortPreference;

void queue_header_sort(tk::Context& context, SortKey key)
{
    context.memory().insert(tk::id("sorvane-pending-table-sort"), key);
    // The core takes it at the start of the next frame: make sure there is one.
    context.request_repaint();
}

std::optional<SortKey> take_header_sort(tk::Context& context)
{
    const ImGuiID key = tk::id("sorvane-pending-table-sort");
    tk::Memory& memory = context.memory();
    const SortKey* pending = memory.get<SortKey>(key);
    if (!pending)
        return std::nullopt;
    // Copied before the removal, because `pending` points into the memory entry.
    const SortKey taken = *pending;
    memory.remove(key);
    return taken;
}

void publish_header_preference(tk::Context& context, SortPreference preference)
{
    context.memory().insert(tk::id("sorvane-active-table-sort"), preference);
}

std::optional<SortPreference> header_preference(tk::Context& context)
{
    // The id is computed on the first call and reused by later ones.
    static const ImGuiID key = tk::id("sorvane-active-table-sort");
    if (const SortPreference* preference = context.memory().get<SortPreference>(key))
        return *preference;
    return std::nullopt;
}

} // namespace app::table_sort_memory
