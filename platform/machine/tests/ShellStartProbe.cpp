// A program of the machine for the tests of programs started by programs:
//   shellstart_probe copy HOSTFILE PATH     copies a host file into the machine's file PATH
//   shellstart_probe read PATH              prints the machine file's text
//   shellstart_probe start FILE [PARAMETERS [DIRECTORY [VERB]]]
//                                           ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS ("-" for an
//                                           argument not given): "failed ERROR HINSTAPP", or "opened" when no
//                                           process came back, or "exit CODE" once the started one has ended
//   shellstart_probe create FILE ACCESS FOLDER [security]
//                                           NtCreateUserProcess of the file with the access (hex) and the
//                                           current folder FOLDER ("-" for none, "long=N" for C:\ and a name of
//                                           N - 3 characters): "failed STATUS" (hex), or "exit CODE" once the
//                                           process is waited for through the handle, or "wait failed ERROR";
//                                           "security" enables SeSecurityPrivilege first
// Arguments are ASCII. Exit 0, or 1 when a copy or read fails.
#include <nt/processcreate.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::u16string Wide(const char* text) {
    std::string bytes = text;
    return std::u16string(bytes.begin(), bytes.end());
}

int Copy(const char* host, const char* path) {
    std::ifstream in(host, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HANDLE file =
        CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot create %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    // In pieces a system call moves at once.
    bool wrote = true;
    for (size_t at = 0; wrote && at < bytes.size(); at += 65536) {
        DWORD piece = (DWORD)std::min<size_t>(65536, bytes.size() - at), written = 0;
        wrote = WriteFile(file, bytes.data() + at, piece, &written, nullptr) && written == piece;
    }
    if (!wrote) std::printf("cannot write %lu\n", (unsigned long)GetLastError());
    CloseHandle(file);
    return wrote ? 0 : 1;
}

int Read(const char* path) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("missing %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    char buffer[4096];
    DWORD read = 0;
    bool ok = ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
    CloseHandle(file);
    std::printf("text %.*s\n", (int)read, buffer);
    return ok ? 0 : 1;
}

int Start(int argc, char** argv) {
    auto given = [&](int i) { return i < argc && std::strcmp(argv[i], "-") != 0; };
    const std::u16string file = Wide(argv[2]);
    const std::u16string parameters = given(3) ? Wide(argv[3]) : u"";
    const std::u16string directory = given(4) ? Wide(argv[4]) : u"";
    const std::u16string verb = given(5) ? Wide(argv[5]) : u"";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    info.lpParameters = given(3) ? parameters.c_str() : nullptr;
    info.lpDirectory = given(4) ? directory.c_str() : nullptr;
    info.lpVerb = given(5) ? verb.c_str() : nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        std::printf("failed %lu %ld\n", (unsigned long)GetLastError(), (long)(INT_PTR)info.hInstApp);
        return 0;
    }
    if (!info.hProcess) {
        std::printf("opened %ld\n", (long)(INT_PTR)info.hInstApp);
        return 0;
    }
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0) {
        std::printf("wait failed %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(info.hProcess, &code)) {
        std::printf("no exit code %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    CloseHandle(info.hProcess);
    std::printf("exit %lu\n", (unsigned long)code);
    return 0;
}

bool EnableSecurityPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    TOKEN_PRIVILEGES enable{1, {{{SE_SECURITY_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED}}};
    bool done = AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return done;
}

int Create(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[5], "security") == 0 && !EnableSecurityPrivilege()) {
        std::printf("not held %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    const std::u16string file = u"\\??\\" + Wide(argv[2]);
    const ACCESS_MASK access = (ACCESS_MASK)std::strtoul(argv[3], nullptr, 16);
    std::u16string folder;
    if (std::strncmp(argv[4], "long=", 5) == 0)
        folder = u"C:\\" + std::u16string(std::strtoul(argv[4] + 5, nullptr, 10) - 3, u'a');
    else if (std::strcmp(argv[4], "-") != 0)
        folder = Wide(argv[4]);
    auto counted = [](const std::u16string& text) {
        return UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
    };
    const std::u16string commandLine = u"writefile";
    UNICODE_STRING image = counted(file), line = counted(commandLine), directory = counted(folder);
    HANDLE process = nullptr;
    NTSTATUS status = NtCreateUserProcess(&process, access, &image, &line, folder.empty() ? nullptr : &directory);
    if (!NT_SUCCESS(status)) {
        std::printf("failed %08X\n", (unsigned)status);
        return 0;
    }
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        std::printf("wait failed %lu\n", (unsigned long)GetLastError());
        CloseHandle(process);
        return 0;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    std::printf("exit %lu\n", (unsigned long)code);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "copy") == 0) return Copy(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return Read(argv[2]);
    if (argc >= 3 && argc <= 6 && std::strcmp(argv[1], "start") == 0) return Start(argc, argv);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "create") == 0) return Create(argc, argv);
    std::fputs("usage: shellstart_probe copy HOSTFILE PATH | read PATH | start FILE [PARAMETERS [DIRECTORY [VERB]]] | "
               "create FILE ACCESS FOLDER [security]\n",
               stderr);
    return 2;
}
