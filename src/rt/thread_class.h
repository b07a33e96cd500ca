#pragma once

namespace rt {

// Puts the calling thread in the batch scheduling class (same nice level): a thread that wakes it
// keeps its core instead of being preempted by it. For background threads only; threads it starts
// inherit the class. False (and the class unchanged) when the system refuses.
bool enter_batch_class();

// Puts the calling thread back in the normal class (same nice level). False when the system refuses.
bool enter_normal_class();

// Whether the calling thread runs in the batch class.
bool in_batch_class();

} // namespace rt
