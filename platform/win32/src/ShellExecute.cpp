// ShellExecuteExW: a program of the machine on one of its drives is started through the machine; the rest
// (documents, folders, addresses, programs the machine does not hold) is recorded for tests to read and
// answered as the test chose (opened, by default, when the file is there). A name without a drive is
// searched for as the shell searches: the given folder, the program's own folder, the system folders and
// the folders of the user's PATH, with the extensions of PATHEXT when the name has none.
#include "Win32Internal.h"

#include <nt/processcreate.h>

#include <processenv.h>
#include <shellapi.h>
#include <win32sim/Win32Controls.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using win32::Text;

std::mutex g_ShellLock;
std::vector<win32sim::ShellExecution> g_Executions;
std::function<DWORD(const win32sim::ShellExecution&)> g_ShellResult;

// The shell's hInstApp for a failure's Win32 code; a refusal (an elevation the user declined included)
// reads as access denied.
INT_PTR ShellErrorOf(DWORD error) {
    static const struct {
        DWORD Error;
        INT_PTR Shell;
    } kShellErrors[] = {
        {ERROR_FILE_NOT_FOUND, SE_ERR_FNF},     {ERROR_PATH_NOT_FOUND, SE_ERR_PNF},
        {ERROR_NOT_ENOUGH_MEMORY, SE_ERR_OOM},  {ERROR_BAD_EXE_FORMAT, ERROR_BAD_FORMAT},
        {ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
    };
    for (const auto& entry : kShellErrors) {
        if (entry.Error == error) return entry.Shell;
    }
    return SE_ERR_ACCESSDENIED;
}

bool IsLetterRoot(const std::u16string& path) {
    return path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/') &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// The file's path on a drive of the machine ("X:\..."): absolute, or relative to an absolute folder; empty
// for anything else (an address, a name without a folder that the shell would search for).
std::u16string DrivePath(const std::u16string& file, const std::u16string& directory) {
    if (IsLetterRoot(file)) return file;
    if (file.find(u':') != std::u16string::npos || file.empty() || file[0] == u'\\' || file[0] == u'/') return {};
    if (!IsLetterRoot(directory)) return {};
    std::u16string joined = directory;
    if (joined.back() != u'\\' && joined.back() != u'/') joined += u'\\';
    return joined + file;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A name the shell searches for: no address or drive, not rooted.
bool IsSearchedName(const std::u16string& file) {
    return !file.empty() && file.find(u':') == std::u16string::npos && !IsSeparator(file[0]);
}

bool IsFile(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string Variable(const char16_t* name) {
    std::u16string value(GetEnvironmentVariableW(name, nullptr, 0), u'\0');
    if (value.empty()) return {};
    value.resize(GetEnvironmentVariableW(name, value.data(), (DWORD)value.size()));
    return value;
}

// The entries of a list separated by ';', without quotes, empty entries left out.
std::vector<std::u16string> ListEntries(const std::u16string& list) {
    std::vector<std::u16string> entries;
    std::u16string entry;
    for (size_t i = 0; i <= list.size(); i++) {
        if (i < list.size() && list[i] != u';') {
            if (list[i] != u'"') entry += list[i];
            continue;
        }
        if (!entry.empty()) entries.push_back(std::move(entry));
        entry.clear();
    }
    return entries;
}

// The folders the shell searches, in order; only absolute ones.
std::vector<std::u16string> SearchFolders(const std::u16string& directory) {
    std::vector<std::u16string> folders;
    if (!directory.empty()) folders.push_back(directory);
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::u16string program(buffer, length);
        const size_t slash = program.find_last_of(u"\\/");
        if (slash != std::u16string::npos) folders.push_back(program.substr(0, slash));
    }
    if (UINT n = GetSystemDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH) folders.emplace_back(buffer, n);
    if (UINT n = GetWindowsDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH) folders.emplace_back(buffer, n);
    for (std::u16string& entry : ListEntries(Variable(u"PATH"))) folders.push_back(std::move(entry));
    std::vector<std::u16string> absolute;
    for (std::u16string& folder : folders) {
        if (IsLetterRoot(folder)) absolute.push_back(std::move(folder));
    }
    return absolute;
}

// The first file of the name in the searched folders; empty when it is nowhere.
std::u16string SearchFile(const std::u16string& file, const std::u16string& directory) {
    const size_t name = file.find_last_of(u"\\/");
    const bool hasExtension = file.find(u'.', name == std::u16string::npos ? 0 : name + 1) != std::u16string::npos;
    std::vector<std::u16string> extensions = {u""};
    if (!hasExtension) {
        std::u16string pathExt = Variable(u"PATHEXT");
        for (std::u16string& extension : ListEntries(pathExt.empty() ? u".COM;.EXE;.BAT;.CMD" : pathExt))
            extensions.push_back(std::move(extension));
    }
    for (std::u16string folder : SearchFolders(directory)) {
        if (!IsSeparator(folder.back())) folder += u'\\';
        for (const std::u16string& extension : extensions) {
            const std::u16string candidate = folder + file + extension;
            if (IsFile(candidate)) return candidate;
        }
    }
    return {};
}

// Whether the file starts as a Linux executable does: the machine's own programs are such files.
bool LooksExecutable(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char magic[4] = {};
    DWORD read = 0;
    bool executable = ReadFile(file, magic, sizeof(magic), &read, nullptr) && read == sizeof(magic) &&
                      std::memcmp(magic,
                                  "\x7F"
                                  "ELF",
                                  4) == 0;
    CloseHandle(file);
    return executable;
}

bool IsVerb(LPCWSTR verb, const char16_t* name) {
    if (!verb) return false;
    for (; *verb && *name; verb++, name++) {
        char16_t c = *verb >= u'A' && *verb <= u'Z' ? (char16_t)(*verb + 32) : *verb;
        if (c != *name) return false;
    }
    return !*verb && !*name;
}

bool CallerIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &length) &&
                    elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

BOOL Fail(SHELLEXECUTEINFOW* info, DWORD error) {
    info->hInstApp = (HINSTANCE)ShellErrorOf(error);
    return win32::FailWithError(error);
}

// Starts the machine's program at the path.
BOOL StartProgram(SHELLEXECUTEINFOW* info, const std::u16string& path, const std::u16string& directory) {
    const bool elevate = IsVerb(info->lpVerb, u"runas");
    if (info->lpVerb && *info->lpVerb && !elevate && !IsVerb(info->lpVerb, u"open"))
        return Fail(info, ERROR_NO_ASSOCIATION);
    // Only an elevated caller may start an elevated program: the machine cannot ask for the consent or the
    // administrator's password Windows would ask for, so the request reads as refused.
    if (elevate && !CallerIsElevated()) return Fail(info, ERROR_CANCELLED);
    if (!directory.empty()) {
        DWORD attributes = GetFileAttributesW(directory.c_str());
        if (!IsLetterRoot(directory) || attributes == INVALID_FILE_ATTRIBUTES ||
            !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return Fail(info, ERROR_DIRECTORY);
        }
    }
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(path.c_str(), &ntPath)) return Fail(info, ERROR_FILE_NOT_FOUND);
    std::u16string commandLine = u"\"" + path + u"\"";
    if (info->lpParameters && *info->lpParameters) commandLine += u" " + std::u16string(info->lpParameters);
    UNICODE_STRING image = win32::Counted(ntPath), line = win32::Counted(commandLine),
                   folder = win32::Counted(directory);
    HANDLE process = nullptr;
    NTSTATUS status =
        NtCreateUserProcess(&process, PROCESS_ALL_ACCESS, &image, &line, directory.empty() ? nullptr : &folder);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        info->hInstApp = (HINSTANCE)ShellErrorOf(GetLastError());
        return FALSE;
    }
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process;
    } else {
        NtClose(process);
    }
    info->hInstApp = (HINSTANCE)(INT_PTR)42;
    return TRUE;
}

} // namespace

