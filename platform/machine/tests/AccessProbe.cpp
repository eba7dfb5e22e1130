// A program of the machine that tries what the machine's access rules decide, one step after another, and
// prints one line a step ("= " and the step's result):
//   sid                        its user's SID
//   open KEY ACCESS            NtOpenKey of the NT name KEY for ACCESS (a 0x number): its status
//   create KEY                 NtCreateKey of KEY for KEY_ALL_ACCESS: its status
//   set KEY                    NtOpenKey of KEY for KEY_SET_VALUE and a REG_SZ value "Probe": the status
//   delete KEY                 NtOpenKey of KEY for DELETE and NtDeleteKey: the status
//   post WINDOW MESSAGE WPARAM PostMessageW (0x numbers; WINDOW 0 is the thread's own queue): its Win32 error
//   window FILE                makes a window, writes its handle and a newline to FILE, then prints
//                              "took MESSAGE" for each message posted to it until WM_CLOSE
// Statuses as 0x%08X, errors in decimal.
#include <windows.h>
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }
ULONG_PTR Number(const char* text) { return (ULONG_PTR)std::strtoull(text, nullptr, 0); }

NTSTATUS OpenKey(const char* path, ACCESS_MASK access, bool create, HANDLE* key) {
    std::u16string name = Wide(path);
    UNICODE_STRING counted{(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), (PWCHAR)name.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return create ? NtCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr) : NtOpenKey(key, access, &attributes);
}

NTSTATUS KeyStep(const std::string& step, const char* path, ACCESS_MASK access) {
    HANDLE key = nullptr;
    ACCESS_MASK wanted = step == "set" ? KEY_SET_VALUE : step == "delete" ? DELETE : access;
    NTSTATUS status = OpenKey(path, wanted, step == "create", &key);
    if (!NT_SUCCESS(status)) return status;
    if (step == "set") {
        UNICODE_STRING name{10, 10, (PWCHAR)u"Probe"};
        status = NtSetValueKey(key, &name, 0, REG_SZ, (PVOID)u"x", 4);
    } else if (step == "delete") {
        status = NtDeleteKey(key);
    }
    NtClose(key);
    return status;
}

int Window(const char* file) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = u"AccessProbe";
    if (!RegisterClassExW(&windowClass)) return 3;
    HWND window = CreateWindowExW(0, u"AccessProbe", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!window) return 3;
    char handle[32];
    int length = std::snprintf(handle, sizeof(handle), "0x%llx\n", (unsigned long long)(ULONG_PTR)window);
    std::u16string path = Wide(file);
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (out == INVALID_HANDLE_VALUE || !WriteFile(out, handle, (DWORD)length, &written, nullptr)) return 3;
    CloseHandle(out);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        std::printf("took 0x%04x\n", msg.message);
        if (msg.message == WM_CLOSE) break;
    }
    DestroyWindow(window);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc;) {
        std::string step = argv[i];
        int left = argc - i - 1;
        if (step == "sid") {
            HANDLE token = nullptr;
            alignas(8) UCHAR buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            ULONG needed = 0;
            if (!NT_SUCCESS(NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &token)) ||
                !NT_SUCCESS(NtQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &needed)))
                return 3;
            NtClose(token);
            const SID* sid = static_cast<const SID*>(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid);
            std::printf("= S-%u-%u", sid->Revision, sid->IdentifierAuthority.Value[5]);
            for (UCHAR s = 0; s < sid->SubAuthorityCount; s++) std::printf("-%lu", (unsigned long)sid->SubAuthority[s]);
            std::printf("\n");
            i += 1;
        } else if (step == "open" && left >= 2) {
            std::printf("= 0x%08X\n", (unsigned)KeyStep(step, argv[i + 1], (ACCESS_MASK)Number(argv[i + 2])));
            i += 3;
        } else if ((step == "create" || step == "set" || step == "delete") && left >= 1) {
            std::printf("= 0x%08X\n", (unsigned)KeyStep(step, argv[i + 1], KEY_ALL_ACCESS));
            i += 2;
        } else if (step == "post" && left >= 3) {
            SetLastError(0);
            BOOL posted =
                PostMessageW((HWND)Number(argv[i + 1]), (UINT)Number(argv[i + 2]), Number(argv[i + 3]), 0x7FFF0000);
            std::printf("= %lu\n", posted ? 0ul : (unsigned long)GetLastError());
            i += 4;
        } else if (step == "window" && left >= 1) {
            return Window(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: accessprobe STEP...\n");
            return 2;
        }
    }
    return 0;
}
