// Image saves and loads of a 1 GiB RAM volume beside plain file work of the same size, measured in the same
// run, with the ratios printed at the end (baseline time / engine time; 1.0: as fast as the baseline).
//
//   full save       SaveVolumeImage of the whole volume into a new file (what IOCTL_MEMV_SAVE_IMAGE does),
//                   which ends with the file flushed to disk, beside a copy of a 1 GiB file into a new file
//                   flushed to disk the same way (fsync): both are as durable.
//   changed blocks  a changed-blocks save into the volume's own image after 256 writes of 4 KiB at scattered
//                   offsets (1 MiB), beside its physical limit: the same 256 blocks written with pwrite into
//                   a 1 GiB file already on disk, then one fsync (one flush's latency is most of either).
//   load            a new RAM store loaded from the saved image, beside reading the file into memory, both
//                   into memory already touched: the load into the frames an untimed load had before (the
//                   machine hands out the lowest free frames first), the read into a buffer written before.
//                   The baselines' buffers start on a page boundary, as the frames do (HostBuffer.h).
//                   The first load into untouched memory, as at boot, is boot_load_bench's.
//
// Targets: full save >= 0.90 of the copy, changed blocks <= 1.5 x the pwrite baseline, load >= 0.90 of the
// read. The disk space the full save's image takes (its allocated blocks) is printed beside its length, and
// so is that of a full save of the volume when it is all zeros but one 4 KiB block in every 32 MiB.
// Each figure is the best of SAVE_BENCH_ROUNDS rounds (3).
#include "BenchMachine.h"
#include "HostBuffer.h"
#include "OwnedUnicodeString.h"
#include "StoreIo.h"
#include "StoreOpen.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"
#include "VolumeStore.h"

#include <sim/Process.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t kBytes = GiB;

UNICODE_STRING Counted(std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
}

// Copies a file into a new one through a 32 MiB buffer, as cp does, and flushes the copy to disk.
bool DurableCopy(const std::string& from, const std::string& to) {
    std::filesystem::remove(to);
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HostBuffer buffer(32 * MiB, true);
    bool ok = in >= 0 && out >= 0 && buffer.Data();
    for (off_t at = 0; ok;) {
        ssize_t got = pread(in, buffer.Data(), 32 * MiB, at);
        if (got <= 0) break;
        ok = pwrite(out, buffer.Data(), (size_t)got, at) == got;
        at += got;
    }
    ok = ok && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

// Writes each block at the data offset of an image (after its 4 KiB header block) and flushes the file once.
bool WriteBlocksDurably(const std::string& to, const std::vector<uint64_t>& offsets, const unsigned char* block) {
    int out = open(to.c_str(), O_WRONLY);
    bool ok = out >= 0;
    for (uint64_t offset : offsets) ok = ok && pwrite(out, block, 4096, (off_t)(4096 + offset)) == 4096;
    ok = ok && fsync(out) == 0;
    if (out >= 0) close(out);
    return ok;
}

// Writes back every dirty page of the host and waits for it, so that a timed step starts from a quiet disk.
void Settle() { ::sync(); }

// Reads a file into memory of kBytes + 8192 bytes.
bool ReadIntoMemory(const std::string& from, unsigned char* memory) {
    int in = open(from.c_str(), O_RDONLY);
    bool ok = in >= 0;
    for (uint64_t at = 0; ok && at < kBytes + 8192;) {
        ssize_t got = pread(in, memory + at, std::min<uint64_t>(32 * MiB, kBytes + 8192 - at), (off_t)at);
        if (got <= 0) break;
        at += (uint64_t)got;
    }
    if (in >= 0) close(in);
    return ok;
}

// A new RAM store loaded from the image, destroyed again.
bool LoadImage(UNICODE_STRING* path) {
    VolumeStore* loaded = nullptr;
    ULONG status = 0;
    if (!NT_SUCCESS(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, path, &loaded, &status))) return false;
    DestroyStore(&loaded, FALSE);
    return true;
}

} // namespace

