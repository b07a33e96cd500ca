#pragma once

#include "app/app.h"
#include "tk/context.h"

// The signed-in stand-in page: the offline library in the track table, in a scroll area filling the
// central panel. UI thread, inside the frame.
namespace ui::offline_table {

void show(app::App& app, tk::Context& ctx);

} // namespace ui::offline_table
