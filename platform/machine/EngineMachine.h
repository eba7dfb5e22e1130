// A simulated machine running the volume engine, and the requests a user-mode program sends it.
//
// Shared by the programs that boot a machine with the engine on it (memhost, volprobe): the drivers they
// load, the parsing of volume options, the create-volume record, and the calls a user-mode thread makes on
// the engine's control device and on a volume device.
#pragma once

#include "EngineProtocol.h"

#include <sim/Machine.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace enginemachine {

// ---- Options of a RAM volume ----

// A decimal number, with a K, M or G suffix when allowed.
std::optional<uint64_t> ParseNumber(const std::string& text, bool withSuffix);
// "fat", "fat32", "exfat" or "ntfs" to its FILE_SYSTEM_* code.
std::optional<uint32_t> ParseFileSystem(const std::string& text);
// The name a person gives the code ("FAT32"), "none" for FILE_SYSTEM_NONE.
const char* FileSystemName(uint32_t code);

struct VolumeOptions {
    uint64_t Size = 0;
    uint32_t FileSystem = FILE_SYSTEM_NONE;
    uint32_t ClusterSize = 0; // 0: the formatter's default; else a power of two
    std::string Label;
    uint32_t Node = 0;
};

// The FileSystem word of the request: the code, with log2 of the cluster size above it.
uint32_t FileSystemWord(const VolumeOptions& options);
// The IOCTL_MEMV_CREATE_MEMORY_VOLUME input: the record, the label and the two terminating zero bytes.
std::vector<uint8_t> CreateVolumeInput(const VolumeOptions& options);

// ---- The machine ----

// Loads the disk bus stand-in (service MEMDPort) and the engine (service MEMVEngine). On failure the step
// that failed is named in *failedStep and its status returned.
NTSTATUS StartEngine(sim::Machine& machine, const char** failedStep);

// Pool blocks still held by volumes: their records, store and header copies, their MDLs.
size_t VolumeBlocksLeft();
// Lets housekeeping destroy unmounted volumes, for at most a few seconds of machine time: on a manual clock
// the clock is moved in 100 ms steps, on the real clock the thread sleeps. TRUE when no volume block and no
// volume page is left.
bool WaitForVolumesGone(bool manualClock);

// ---- Requests of a user-mode thread ----

// Failure messages go to stderr as "<program>: <step>: 0xSTATUS".
void SetProgramName(const char* name);
// Prints the failure when the status is not a success; TRUE then.
bool Failed(const char* step, NTSTATUS status);

// A handle opened by NT name, synchronous, shared for read and write.
NTSTATUS OpenByName(const std::u16string& path, ACCESS_MASK access, HANDLE* handle);
NTSTATUS Control(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                 ULONG_PTR* returned = nullptr);
// The volume device's NT name (IOCTL_MEMV_GET_DEVICE_NAME, with a size probe first).
NTSTATUS DeviceName(HANDLE engine, uint64_t volumeHandle, std::u16string* name);
// Reads or writes exactly Length bytes at Offset; a short transfer is STATUS_END_OF_FILE.
NTSTATUS ReadAt(HANDLE volume, uint64_t offset, void* buffer, ULONG length);
NTSTATUS WriteAt(HANDLE volume, uint64_t offset, const void* buffer, ULONG length);
// Copies Size bytes of the volume device into the open host file; all-zero megabytes become holes.
bool CopyVolume(HANDLE volume, uint64_t size, FILE* out);

// UTF-16 to printable 8-bit text (characters above 0x7F as '?').
std::string Narrow(const std::u16string& text);

} // namespace enginemachine
