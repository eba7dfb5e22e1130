// Device-change broadcast records (WM_DEVICECHANGE).
#pragma once

#include "windef.h"

#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_VOLUME 0x00000002
#define DBTF_MEDIA 0x0001
#define DBTF_NET 0x0002

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

// Starts with the same three DWORDs as DEV_BROADCAST_HDR, so a record is read through its header
// and cast here only when dbch_devicetype is DBT_DEVTYP_VOLUME.
typedef struct _DEV_BROADCAST_VOLUME {
    DWORD dbcv_size;
    DWORD dbcv_devicetype;
    DWORD dbcv_reserved;
    DWORD dbcv_unitmask;
    WORD dbcv_flags;
} DEV_BROADCAST_VOLUME, *PDEV_BROADCAST_VOLUME;
// Four DWORDs take 16 bytes and the WORD 2 more; the DWORD alignment pads it to 20.
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20);
