#include "ui/track_menu.h"

namespace ui::track_menu {

float width(tk::Context&, const app::App&) { return 0; }

bool body(tk::Context&, tk::Region&, const app::App&, const RowMenuInputs&, TrackTableRequests&) { return false; }

void confirmation_step(tk::Context&, app::App&, std::optional<TrackConfirmationAction>) { }

} // namespace ui::track_menu
