// memvreq: the volume engine's requests from a command line, as a program of the machine sends them; run it
// through memhost run.
//
//   memvreq create --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--all-users]
//                  [--letter X]    prints "volume HANDLE device NAME"; with a global drive letter X
//   memvreq list                   prints "volume HANDLE" for each volume the engine has
//   memvreq unmount HANDLE         removes the volume's drive letters and unmounts it with wipe
//   memvreq open DEVICE            opens a device for reading: "opened", or "refused STATUS" (exit 1)
//   memvreq hold DEVICE            opens a device for reading, shared with nobody, says "holding PID" and
//                                  reads its first sector again and again until it is killed
//   memvreq set KEY NAME TEXT      makes the registry key KEY (an NT name) and sets its REG_SZ value NAME
//   memvreq get KEY NAME           prints "value TEXT" of the key's REG_SZ value NAME
//   memvreq setuser SUBKEY NAME N  makes HKEY_CURRENT_USER\SUBKEY of the caller and sets its REG_DWORD value
//                                  NAME to N (a user's theme, for example)
//   memvreq setuserlist SUBKEY NAME TEXT...
//                                  the same with the REG_MULTI_SZ value NAME holding the TEXTs in order (a
//                                  user's list of programs, for example)
//   memvreq whoami                 prints "user SID session N logon HIGH:LOW elevated 0|1" from its
//                                  process's token
//   memvreq events COUNT SECONDS   registers its thread for the engine's events, says "registered" and waits
//                                  alertably until COUNT events came ("event CODE volume HANDLE" each) or
//                                  SECONDS passed (exit 1)
//
// Exit 0 on success, 1 on a failure (the status printed in hex), 2 on bad usage.
#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "EngineClient.h"
#include "EngineRequests.h"
#include "VolumeOptions.h"

#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace engineclient;

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] =
    "usage: memvreq create --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--label TEXT] "
    "[--all-users] [--letter X]\n"
    "       memvreq list | unmount HANDLE | open DEVICE | hold DEVICE | events COUNT SECONDS | whoami\n"
    "       memvreq set KEY NAME TEXT | get KEY NAME | setuser SUBKEY NAME NUMBER\n"
    "       memvreq setuserlist SUBKEY NAME TEXT...\n";

int Fail(const char* step, NTSTATUS status) {
    std::printf("%s failed: 0x%08X\n", step, (unsigned)status);
    return ExitFailed;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool ParseHandle(const char* text, uint64_t* handle) {
    char* end = nullptr;
    *handle = std::strtoull(text, &end, 0);
    return end != text && !*end;
}

int Create(const std::vector<std::string>& arguments) {
    VolumeRequest volume;
    char16_t letter = 0;
    for (size_t i = 0; i < arguments.size(); i++) {
        const std::string& option = arguments[i];
        if (option == "--all-users") {
            volume.MountFlags |= MEMV_MOUNT_ALL_USERS;
            continue;
        }
        if (i + 1 >= arguments.size()) return ExitUsage;
        const std::string& value = arguments[++i];
        if (option == "--size") {
            auto size = ParseNumber(value, true);
            if (!size || !*size) return ExitUsage;
            volume.Size = *size;
        } else if (option == "--fs") {
            auto code = ParseFileSystem(value);
            if (!code) return ExitUsage;
            volume.FileSystem = *code;
        } else if (option == "--label") {
            volume.Label = value;
        } else if (option == "--letter") {
            if (value.size() != 1 || !std::isalpha((unsigned char)value[0])) return ExitUsage;
            letter = (char16_t)std::toupper((unsigned char)value[0]);
        } else {
            return ExitUsage;
        }
    }
    if (!volume.Size) return ExitUsage;
    EngineClient engine;
    if (!NT_SUCCESS(engine.OpenStatus)) return Fail("open the engine", engine.OpenStatus);
    MountResult result{};
    NTSTATUS status = engine.CreateVolume(CreateVolumeInput(volume), &result);
    if (!NT_SUCCESS(status)) return Fail("create", status);
    std::u16string device;
    status = engine.DeviceName(result.VolumeHandle, &device);
    if (!NT_SUCCESS(status)) return Fail("device name", status);
    if (letter) {
        status = GiveLetter(engine, result.VolumeHandle, letter, false, 0);
        if (!NT_SUCCESS(status)) return Fail("letter", status);
    }
    std::printf("volume 0x%llX device %s\n", (unsigned long long)result.VolumeHandle, Narrow(device).c_str());
    return 0;
}

int List() {
    EngineClient engine;
    std::vector<uint64_t> volumes;
    NTSTATUS status = NT_SUCCESS(engine.OpenStatus) ? engine.Volumes(&volumes) : engine.OpenStatus;
    if (!NT_SUCCESS(status)) return Fail("list", status);
    for (uint64_t volume : volumes) std::printf("volume 0x%llX\n", (unsigned long long)volume);
    return 0;
}

int Unmount(uint64_t volume) {
    EngineClient engine;
    if (!NT_SUCCESS(engine.OpenStatus)) return Fail("open the engine", engine.OpenStatus);
    // A volume with drive letters loses them first; otherwise the unmount waits for their removal.
    VolumeInfoReply info{};
    NTSTATUS status = engine.Query(volume, &info);
    if (NT_SUCCESS(status) && (info.Flags & VOLUME_FLAG_LINKED)) status = RemoveLetters(engine, volume);
    if (NT_SUCCESS(status)) status = engine.Unmount(volume, false, true);
    if (!NT_SUCCESS(status)) return Fail("unmount", status);
    std::printf("unmounted\n");
    return 0;
}

int Open(const std::string& device) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenDevice(Wide(device), GENERIC_READ, &handle);
    if (!NT_SUCCESS(status)) {
        std::printf("refused 0x%08X\n", (unsigned)status);
        return ExitFailed;
    }
    NtClose(handle);
    std::printf("opened\n");
    return 0;
}