extern "C" BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    pExecInfo->hProcess = nullptr;
    win32sim::ShellExecution execution{pExecInfo->fMask,
                                       pExecInfo->hwnd,
                                       pExecInfo->lpVerb != nullptr,
                                       Text(pExecInfo->lpVerb),
                                       Text(pExecInfo->lpFile),
                                       Text(pExecInfo->lpParameters),
                                       pExecInfo->lpDirectory != nullptr,
                                       Text(pExecInfo->lpDirectory),
                                       pExecInfo->nShow};
    std::u16string path = DrivePath(execution.File, execution.Directory);
    DWORD missing = ERROR_SUCCESS;
    if (IsSearchedName(execution.File) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        path = SearchFile(execution.File, IsLetterRoot(execution.Directory) ? execution.Directory : u"");
        if (path.empty()) missing = ERROR_FILE_NOT_FOUND;
    }
    if (!path.empty()) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            missing = GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && LooksExecutable(path)) {
            return StartProgram(pExecInfo, path, execution.Directory);
        }
    }
    std::function<DWORD(const win32sim::ShellExecution&)> result;
    {
        std::lock_guard<std::mutex> guard(g_ShellLock);
        g_Executions.push_back(execution);
        result = g_ShellResult;
    }
    // Outside the lock: the answer may itself call the Win32 layer (a test applying reg.exe's change).
    DWORD error = execution.File.empty() ? ERROR_FILE_NOT_FOUND : result ? result(execution) : missing;
    if (error != ERROR_SUCCESS) return Fail(pExecInfo, error);
    pExecInfo->hInstApp = (HINSTANCE)(INT_PTR)42;
    return TRUE;
}

namespace win32sim {

std::vector<ShellExecution> ShellExecutions() {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    return g_Executions;
}

void ClearShellExecutions() {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    g_Executions.clear();
}

void SetShellExecuteResult(std::function<DWORD(const ShellExecution&)> result) {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    g_ShellResult = std::move(result);
}

} // namespace win32sim
