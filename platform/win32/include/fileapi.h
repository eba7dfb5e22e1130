// kernel32's disk space, temporary files, file times and folder searches.
#pragma once

#include "windef.h"

#ifndef _FILETIME_DEFINED
#define _FILETIME_DEFINED
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

// CreateFileW's flag that opens folders too.
#ifndef FILE_FLAG_BACKUP_SEMANTICS
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#endif

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// The space of the volume the folder lies on, in bytes: what the caller may still use, the volume's size and
// its free space (each output optional). The folder must exist ("X:" stands for the root of X); a file is
// ERROR_DIRECTORY. Programs of the machine have no current folder, so a null folder is ERROR_PATH_NOT_FOUND.
WINBASEAPI BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// The label, serial number, longest name part, file-system flags and file-system name of the volume whose root
// folder is given ("X:\", with its backslash; without it ERROR_INVALID_NAME); each output optional, a name
// with its terminator. A root that is not there is ERROR_PATH_NOT_FOUND, a name longer than its buffer
// ERROR_BAD_LENGTH. A null root is ERROR_PATH_NOT_FOUND (no current folder).
WINBASEAPI BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                             LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                             LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                             DWORD nFileSystemNameSize);

// The temporary folder with its trailing backslash: %TMP%, else %TEMP%, else %USERPROFILE%, else the Windows
// folder; whether it exists is not checked. Answers the length without the terminator, or, when the buffer
// is too small, the size needed with it (the buffer untouched).
WINBASEAPI DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// "<path>\<up to 3 characters of the prefix><unique number in hex>.TMP" into a buffer of MAX_PATH. A unique
// number of 0 makes the call choose one whose file does not exist yet and create the file (empty); any
// other is used as given (its low 16 bits) and nothing is created. Answers the number used, 0 on failure:
// a path that is no folder is ERROR_DIRECTORY, a name longer than MAX_PATH - 1 ERROR_BUFFER_OVERFLOW.
WINBASEAPI UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                        LPWSTR lpTempFileName);

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
// The attributes, times (UTC) and size of a file or folder (a folder's size is 0); only
// GetFileExInfoStandard is offered.
WINBASEAPI BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                            LPVOID lpFileInformation);

// UTC to the machine's local time: the "ActiveTimeBias" (REG_DWORD, minutes west of UTC) of
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Control\TimeZoneInformation", none without it.
WINBASEAPI BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
// The calendar date and time of a file time; times from 0x8000000000000000 on are ERROR_INVALID_PARAMETER.
WINBASEAPI BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// Searches of a folder: FindFirstFileW takes "<folder>\<pattern>" (the pattern's "*" and "?" as Windows reads
// them, "*.*" matching every name) and answers a search handle with the first entry, "." and ".." included
// below a drive's root; FindNextFileW answers the next ones, FALSE with ERROR_NO_MORE_FILES after the last.
// A folder that is not there is ERROR_PATH_NOT_FOUND, a pattern that matches nothing ERROR_FILE_NOT_FOUND.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0; // the reparse tag of a reparse point
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
WINBASEAPI HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL WINAPI FindClose(HANDLE hFindFile);
