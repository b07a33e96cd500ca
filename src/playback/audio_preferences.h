#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <string>

// The four listening settings that survive a restart, in "audio-preferences.json" in the data folder.
namespace playback::audio_preferences {

struct AudioPreferences {
    float rate = 1.0f; // playback rate, 0.92 .. 1.08
    float mix = 0.0f; // echo wet mix, 0 .. 1
    std::uint8_t preset = 3; // echo preset, 0 .. 5
    float volume = 1.0f; // before the loudness curve, 0 .. 1

    bool operator==(const AudioPreferences&) const = default;
};

inline constexpr const char* FILE_NAME = "audio-preferences.json";

// The saved preferences, repaired into their ranges. Never fails: a missing, unreadable or invalid
// file (any bad value discards the whole file) gives the defaults.
AudioPreferences load();

// Writes the preferences unchanged (no clamping) to a temporary file beside the target and renames it
// into place, so a crash never leaves a partial file. Fails with a ready text.
util::Result<void> save(const AudioPreferences& preferences);

// The file's text: {"rate":1.0,"mix":0.25,"preset":3,"volume":0.5} (shortest round-trip floats;
// a value that is not finite is null).
std::string serialize(const AudioPreferences& preferences);

// Reads the text strictly (object with the four keys in any order, extra keys skipped, or an array of
// the four values) and repairs the values; fails on any fault of the text.
util::Result<AudioPreferences> parse(std::string_view text);

} // namespace playback::audio_preferences
