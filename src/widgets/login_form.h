#pragma once

#include "tk/context.h"

#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>

// The login form shown while no account is signed in: the application icon, a welcome line, the
// server, user-name and password fields, "Remember me", the Sign In button, the warning for
// unencrypted addresses and the message of the last attempt. Main thread, inside a frame.
namespace widgets::login {

// The state the form edits, owned by the caller (the application state's sign-in fields).
struct Form {
    std::string& server_url;
    std::string& username;
    std::string& password;
    bool& remember;
    bool& focus_done; // the server field got its initial keyboard focus
    bool& autofill_pending; // set when the password field started an autofill request
    bool pending; // a sign-in runs: the button reads "Signing In…" and is disabled
    const std::optional<std::string>& message; // the last attempt's status line
};

// What the user did in this frame.
struct Actions {
    bool submit = false; // Sign In clicked, or Enter or Space on the focused button
    bool autofill_started = false;
};

inline constexpr std::string_view WRONG_CREDENTIALS = "Wrong username or password";
inline constexpr std::string_view HTTP_WARNING = "HTTP is unencrypted; use only on a trusted network.";

// The form's area id; the fields' edits are this id extended with their names.
ImGuiID area_id();
// The id of a field's text edit ("login-server-url", "login-username", "login-password").
ImGuiID field_id(std::string_view name);

// Whether the address gets the unencrypted-HTTP warning: after its leading white space it starts with
// exactly "http://" (lower case).
bool shows_http_warning(std::string_view server_url);

// The column geometry of an available area of `width` × `height` points at (x, y).
struct Layout {
    float cx = 0; // horizontal middle
    float top = 0; // the icon's top
    float column = 0; // F: the fields' width
    float left = 0; // L
    float right = 0; // R
};
Layout layout(ImVec2 origin, ImVec2 size);

// Whether the Remember me row or the Sign In button had the keyboard focus at the end of the last
// frame: Enter and Space then press it.
bool control_focused(tk::Context& ui);

// Draws the form over the current window's available area.
Actions show(tk::Context& ui, Form& form);

// A single-line text field filling `rect` that edits `text` in place; `password` masks it. With
// `autofill`, true when the field gained the keyboard focus in this frame and started a password
// autofill request.
bool login_field(tk::Context& ui, std::string_view name, ImVec2 min, ImVec2 max, std::string& text,
    std::string_view hint, bool password, bool autofill, bool take_focus);

} // namespace widgets::login
