// The volume state word, mount bits and event codes the volume code uses (the engine protocol's).
#pragma once

// The store's image-status constants are declared before the protocol's macros of the same names.
#include "ImageHeader.h"

#include "EngineProtocol.h"
#include "MountFlags.h"
