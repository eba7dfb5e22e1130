// The volume state word, mount bits and event codes the volume code uses (the engine protocol's).
#pragma once

#include "EngineProtocol.h"
