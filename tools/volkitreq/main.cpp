// volkitreq: RAM disks of the running machine made, listed and removed through the control library Volkit,
// as a program of the machine does; run it through memhost run.
//
//   volkitreq create --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--letter X]
//                    [--image PATH]
//                    makes a RAM volume (formatted, or loaded from the image at the DOS path PATH, with
//                    the global drive letter X), waits until the engine's event for it reached the
//                    library's event thread, prints "volume HANDLE letter X" (letter - without one)
//   volkitreq list   prints "volume HANDLE letter X size BYTES" for each volume the caller sees
//   volkitreq save X PATH
//                    saves the RAM volume with the drive letter X into a new image at the DOS path PATH
//   volkitreq shutdown-save X on|off
//                    sets or clears the RAM volume's property of being saved to its image at shutdown
//   volkitreq remove X
//                    removes the RAM volume with the drive letter X (its letters, then the volume, wiped)
//   volkitreq reboot [force]
//                    asks the machine to restart (VolkitReboot, forced with "force"); says "restarting"
//   volkitreq events COUNT SECONDS
//                    says "registered" and prints "event CODE volume HANDLE" for each engine event the
//                    library's event thread hands over, until COUNT came (exit 0) or SECONDS passed
//
// Exit 0 on success, 1 on a failure (the library's error code printed), 2 on bad usage.
#include "Volkit.h"
#include "VolumeOptions.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: volkitreq create --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--label TEXT] "
                     "[--letter X] [--image PATH]\n"
                     "       volkitreq list | save X PATH | shutdown-save X on|off | remove X | events COUNT SECONDS\n"
                     "       volkitreq reboot [force]\n";

// The engine's events as the library's event thread hands them over.
std::mutex g_EventsLock;
std::condition_variable g_EventCame;
std::vector<std::pair<uint64_t, uint32_t>> g_Events;

void OnEvent(uint64_t volume, uint32_t code) {
    std::lock_guard<std::mutex> guard(g_EventsLock);
    g_Events.emplace_back(volume, code);
    g_EventCame.notify_all();
}

int Fail(const char* step) {
    std::printf("%s failed: error %u\n", step, VolkitGetErrorCode());
    return ExitFailed;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool ParseLetter(const std::string& text, uint16_t* letter) {
    if (text.size() != 1) return false;
    *letter = VolkitLetterToUpper((uint16_t)(unsigned char)text[0]);
    return *letter >= 'A' && *letter <= 'Z';
}

int Create(const std::vector<std::string>& arguments) {
    uint64_t size = 0;
    uint32_t fileSystem = FILE_SYSTEM_FAT32;
    std::string label = "RAMDISK";
    uint16_t letter = 0;
    std::u16string image;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size()) return ExitUsage;
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        if (option == "--size") {
            auto parsed = engineclient::ParseNumber(value, true);
            if (!parsed || !*parsed) return ExitUsage;
            size = *parsed;
        } else if (option == "--fs") {
            auto code = engineclient::ParseFileSystem(value);
            if (!code) return ExitUsage;
            fileSystem = *code;
        } else if (option == "--label") {
            label = value;
        } else if (option == "--letter") {
            if (!ParseLetter(value, &letter)) return ExitUsage;
        } else if (option == "--image") {
            image = Wide(value);
        } else {
            return ExitUsage;
        }
    }
    if (!size && image.empty()) return ExitUsage;
    MountResult result{};
    bool made = image.empty() ? VolkitCreateMemoryVolumeEx(size, nullptr, 0, 0, fileSystem, 0, label.c_str(), &result)
                              : VolkitCreateMemoryVolume(size, image.c_str(), 0, &result);
    if (!made) return Fail("create");
    if (letter && !VolkitCreateLink(result.VolumeHandle, 0, letter, 0)) {
        int failed = Fail("letter");
        VolkitUnmountEx(result.VolumeHandle, 1, 1);
        return failed;
    }
    // The engine tells every client of a new volume: the event comes as a user APC to the library's event
    // thread, which runs in this program.
    std::unique_lock<std::mutex> guard(g_EventsLock);
    bool told = g_EventCame.wait_for(guard, std::chrono::seconds(10), [&] {
        for (auto& [volume, code] : g_Events) {
            if (volume == result.VolumeHandle && code == MEMV_EVENT_VOLUME_CREATED) return true;
        }
        return false;
    });
    if (!told) {
        std::printf("no creation event came for volume 0x%llX\n", (unsigned long long)result.VolumeHandle);
        return ExitFailed;
    }
    std::printf("volume 0x%llX letter %c\n", (unsigned long long)result.VolumeHandle, letter ? (char)letter : '-');
    return 0;
}

