// Statuses the formatters return that the kernel headers may not name yet.
#pragma once

#include <wdm.h>

#ifndef STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID
#define STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID ((NTSTATUS)0xC0380015L)
#endif
#ifndef STATUS_DATATYPE_MISALIGNMENT_ERROR
#define STATUS_DATATYPE_MISALIGNMENT_ERROR ((NTSTATUS)0xC00002C5L)
#endif