int main() {
    int rounds = 3;
    if (const char* text = std::getenv("SAVE_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(text));
    BenchMachine bench(4 * GiB);
    if (!bench.LoadEngine(SAVE_BENCH_DRIVER)) return 1;

    // The volume: every 32 MiB piece holds data, so that a full save writes all of it.
    VolumeObject* volume = bench.CreateRamVolume(kBytes);
    if (!volume) return 1;
    VolumeStore* store = volume->Store;
    std::vector<unsigned char> pattern(MiB);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 131 + 7);
    for (uint64_t at = 0; at < kBytes; at += MiB) {
        pattern[0] = (unsigned char)(at >> 20);
        IO_STATUS_BLOCK iosb;
        WriteStore(store, 0, pattern.data(), at, (ULONG)MiB, &iosb);
    }
    std::filesystem::path folder = std::filesystem::path(sim::HostDriveFolder('C')) / "bench";
    std::filesystem::create_directories(folder);
    std::u16string own = u"\\??\\C:\\bench\\own.img", fresh = u"\\??\\C:\\bench\\fresh.img";
    UNICODE_STRING ownPath = Counted(own), freshPath = Counted(fresh);
    DuplicateUnicodeString(&store->ImagePath, &ownPath);
    bool ok = NT_SUCCESS(SaveVolumeImage(volume, 0, nullptr)); // the own image, and the copy's source
    std::string source = (folder / "own.img").string(), copy = (folder / "copy.img").string();

    // The memory both sides of the load measure into, touched before: the read's buffer, and the frames of an
    // untimed load.
    HostBuffer readBuffer(kBytes + 8192, true), block(4096, true);
    if (!readBuffer.Data() || !block.Data()) return 1;
    std::memset(block.Data(), 0x5C, 4096);
    ok = ok && LoadImage(&ownPath);

    double save = 1e9, durable = 1e9, changed = 1e9, blocks = 1e9, load = 1e9, read = 1e9;
    std::mt19937_64 random(11);
    for (int round = 0; round < rounds && ok; round++) {
        // Each side writes a new file, after what earlier steps left to write back has gone to disk: else
        // whichever comes second pays for the first one's writeback.
        std::filesystem::remove(folder / "fresh.img");
        Settle();
        save = std::min(save, Seconds([&] { return NT_SUCCESS(SaveVolumeImage(volume, 0, &freshPath)); }, &ok));
        std::filesystem::remove(copy);
        Settle();
        durable = std::min(durable, Seconds([&] { return DurableCopy(source, copy); }, &ok));
        std::vector<uint64_t> offsets(256);
        for (uint64_t& offset : offsets) {
            offset = (random() % (kBytes / 4096)) * 4096;
            IO_STATUS_BLOCK iosb;
            WriteStore(store, 0, block.Data(), offset, 4096, &iosb);
        }
        Settle();
        changed = std::min(
            changed,
            Seconds([&] { return NT_SUCCESS(SaveVolumeImage(volume, SAVE_FLAG_CHANGED_BLOCKS, nullptr)); }, &ok));
        // The copy is a whole image on disk, as the own image is.
        Settle();
        blocks = std::min(blocks, Seconds([&] { return WriteBlocksDurably(copy, offsets, block.Data()); }, &ok));
        Settle();
        load = std::min(load, Seconds([&] { return LoadImage(&ownPath); }, &ok));
        Settle();
        read = std::min(read, Seconds([&] { return ReadIntoMemory(source, readBuffer.Data()); }, &ok));
    }
    // Then the volume as a fresh file system leaves it: zeros but for one 4 KiB block in every 32 MiB.
    std::vector<unsigned char> zeros(MiB, 0);
    for (uint64_t at = 0; at < kBytes; at += MiB) {
        IO_STATUS_BLOCK iosb;
        WriteStore(store, 0, zeros.data(), at, (ULONG)MiB, &iosb);
        if (at % (32 * MiB) == 0) WriteStore(store, 0, block.Data(), at + 64 * 1024, 4096, &iosb);
    }
    std::u16string sparse = u"\\??\\C:\\bench\\sparse.img";
    UNICODE_STRING sparsePath = Counted(sparse);
    Settle();
    double sparseSave = Seconds([&] { return NT_SUCCESS(SaveVolumeImage(volume, 0, &sparsePath)); }, &ok);
    if (!ok) std::fprintf(stderr, "a step failed\n");
    struct stat image {
    }, sparseImage{};
    stat((folder / "fresh.img").c_str(), &image);
    stat((folder / "sparse.img").c_str(), &sparseImage);
    std::printf("full save of 1 GiB         %8.1f ms\n", save * 1e3);
    std::printf("durable copy of 1 GiB      %8.1f ms\n", durable * 1e3);
    std::printf("changed-blocks save, 1 MiB %8.2f ms\n", changed * 1e3);
    std::printf("256 blocks pwrite + fsync  %8.2f ms\n", blocks * 1e3);
    std::printf("load of a 1 GiB image      %8.1f ms\n", load * 1e3);
    std::printf("read of 1 GiB into memory  %8.1f ms (both into touched memory)\n", read * 1e3);
    std::printf("full save's image          %8.1f MiB allocated of %.1f MiB\n", (double)image.st_blocks * 512 / MiB,
                (double)image.st_size / MiB);
    std::printf("full save, mostly zero     %8.1f ms, its image %.1f MiB allocated of %.1f MiB\n", sparseSave * 1e3,
                (double)sparseImage.st_blocks * 512 / MiB, (double)sparseImage.st_size / MiB);
    std::printf("ratio full save            %.2f of the durable copy (target >= 0.90)\n", durable / save);
    std::printf("ratio changed-blocks save  %.2f x the pwrite baseline (target <= 1.50); %.3f%% of the full save\n",
                changed / blocks, 100 * changed / save);
    std::printf("ratio load                 %.2f of the read into touched memory (target >= 0.90)\n", read / load);

    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    RequestVolumeRemoval(volume, TRUE, FALSE);
    std::filesystem::remove(copy);
    std::filesystem::remove(folder / "sparse.img");
    return ok ? 0 : 1;
}