[[noreturn]] int Hold(const std::string& device) {
    std::u16string path = Wide(device);
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    NTSTATUS status = NtCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) std::exit(Fail("open", status));
    std::printf("holding %d\n", (int)getpid());
    std::fflush(stdout);
    std::vector<char> sector(4096);
    for (;;) {
        status = ReadAt(handle, sector.data(), (ULONG)sector.size(), 0);
        if (!NT_SUCCESS(status)) std::exit(Fail("read", status));
    }
}

struct Event {
    ULONG Code;
    uint64_t Volume;
};
std::vector<Event> g_Events; // written by the APC routine, which runs on the waiting thread itself

VOID OnEvent(PVOID context, PVOID argument1, PVOID) {
    g_Events.push_back({(ULONG)(ULONG_PTR)argument1, (uint64_t)(ULONG_PTR)context});
}

int Events(unsigned long count, unsigned long seconds) {
    EngineClient engine;
    if (!NT_SUCCESS(engine.OpenStatus)) return Fail("open the engine", engine.OpenStatus);
    NotifyRegistration registration{(uint64_t)(ULONG_PTR)NtCurrentThread(), (uint64_t)(ULONG_PTR)&OnEvent};
    NTSTATUS status = engine.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0);
    if (!NT_SUCCESS(status)) return Fail("register", status);
    std::printf("registered\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t shown = 0;
    while (g_Events.size() < count && std::chrono::steady_clock::now() < deadline) {
        LARGE_INTEGER slice;
        slice.QuadPart = -100 * 10000LL; // 100 ms
        NtDelayExecution(TRUE, &slice);
        for (; shown < g_Events.size(); shown++)
            std::printf("event %u volume 0x%llX\n", (unsigned)g_Events[shown].Code,
                        (unsigned long long)g_Events[shown].Volume);
        std::fflush(stdout);
    }
    registration.ApcRoutine = 0;
    engine.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0);
    return g_Events.size() >= count ? 0 : ExitFailed;
}

std::string SidText(PSID sid) {
    auto* s = static_cast<PISID>(sid);
    uint64_t authority = 0;
    for (UCHAR byte : s->IdentifierAuthority.Value) authority = authority << 8 | byte;
    std::string text = "S-" + std::to_string(s->Revision) + "-" + std::to_string(authority);
    for (UCHAR i = 0; i < s->SubAuthorityCount; i++) text += "-" + std::to_string(s->SubAuthority[i]);
    return text;
}

int WhoAmI() {
    HANDLE token = nullptr;
    NTSTATUS status = NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &token);
    if (!NT_SUCCESS(status)) return Fail("open the token", status);
    alignas(8) UCHAR user[256];
    TOKEN_STATISTICS statistics{};
    ULONG session = 0, elevated = 0, length = 0;
    const struct {
        TOKEN_INFORMATION_CLASS Class;
        void* Buffer;
        ULONG Length;
    } queries[] = {
        {TokenUser, user, sizeof(user)},
        {TokenStatistics, &statistics, sizeof(statistics)},
        {TokenSessionId, &session, sizeof(session)},
        {TokenElevation, &elevated, sizeof(elevated)},
    };
    for (const auto& query : queries) {
        status = NtQueryInformationToken(token, query.Class, query.Buffer, query.Length, &length);
        if (!NT_SUCCESS(status)) break;
    }
    NtClose(token);
    if (!NT_SUCCESS(status)) return Fail("query the token", status);
    // The SID is read where the record points: into this program's own buffer.
    std::printf("user %s session %u logon %X:%X elevated %u\n",
                SidText(reinterpret_cast<PTOKEN_USER>(user)->User.Sid).c_str(), (unsigned)session,
                (unsigned)statistics.AuthenticationId.HighPart, (unsigned)statistics.AuthenticationId.LowPart,
                (unsigned)elevated);
    return 0;
}

