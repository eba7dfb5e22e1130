// GetFileAttributesExW over NtOpenFile and NtQueryInformationFile, and the conversions of file times to the
// machine's local time and to calendar dates.
#include "UserProfile.h"

#include <fileapi.h>

namespace {

// FILETIME counts 100-nanosecond ticks, so a minute is 60 × 10,000,000 = 600,000,000 ticks.
constexpr ULONGLONG kTicksPerMinute = 600000000ull;

// Joins the two 32-bit halves into one tick count. FileTime below splits a count back, low half
// first, which is the order of FILETIME's members.
ULONGLONG Ticks(const FILETIME& time) { return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime; }
FILETIME FileTime(ULONGLONG ticks) { return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)}; }
FILETIME FileTime(LARGE_INTEGER time) { return FileTime((ULONGLONG)time.QuadPart); }

// Gregorian rule: 1900 is not leap because it is divisible by 100, but 2000 is because it is
// divisible by 400.
bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

} // namespace

extern "C" BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                            LPVOID lpFileInformation) {
    // Only the standard level is filled. Any other level, or a null buffer, fails with
    // ERROR_INVALID_PARAMETER.
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(lpFileName, &ntPath))
        return win32::FailWithError(lpFileName && lpFileName[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
    HANDLE handle = nullptr;
    // Backup intent lets a directory open as well as a file. Only attribute access is asked for.
    NTSTATUS status = win32::OpenShared(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    FILE_BASIC_INFORMATION basic{};
    FILE_STANDARD_INFORMATION standard{};
    status = NtQueryInformationFile(handle, &iosb, &basic, sizeof(basic), FileBasicInformation);
    // The standard query runs only when the basic one succeeded, so status holds the first
    // failure.
    if (NT_SUCCESS(status))
        status = NtQueryInformationFile(handle, &iosb, &standard, sizeof(standard), FileStandardInformation);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = basic.FileAttributes;
    data->ftCreationTime = FileTime(basic.CreationTime);
    data->ftLastAccessTime = FileTime(basic.LastAccessTime);
    data->ftLastWriteTime = FileTime(basic.LastWriteTime);
    // A directory reports a size of zero, whatever its end-of-file value.
    ULONGLONG size = standard.Directory ? 0 : (ULONGLONG)standard.EndOfFile.QuadPart;
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)size;
    return TRUE;
}

extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (!lpFileTime || !lpLocalFileTime) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    DWORD bias = 0;
    // The bias is read as a DWORD and made signed by the cast to LONG. A bias of 300 moves the
    // time back 300 minutes; the DWORD form of −120 moves it forward 120 minutes.
    win32::ReadRegistryNumber(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                              u"ActiveTimeBias", &bias);
    // Local time is UTC less the bias, a signed count of minutes.
    LONGLONG shift = -(LONGLONG)(LONG)bias * (LONGLONG)kTicksPerMinute;
    *lpLocalFileTime = FileTime((ULONGLONG)((LONGLONG)Ticks(*lpFileTime) + shift));
    return TRUE;
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (!lpFileTime || !lpSystemTime) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    ULONGLONG ticks = Ticks(*lpFileTime);
    // A tick count with the top bit set would be negative as a signed time, so it is refused.
    if (ticks >= 0x8000000000000000ull) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // The ticks become whole milliseconds since 1 January 1601, then whole days plus the
    // milliseconds into the current day.
    ULONGLONG milliseconds = ticks / 10000, days = milliseconds / 86400000ull;
    ULONGLONG ofDay = milliseconds % 86400000ull;
    SYSTEMTIME t{};
    t.wMilliseconds = (WORD)(ofDay % 1000);
    t.wSecond = (WORD)(ofDay / 1000 % 60);
    t.wMinute = (WORD)(ofDay / 60000 % 60);
    t.wHour = (WORD)(ofDay / 3600000);
    t.wDayOfWeek = (WORD)((days + 1) % 7); // 1 January 1601 was a Monday
    unsigned year = 1601;
    // Whole years are subtracted from 1601 on until the remaining days fit in one year. For
    // example, days = 365 leaves year 1602 with days = 0, which is 1 January.
    for (;;) {
        ULONGLONG length = IsLeap(year) ? 366 : 365;
        if (days < length) break;
        days -= length;
        year++;
    }
    static const unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned month = 0;
    // Months are taken off the same way, with February getting 29 days in a leap year. For
    // example, days = 59 in 1604 passes January (31), leaving 28, which is below February's 29, so
    // the date is 29 February.
    for (; month < 12; month++) {
        unsigned length = kMonthDays[month] + (month == 1 && IsLeap(year) ? 1 : 0);
        if (days < length) break;
        days -= length;
    }
    // The year is counted from 1601, while month and days are zero-based here, hence the +1 on
    // each.
    t.wYear = (WORD)year;
    t.wMonth = (WORD)(month + 1);
    t.wDay = (WORD)(days + 1);
    *lpSystemTime = t;
    return TRUE;
}
