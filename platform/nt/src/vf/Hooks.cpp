// Test hooks of the kernel: the cancel-release hook and the tagged-reference counter.
#include <sim/Hooks.h>

#include <atomic>

namespace ntos {
extern std::function<void()> g_CancelReleaseHook;
extern std::atomic<uint64_t> g_TaggedReferenceCalls;
} // namespace ntos

namespace sim {

void SetCancelReleaseHook(std::function<void()> hook) { ntos::g_CancelReleaseHook = std::move(hook); }

uint64_t TaggedReferenceCallCount() { return ntos::g_TaggedReferenceCalls.load(); }

} // namespace sim
