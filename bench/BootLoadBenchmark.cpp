// The boot load of a 1 GiB stored disk with an image (its store opened as the boot mount opens it: RAM
// reserved, the image read into it) beside reading the image file into fresh memory with pread, in the
// same run. Prints the best of a few rounds of each and the ratio of the two rates (1.0: the load is as
// fast as the plain read).
#include "BenchMachine.h"
#include "BootAutoMount.h"
#include "ImageFile.h"
#include "StoreOpen.h"

#include <sim/HostDrives.h>
#include <sim/Process.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t kBytes = GiB;

// The image's data read into new anonymous memory, 1 MiB at a time.
bool ReadIntoMemory(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto* memory =
        static_cast<unsigned char*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    bool ok = memory != MAP_FAILED;
    for (uint64_t at = 0; ok && at < kBytes; at += MiB)
        ok = pread(fd, memory + at, MiB, (off_t)(4096 + at)) == (ssize_t)MiB;
    if (memory != MAP_FAILED) munmap(memory, kBytes);
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    BenchMachine bench(3 * GiB);

    // A full image of 1 GiB whose every block holds data (no holes the load could skip).
    std::filesystem::path host = std::filesystem::path(sim::HostDriveFolder('C')) / "bench";
    std::filesystem::create_directories(host);
    std::string hostFile = (host / "boot.img").string();
    std::u16string path = u"\\??\\C:\\bench\\boot.img";
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    VolumeStore* created = nullptr;
    if (!NT_SUCCESS(CreateImageFile(&name, IMAGE_KIND_VOLUME, kBytes, TRUE, &created))) {
        std::fprintf(stderr, "image not created\n");
        return 1;
    }
    DestroyStore(&created, FALSE);
    {
        int fd = open(hostFile.c_str(), O_WRONLY | O_CLOEXEC);
        std::vector<unsigned char> pattern(MiB);
        for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 131 + 7);
        for (uint64_t at = 0; fd >= 0 && at < kBytes; at += MiB) {
            pattern[0] = (unsigned char)(at >> 20);
            if (pwrite(fd, pattern.data(), MiB, (off_t)(4096 + at)) != (ssize_t)MiB) return 1;
        }
        if (fd >= 0) close(fd);
    }

    // The stored record of the disk: RAM of the image's size, loaded from it.
    std::vector<unsigned char> record(sizeof(AutoVolumeRecord) + path.size() * 2);
    AutoVolumeRecord fixed{};
    fixed.DriveLetter = u'R';
    fixed.MountFlags = MEMV_MOUNT_MEMORY;
    fixed.VolumeSize = kBytes;
    fixed.PathLength = (uint16_t)(path.size() * 2);
    std::memcpy(record.data(), &fixed, sizeof(fixed));
    std::memcpy(record.data() + sizeof(fixed), path.data(), path.size() * 2);

    double load = 1e9, read = 1e9;
    bool ok = true;
    for (int round = 0; round < rounds; round++) {
        // Both read the same file through the host's page cache: the first round warms it for both.
        read = std::min(read, Seconds([&] { return ReadIntoMemory(hostFile); }, &ok));
        load = std::min(load, Seconds(
                                  [&] {
                                      VolumeStore* store = nullptr;
                                      auto* r = reinterpret_cast<const AutoVolumeRecord*>(record.data());
                                      bool opened = NT_SUCCESS(OpenAutoVolumeStore(r, &store));
                                      DestroyStore(&store, FALSE);
                                      return opened;
                                  },
                                  &ok));
    }
    std::filesystem::remove(hostFile);
    if (!ok) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    double gb = kBytes / 1e9;
    std::printf("%-34s %8.0f MB/s\n", "boot load of a 1 GiB stored disk", gb * 1000 / load);
    std::printf("%-34s %8.0f MB/s\n", "pread of the image into memory", gb * 1000 / read);
    std::printf("%-34s %8.2f (target >= 0.9)\n", "ratio", read / load);
    return 0;
}