int List() {
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    if (!VolkitGetVolumes(&count, &handles)) return Fail("list");
    int exit = 0;
    for (uint32_t i = 0; i < count; i++) {
        VolumeInformation information{};
        if (!VolkitQueryVolumeInformation(handles[i], &information)) {
            exit = Fail("query");
            continue;
        }
        std::printf("volume 0x%llX letter %c size %llu\n", (unsigned long long)handles[i],
                    information.DriveLetter ? (char)information.DriveLetter : '-',
                    (unsigned long long)information.VolumeSize);
    }
    void* block = handles;
    VolkitFree(&block);
    return exit;
}

int Save(const std::vector<std::string>& arguments) {
    uint16_t letter;
    if (arguments.size() != 2 || !ParseLetter(arguments[0], &letter)) return ExitUsage;
    uint64_t volume = 0;
    if (!VolkitFindVolumeByLetter(letter, &volume)) return Fail("find");
    if (!VolkitSaveImageEx(volume, 0, Wide(arguments[1]).c_str())) return Fail("save");
    std::printf("saved volume 0x%llX into %s\n", (unsigned long long)volume, arguments[1].c_str());
    return 0;
}

int ShutdownSave(const std::vector<std::string>& arguments) {
    uint16_t letter;
    if (arguments.size() != 2 || !ParseLetter(arguments[0], &letter) || (arguments[1] != "on" && arguments[1] != "off"))
        return ExitUsage;
    uint64_t volume = 0;
    if (!VolkitFindVolumeByLetter(letter, &volume)) return Fail("find");
    const bool on = arguments[1] == "on";
    if (!VolkitSetProperties(volume, on ? VOLUME_PROPERTY_SAVE_ON_SHUTDOWN : 0,
                             on ? 0 : VOLUME_PROPERTY_SAVE_ON_SHUTDOWN))
        return Fail("properties");
    std::printf("volume 0x%llX saved at shutdown: %s\n", (unsigned long long)volume, arguments[1].c_str());
    return 0;
}

int Listen(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) return ExitUsage;
    auto count = engineclient::ParseNumber(arguments[0], false);
    auto seconds = engineclient::ParseNumber(arguments[1], false);
    if (!count || !seconds) return ExitUsage;
    std::printf("registered\n");
    std::fflush(stdout);
    size_t printed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    std::unique_lock<std::mutex> guard(g_EventsLock);
    while (printed < *count) {
        if (!g_EventCame.wait_until(guard, deadline, [&] { return g_Events.size() > printed; })) break;
        for (; printed < g_Events.size() && printed < *count; printed++) {
            std::printf("event %u volume 0x%llX\n", g_Events[printed].second,
                        (unsigned long long)g_Events[printed].first);
        }
        std::fflush(stdout);
    }
    return printed >= *count ? 0 : ExitFailed;
}

int Remove(const std::vector<std::string>& arguments) {
    uint16_t letter;
    if (arguments.size() != 1 || !ParseLetter(arguments[0], &letter)) return ExitUsage;
    uint64_t volume = 0;
    if (!VolkitFindVolumeByLetter(letter, &volume)) return Fail("find");
    if (!VolkitDeleteLink(volume, 0)) return Fail("letter removal");
    if (!VolkitUnmountEx(volume, 0, 1)) return Fail("unmount");
    std::printf("removed volume 0x%llX\n", (unsigned long long)volume);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::string command = argv[1];
    std::vector<std::string> arguments(argv + 2, argv + argc);
    // The restart needs no engine; once the machine has taken it the program makes no more calls.
    if (command == "reboot" && (arguments.empty() || (arguments.size() == 1 && arguments[0] == "force"))) {
        if (!VolkitReboot(arguments.empty() ? 0 : 1)) return Fail("restart");
        std::printf("restarting\n");
        std::fflush(stdout);
        return 0;
    }
    if (!VolkitInitialize(OnEvent)) return Fail("start");
    int exit = ExitUsage;
    if (command == "create")
        exit = Create(arguments);
    else if (command == "list" && arguments.empty())
        exit = List();
    else if (command == "save")
        exit = Save(arguments);
    else if (command == "shutdown-save")
        exit = ShutdownSave(arguments);
    else if (command == "remove")
        exit = Remove(arguments);
    else if (command == "events")
        exit = Listen(arguments);
    VolkitInitialize(nullptr);
    // The event thread has ended, but its end reached this thread through the machine, which the thread
    // sanitizer cannot see: taking the events' lock once orders its last event before the events go at
    // exit.
    { std::lock_guard<std::mutex> guard(g_EventsLock); }
    if (exit == ExitUsage) std::fputs(Usage, stderr);
    std::fflush(stdout);
    return exit;
}
