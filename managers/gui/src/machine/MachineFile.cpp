/*
 * Reads and writes whole files and makes folders through Win32 calls, converting each UTF-8 path
 * to UTF-16 first. A read gathers 16 KiB chunks until end of file and stops at a byte limit;
 * ReadExistingMachineFile turns a missing file into an error. A replacement writes a temporary
 * file in full and moves it over the target only after every write succeeded. Win32 failures are
 * raised as EOSError with the failing call's code.
 */
#include "MachineFile.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

std::optional<std::string> ReadMachineFile(const std::string& Path, int64_t MaxBytes) {
    const std::u16string name = Utf8ToUtf16(Path);
    // Other readers may open the file meanwhile, but no writer can.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only a missing file or folder counts as "no file"; access denied and other errors are
        // raised.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw EOSError(error);
    }
    std::string bytes;
    char chunk[16384];
    DWORD error = ERROR_SUCCESS;
    bool tooLarge = false;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) {
            error = GetLastError();
            break;
        }
        if (read == 0) break;
        // Never more than the limit in memory, whatever the file claims or becomes.
        if (static_cast<int64_t>(bytes.size() + read) > MaxBytes) {
            tooLarge = true;
            break;
        }
        bytes.append(chunk, read);
    }
    // The handle is closed before either failure is raised, so no exit leaves it open.
    CloseHandle(file);
    if (error != ERROR_SUCCESS) throw EOSError(error);
    if (tooLarge) throw std::length_error("the file is larger than " + std::to_string(MaxBytes) + " bytes");
    return bytes;
}

std::string ReadExistingMachineFile(const std::string& Path, int64_t MaxBytes) {
    std::optional<std::string> bytes = ReadMachineFile(Path, MaxBytes);
    if (!bytes) throw EOSError(ERROR_FILE_NOT_FOUND);
    return std::move(*bytes);
}

void ReplaceMachineFile(const std::string& Path, const std::string& TempPath, const std::string& Bytes) {
    const std::u16string target = Utf8ToUtf16(Path);
    const std::u16string temp = Utf8ToUtf16(TempPath);
    // No sharing keeps others out of the temporary file while it is written; CREATE_ALWAYS empties
    // one left from before.
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw EOSError::FromLastError();
    DWORD error = ERROR_SUCCESS;
    size_t done = 0;
    while (done < Bytes.size()) {
        // Parts of at most 1 MiB keep each length within a DWORD, whatever the size of Bytes.
        const DWORD part = static_cast<DWORD>(std::min<size_t>(Bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, Bytes.data() + done, part, &written, nullptr)) {
            error = GetLastError();
            break;
        }
        done += written;
    }
    LARGE_INTEGER size{};
    // The size is taken from the open handle, before it is closed, to decide below whether the
    // move happens.
    if (error == ERROR_SUCCESS && !GetFileSizeEx(file, &size)) error = GetLastError();
    CloseHandle(file);
    if (error != ERROR_SUCCESS) {
        DeleteFileW(temp.c_str());
        throw EOSError(error);
    }
    // An empty temporary file is not moved, so Path keeps its old contents.
    if (size.QuadPart == 0) return;
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // A file left behind would stand in the way of the next save, by this user or another.
        error = GetLastError();
        DeleteFileW(temp.c_str());
        throw EOSError(error);
    }
}

void CopyMachineFile(const std::string& Path, const std::string& Target) {
    // FALSE lets the copy overwrite an existing Target.
    if (!CopyFileW(Utf8ToUtf16(Path).c_str(), Utf8ToUtf16(Target).c_str(), FALSE)) throw EOSError::FromLastError();
}

bool MachineFolderExists(const std::string& Path) {
    const DWORD attributes = GetFileAttributesW(Utf8ToUtf16(Path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void CreateMachineFolders(const std::string& Path) {
    const std::u16string path = Utf8ToUtf16(Path);
    // Each level below the drive's root in turn, the folder itself last; one that is there already is passed.
    size_t at = path.find(u':');
    // After "X:" the search starts past the root's delimiter; a path without a colon starts at 0.
    at = at == std::u16string::npos ? 0 : at + 2;
    while (at < path.size()) {
        // For "C:\A\B" the levels are "C:\A" and then "C:\A\B"; a level ending in a delimiter (a
        // trailing or doubled one) is skipped below.
        at = std::min(path.find(u'\\', at + 1), path.size());
        const std::u16string level = path.substr(0, at);
        if (level.back() != u'\\' && !CreateDirectoryW(level.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            throw EOSError::FromLastError();
    }
}