UNICODE_STRING Counted(std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
}

NTSTATUS OpenKey(const std::string& path, bool create, HANDLE* key) {
    std::u16string wide = Wide(path);
    UNICODE_STRING name = Counted(wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ULONG disposition = 0;
    return create ? NtCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition)
                  : NtOpenKey(key, KEY_READ, &attributes);
}

int SetValue(const std::string& path, const std::string& value, const std::string& text) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(path, true, &key);
    if (!NT_SUCCESS(status)) return Fail("create the key", status);
    std::u16string wideValue = Wide(value), data = Wide(text);
    UNICODE_STRING name = Counted(wideValue);
    data.push_back(u'\0');
    status = NtSetValueKey(key, &name, 0, REG_SZ, data.data(), (ULONG)(data.size() * 2));
    NtClose(key);
    if (!NT_SUCCESS(status)) return Fail("set the value", status);
    std::printf("set\n");
    return 0;
}

// Through the Win32 layer, which makes the missing keys of the path one by one, as RegCreateKeyExW does.
int SetUserData(const std::string& subkey, const std::string& value, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    const std::u16string wideKey = Wide(subkey), wideValue = Wide(value);
    LSTATUS error =
        RegCreateKeyExW(HKEY_CURRENT_USER, wideKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return Fail("create the key", (NTSTATUS)error);
    error = RegSetValueExW(key, wideValue.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return Fail("set the value", (NTSTATUS)error);
    std::printf("set\n");
    return 0;
}

int SetUserValue(const std::string& subkey, const std::string& value, DWORD number) {
    return SetUserData(subkey, value, REG_DWORD, &number, sizeof(number));
}

// The texts one after another, each ended by a null, the block by an empty one.
int SetUserList(const std::string& subkey, const std::string& value, const std::vector<std::string>& texts) {
    std::u16string block;
    for (const std::string& text : texts) {
        if (text.empty()) return ExitUsage; // it would end the list there
        block += Wide(text);
        block += u'\0';
    }
    block += u'\0';
    return SetUserData(subkey, value, REG_MULTI_SZ, block.data(), (DWORD)(block.size() * sizeof(char16_t)));
}

int GetValue(const std::string& path, const std::string& value) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(path, false, &key);
    if (!NT_SUCCESS(status)) return Fail("open the key", status);
    std::u16string wideValue = Wide(value);
    UNICODE_STRING name = Counted(wideValue);
    // Asked with too little room first: the length it needs comes back.
    ULONG needed = 0;
    status = NtQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed ? needed : 1);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW)
        status = NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &needed);
    NtClose(key);
    if (!NT_SUCCESS(status)) return Fail("query the value", status);
    auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (partial->Type != REG_SZ) return Fail("query the value", STATUS_OBJECT_TYPE_MISMATCH);
    std::u16string text(reinterpret_cast<const char16_t*>(partial->Data), partial->DataLength / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    std::printf("value %s\n", Narrow(text).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::string command = arguments[0];
    arguments.erase(arguments.begin());
    int code = ExitUsage;
    uint64_t handle = 0;
    char* end = nullptr;
    if (command == "create") {
        code = Create(arguments);
    } else if (command == "list" && arguments.empty()) {
        code = List();
    } else if (command == "unmount" && arguments.size() == 1 && ParseHandle(arguments[0].c_str(), &handle)) {
        code = Unmount(handle);
    } else if (command == "open" && arguments.size() == 1) {
        code = Open(arguments[0]);
    } else if (command == "hold" && arguments.size() == 1) {
        Hold(arguments[0]);
    } else if (command == "set" && arguments.size() == 3) {
        code = SetValue(arguments[0], arguments[1], arguments[2]);
    } else if (command == "setuser" && arguments.size() == 3) {
        const unsigned long number = std::strtoul(arguments[2].c_str(), &end, 0);
        if (end != arguments[2].c_str() && !*end) code = SetUserValue(arguments[0], arguments[1], (DWORD)number);
    } else if (command == "setuserlist" && arguments.size() >= 3) {
        code = SetUserList(arguments[0], arguments[1], {arguments.begin() + 2, arguments.end()});
    } else if (command == "get" && arguments.size() == 2) {
        code = GetValue(arguments[0], arguments[1]);
    } else if (command == "whoami" && arguments.empty()) {
        code = WhoAmI();
    } else if (command == "events" && arguments.size() == 2) {
        unsigned long count = std::strtoul(arguments[0].c_str(), &end, 10);
        unsigned long seconds = *end ? 0 : std::strtoul(arguments[1].c_str(), &end, 10);
        if (!*end && count && seconds) code = Events(count, seconds);
    }
    if (code == ExitUsage) std::fputs(Usage, stderr);
    return code;
}
