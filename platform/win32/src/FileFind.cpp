// FindFirstFileW, FindNextFileW and FindClose over NtOpenFile and NtQueryDirectoryFile. A search handle is a
// block of the process (as on Windows, no kernel handle): the folder's handle and the entries of the last
// query not yet answered.
#include "Win32Internal.h"

#include <fileapi.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

struct FindSearch {
    HANDLE Folder = nullptr;
    alignas(8) unsigned char Entries[4096];
    ULONG Next = 0;       // offset of the next entry to answer
    bool Pending = false; // Entries holds an entry at Next
};

std::mutex& SearchLock() {
    static std::mutex lock;
    return lock;
}

std::set<FindSearch*>& LiveSearches() {
    static std::set<FindSearch*> searches;
    return searches;
}

bool IsDelimiter(WCHAR c) { return c == u'\\' || c == u'/'; }

// The pattern as the file system's wildcards read it, as kernel32 passes it on: "*.*" is every name, "?" the
// DOS question mark, a "*" before a "." the DOS star, a "." before a wildcard the DOS dot.
std::u16string FileSystemPattern(const std::u16string& pattern) {
    if (pattern == u"*.*") return u"*";
    std::u16string result = pattern;
    for (size_t i = 0; i < result.size(); i++) {
        const WCHAR next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (pattern[i] == u'?')
            result[i] = u'>';
        else if (pattern[i] == u'*' && next == u'.')
            result[i] = u'<';
        else if (pattern[i] == u'.' && (next == u'?' || next == u'*'))
            result[i] = u'"';
    }
    return result;
}

void FillFindData(const FILE_BOTH_DIR_INFORMATION& entry, LPWIN32_FIND_DATAW data) {
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = entry.FileAttributes;
    auto fileTime = [](LARGE_INTEGER time) {
        return FILETIME{(DWORD)time.QuadPart, (DWORD)((ULONGLONG)time.QuadPart >> 32)};
    };
    data->ftCreationTime = fileTime(entry.CreationTime);
    data->ftLastAccessTime = fileTime(entry.LastAccessTime);
    data->ftLastWriteTime = fileTime(entry.LastWriteTime);
    const ULONGLONG size = entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : (ULONGLONG)entry.EndOfFile.QuadPart;
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)size;
    const size_t nameLength = std::min<size_t>(entry.FileNameLength / sizeof(WCHAR), MAX_PATH - 1);
    std::copy_n(entry.FileName, nameLength, data->cFileName);
    const size_t shortLength = std::min<size_t>((size_t)entry.ShortNameLength / sizeof(WCHAR), 13);
    std::copy_n(entry.ShortName, shortLength, data->cAlternateFileName);
}

// Answers the next entry, querying the folder again when the last query's entries are used up.
NTSTATUS NextEntry(FindSearch* search, PUNICODE_STRING pattern, LPWIN32_FIND_DATAW data) {
    if (!search->Pending) {
        IO_STATUS_BLOCK iosb{};
        const NTSTATUS status = NtQueryDirectoryFile(search->Folder, nullptr, nullptr, nullptr, &iosb, search->Entries,
                                                     sizeof(search->Entries), FileBothDirectoryInformation, FALSE,
                                                     pattern, pattern != nullptr);
        if (!NT_SUCCESS(status)) return status;
        search->Next = 0;
        search->Pending = true;
    }
    const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(search->Entries + search->Next);
    FillFindData(*entry, data);
    if (entry->NextEntryOffset == 0)
        search->Pending = false;
    else
        search->Next += entry->NextEntryOffset;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string path(lpFileName);
    size_t split = path.size();
    while (split > 0 && !IsDelimiter(path[split - 1])) split--;
    std::u16string folder = path.substr(0, split == 0 ? 0 : split - 1);
    std::u16string pattern = path.substr(split);
    // "X:\" keeps its delimiter: "X:" alone would name the drive's current folder.
    if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
    std::u16string ntFolder;
    if (split == 0 || !win32::DosPathToNtPath(folder.c_str(), &ntFolder)) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* search = new FindSearch;
    NTSTATUS status = win32::OpenShared(
        ntFolder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, &search->Folder);
    if (!NT_SUCCESS(status)) {
        delete search;
        // The folder is part of the path: its absence is the path's.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            win32::FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string wanted = FileSystemPattern(pattern);
    UNICODE_STRING counted = win32::Counted(wanted);
    status = NextEntry(search, &counted, lpFindFileData);
    if (!NT_SUCCESS(status)) {
        NtClose(search->Folder);
        delete search;
        if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE)
            SetLastError(ERROR_FILE_NOT_FOUND);
        else
            win32::FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(SearchLock());
    LiveSearches().insert(search);
    SetLastError(ERROR_SUCCESS);
    return search;
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto* search = static_cast<FindSearch*>(hFindFile);
    {
        std::lock_guard<std::mutex> guard(SearchLock());
        if (!LiveSearches().count(search)) return win32::FailWithError(ERROR_INVALID_HANDLE);
    }
    if (!lpFindFileData) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    const NTSTATUS status = NextEntry(search, nullptr, lpFindFileData);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    auto* search = static_cast<FindSearch*>(hFindFile);
    {
        std::lock_guard<std::mutex> guard(SearchLock());
        if (!LiveSearches().erase(search)) return win32::FailWithError(ERROR_INVALID_HANDLE);
    }
    NtClose(search->Folder);
    delete search;
    return TRUE;
}
