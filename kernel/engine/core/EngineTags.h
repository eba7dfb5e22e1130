// Pool tags of the engine's core blocks.
#pragma once

#include "PoolTags.h"

// Start records of the engine's own system threads.
constexpr ULONG TAG_ENGINE_THREAD = MakePoolTag("Vthr");
// Copies of a caller's user SID.
constexpr ULONG TAG_CALLER_SID = MakePoolTag("Vsid");
