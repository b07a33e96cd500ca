#pragma once

#include <optional>
#include <span>

namespace widgets::seekbar {

// Where a moment lies in a beat grid: the length of the beat interval [b, c] around it and how far
// into that interval it is.
struct BeatContext {
    double interval = 0.0; // c − b, seconds, finite and positive
    double phase = 0.0; // (t − b) ÷ interval, limited to 0 .. 1
};

// The beat context of time t (seconds) in `beats` (seconds, expected ascending). Absent when t is not
// finite, fewer than two beats are given, t lies outside the grid, the interval is not a positive
// finite number, or the interval exceeds four times the upper median beat spacing (that limit held
// between 1.5 s and 4 s). Pure: no state, callable from any thread (the audio engine calls it).
std::optional<BeatContext> beat_context(std::span<const double> beats, double t);

} // namespace widgets::seekbar
