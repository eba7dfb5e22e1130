// The boot load of a 1 GiB stored disk with an image (its store opened as the boot mount opens it: RAM
// reserved, the image read into it) beside reading the image file with pread into memory of the same state,
// in the same run, in two cases:
//
//   first load     into memory never touched: the load into a new machine's RAM, the read into new anonymous
//                  memory; both pay a page fault and a zero-fill per page, as the load at boot does, and
//                  neither the freeing of its memory (the load's store gives its frames back to the machine,
//                  whose memory file goes only at its end).
//   touched        into memory already used: the load into the frames an earlier load had (the machine hands
//                  out the lowest free frames first), the read into a buffer written before.
//
// Both read the same file through the host's page cache, warmed before the first round. Prints the best of
// a few rounds of each and the ratio of the two rates (1.0: the load is as fast as the plain read).
#include "BenchMachine.h"
#include "BootAutoMount.h"
#include "HostBuffer.h"
#include "ImageFile.h"
#include "StoreOpen.h"

#include <sim/HostDrives.h>
#include <sim/Process.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t kBytes = GiB;
// The machine's RAM: the store and little else, so that a later load reuses the frames of an earlier one.
constexpr uint64_t kMachineBytes = kBytes + 64 * MiB;

// The image's data read into memory, 1 MiB at a time.
bool ReadInto(const std::string& file, unsigned char* memory) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < kBytes; at += MiB)
        ok = pread(fd, memory + at, MiB, (off_t)(4096 + at)) == (ssize_t)MiB;
    close(fd);
    return ok;
}

// The seconds of a read into new memory, which goes after the timing as a machine's frames do (the load's
// store gives them back to the machine, not to the host).
double SecondsIntoNewMemory(const std::string& file, bool* ok) {
    HostBuffer memory(kBytes, false);
    return Seconds([&] { return memory.Data() && ReadInto(file, memory.Data()); }, ok);
}

// A full image of 1 GiB whose every block holds data (no holes the load could skip), made in a machine's C:.
bool MakeImage(const std::string& hostFile, UNICODE_STRING* name) {
    VolumeStore* created = nullptr;
    if (!NT_SUCCESS(CreateImageFile(name, IMAGE_KIND_VOLUME, kBytes, TRUE, &created))) return false;
    DestroyStore(&created, FALSE);
    int fd = open(hostFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> pattern(MiB);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 131 + 7);
    bool ok = true;
    for (uint64_t at = 0; ok && at < kBytes; at += MiB) {
        pattern[0] = (unsigned char)(at >> 20);
        ok = pwrite(fd, pattern.data(), MiB, (off_t)(4096 + at)) == (ssize_t)MiB;
    }
    close(fd);
    return ok;
}

// The image's folder in the running machine's C:, made when missing.
std::filesystem::path ImageFolder() {
    std::filesystem::path host = std::filesystem::path(sim::HostDriveFolder('C')) / "bench";
    std::filesystem::create_directories(host);
    return host;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::u16string path = u"\\??\\C:\\bench\\boot.img";
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};

    // The stored record of the disk: RAM of the image's size, loaded from it.
    std::vector<unsigned char> record(sizeof(AutoVolumeRecord) + path.size() * 2);
    AutoVolumeRecord fixed{};
    fixed.DriveLetter = u'R';
    fixed.MountFlags = MEMV_MOUNT_MEMORY;
    fixed.VolumeSize = kBytes;
    fixed.PathLength = (uint16_t)(path.size() * 2);
    std::memcpy(record.data(), &fixed, sizeof(fixed));
    std::memcpy(record.data() + sizeof(fixed), path.data(), path.size() * 2);
    auto bootLoad = [&] {
        VolumeStore* store = nullptr;
        bool opened = NT_SUCCESS(OpenAutoVolumeStore(reinterpret_cast<const AutoVolumeRecord*>(record.data()), &store));
        DestroyStore(&store, FALSE);
        return opened;
    };

    // The image lives outside the machines, each machine's C: holding a hard link to it.
    std::filesystem::path outside = std::filesystem::temp_directory_path() / ("boot-load-" + std::to_string(getpid()));
    std::filesystem::create_directories(outside);
    std::string image = (outside / "boot.img").string();
    bool ok = true;
    {
        BenchMachine bench(kMachineBytes);
        std::string inMachine = (ImageFolder() / "boot.img").string();
        ok = MakeImage(inMachine, &name);
        if (ok) std::filesystem::rename(inMachine, image);
    }
    if (ok) SecondsIntoNewMemory(image, &ok); // warms the page cache for both sides
    auto linkImage = [&] {
        std::error_code error;
        std::filesystem::create_hard_link(image, ImageFolder() / "boot.img", error);
        return !error;
    };

    // First loads: a new machine for every load, new memory for every read.
    double firstLoad = 1e9, firstRead = 1e9;
    for (int round = 0; ok && round < rounds; round++) {
        firstRead = std::min(firstRead, SecondsIntoNewMemory(image, &ok));
        BenchMachine bench(kMachineBytes);
        ok = ok && linkImage();
        if (ok) firstLoad = std::min(firstLoad, Seconds(bootLoad, &ok));
    }

    // Loads into touched memory: one machine whose frames an untimed load has used, one buffer written once.
    double touchedLoad = 1e9, touchedRead = 1e9;
    if (ok) {
        BenchMachine bench(kMachineBytes);
        ok = linkImage() && bootLoad();
        HostBuffer buffer(kBytes, true);
        ok = ok && buffer.Data();
        for (int round = 0; ok && round < rounds; round++) {
            touchedRead = std::min(touchedRead, Seconds([&] { return ReadInto(image, buffer.Data()); }, &ok));
            touchedLoad = std::min(touchedLoad, Seconds(bootLoad, &ok));
        }
    }
    std::filesystem::remove_all(outside);
    if (!ok) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    double gb = kBytes / 1e9;
    std::printf("%-44s %8.0f MB/s\n", "first boot load of a 1 GiB stored disk", gb * 1000 / firstLoad);
    std::printf("%-44s %8.0f MB/s\n", "pread of the image into new memory", gb * 1000 / firstRead);
    std::printf("%-44s %8.0f MB/s\n", "boot load into touched memory", gb * 1000 / touchedLoad);
    std::printf("%-44s %8.0f MB/s\n", "pread of the image into touched memory", gb * 1000 / touchedRead);
    std::printf("%-44s %8.2f (target >= 0.9)\n", "ratio first load", firstRead / firstLoad);
    std::printf("%-44s %8.2f (target >= 0.9)\n", "ratio load into touched memory", touchedRead / touchedLoad);
    return 0;
}
