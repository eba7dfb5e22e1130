// Test hooks of the machine's kernel, for scripting races and counting calls.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

// Runs the function once, on the thread that next releases the I/O manager's cancel spin lock, right after
// the release (for a cancel routine: before it does anything else).
void SetCancelReleaseHook(std::function<void()> hook);

// Calls of ObfReferenceObjectWithTag, ObfDereferenceObjectWithTag and ObReferenceObjectByHandleWithTag so far.
uint64_t TaggedReferenceCallCount();

} // namespace sim
