// The system's version.
#pragma once

#include <ntdef.h>

// Before RtlGetVersion, set dwOSVersionInfoSize to sizeof this record, 276 bytes (five ULONGs plus
// 256 bytes of szCSDVersion).
typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Setting the size to 284 instead also fills the service pack, suite and product fields.
typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
// 276 bytes, plus three USHORTs (6) and two UCHARs (2), make 284.
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);

// Fills either record by its dwOSVersionInfoSize (10.0, build 19045); another size is STATUS_INVALID_PARAMETER.
NTSYSAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
