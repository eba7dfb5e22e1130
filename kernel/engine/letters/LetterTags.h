// Pool tags of the letter code's blocks.
#pragma once

#include "PoolTags.h"

// Mount-manager request records and their replies.
constexpr ULONG TAG_MOUNT_REQUEST = MakePoolTag("Vmnt");
// Volumes collected for the end of a logon session.
constexpr ULONG TAG_LOGON_VOLUMES = MakePoolTag("Vlgn");
