// Pool tags of the control handlers' blocks.
#pragma once

#include "PoolTags.h"

// Labels copied out of a request, ending with a zero byte.
constexpr ULONG TAG_REQUEST_LABEL = MakePoolTag("Vlbl");
// The volume list collected for IOCTL_MEMV_GET_VOLUMES.
constexpr ULONG TAG_VOLUME_LIST = MakePoolTag("Vlst");
// Stored-disk records read from the registry, and the buffers of their values.
constexpr ULONG TAG_STORED_RECORDS = MakePoolTag("Vatr");
constexpr ULONG TAG_STORED_VALUE = MakePoolTag("Vatv");
