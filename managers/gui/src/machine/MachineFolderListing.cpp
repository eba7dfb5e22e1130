/*
 * Gives a file prompt what it shows of the machine: drive roots from the drive bit mask, one
 * folder's entries from a FindFirstFileW/FindNextFileW scan, Explorer-style name order, the
 * profile folder and file times turned into local calendar values. UTF-8 is converted to UTF-16 at
 * each call.
 */
#include "MachineFolderListing.h"

#include "core/Utf8Text.h"

#include <windows.h>

#include <shlobj.h>
#include <shlwapi.h>

std::vector<std::string> MachineDriveRoots() {
    const DWORD mask = GetLogicalDrives();
    std::vector<std::string> roots;
    // Bit n stands for letter 'A' + n: a mask of 0b101 gives "A:\" and "C:\".
    for (int letter = 0; letter < 26; letter++)
        if (mask & (1u << letter)) roots.push_back(std::string(1, static_cast<char>('A' + letter)) + ":\\");
    return roots;
}

std::vector<TMachineFolderEntry> ListMachineFolder(const std::string& folder, uint32_t& error) {
    std::vector<TMachineFolderEntry> entries;
    std::string pattern = folder;
    // "C:" becomes "C:\*", and "C:\x\" becomes "C:\x\*", so no delimiter is doubled.
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(lang::Utf8ToUtf16(pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // A folder with nothing in it (a drive's empty root) is listed empty.
        if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
        return entries;
    }
    do {
        const std::u16string name = data.cFileName;
        if (name == u"." || name == u"..") continue;
        TMachineFolderEntry entry;
        entry.Name = lang::Utf16ToUtf8(name);
        entry.Folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The two 32-bit halves are joined into one 64-bit size or time.
        entry.Size = entry.Folder ? 0 : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        entry.Modified = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    // The scan ends with ERROR_NO_MORE_FILES when all entries were read; any other code is
    // reported together with the entries gathered so far.
    error = GetLastError() == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : GetLastError();
    FindClose(find);
    return entries;
}

int CompareMachineNames(const std::string& a, const std::string& b) {
    return StrCmpLogicalW(lang::Utf8ToUtf16(a).c_str(), lang::Utf8ToUtf16(b).c_str());
}

std::string MachineProfileFolder() {
    WCHAR path[MAX_PATH] = {};
    // Any result other than S_OK gives the empty string.
    if (SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
    return lang::Utf16ToUtf8(path);
}

bool MachineLocalTime(uint64_t fileTime, TMachineLocalTime& local) {
    // The 64-bit tick count is split into FILETIME's low and high halves.
    const FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    FILETIME here;
    SYSTEMTIME calendar;
    if (!FileTimeToLocalFileTime(&utc, &here) || !FileTimeToSystemTime(&here, &calendar)) return false;
    local = {calendar.wYear, calendar.wMonth, calendar.wDay, calendar.wHour, calendar.wMinute};
    return true;
}
