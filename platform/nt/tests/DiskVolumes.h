// Volumes made by the engine's formatters on a memory disk, for the file-system stand-in's tests: the
// disk's bytes are copied out to an image file for the independent tools (fsck.fat, mdir, fsck.exfat,
// dump.exfat, The Sleuth Kit's fls, ifind and istat, ntfsfix, ntfsls, ntfsinfo, blkid).
#pragma once

#include "EngineProtocol.h"
#include "FormatDispatch.h"
#include "LibraryState.h"
#include "MemoryDisk.h"
#include "ToolCommands.h"

#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

struct VolumeKind {
    const char* Name; // as FileFsAttributeInformation names it
    ULONG FileSystem; // the formatter's word
    size_t Bytes;
};

// One of each file system the stand-in serves.
inline const VolumeKind kVolumeKinds[] = {
    {"FAT", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), 16u << 20},
    {"FAT32", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 9), 40u << 20},
    {"exFAT", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), 16u << 20},
    {"NTFS", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NTFS, 0), 16u << 20},
};

// Free clusters by the file system's own tool.
inline ULONGLONG ToolFreeClusters(const std::string& kind, const std::string& path) {
    if (kind == "exFAT") return NumberNear(RunCommand("dump.exfat " + path).Output, "Free Clusters:");
    if (kind == "NTFS") return NumberNear(RunCommand("ntfsinfo -m " + path).Output, "Free Clusters:");
    std::string fsck = RunCommand("fsck.fat -n -v " + path).Output;
    size_t slash = fsck.find("files, ");
    if (slash == std::string::npos) return ~0ull;
    // "... N files, used/total clusters"
    ULONGLONG used = NumberNear(fsck, "files, ");
    ULONGLONG total = NumberNear(fsck.substr(slash), "/");
    return used == ~0ull || total == ~0ull ? ~0ull : total - used;
}

class DiskVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
        ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"MemoryDisk"), STATUS_SUCCESS);
        image = "/tmp/fs-folders-" + std::to_string(getpid()) + ".img";
    }
    void TearDown() override {
        disk.Delete();
        std::remove(image.c_str());
    }

    // Formats a fresh memory disk with the engine's formatter and creates its device.
    void MakeVolume(const VolumeKind& kind, const char* label = "Data") {
        disk.Delete();
        disk.Bytes.assign(kind.Bytes, 0);
        SectorWriterContext context{&disk.Bytes, 0, disk.Bytes.size(), &WriteBytes};
        ASSERT_EQ(FormatStoreRange(&context, 512, kind.FileSystem, label), STATUS_SUCCESS) << kind.Name;
        ASSERT_EQ(disk.Create(machine.Driver(u"MemoryDisk"), u"\\Device\\MemoryDisk0"), STATUS_SUCCESS);
    }
    // Writes the disk's bytes to the image file the tools read.
    const std::string& CopyOut() {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(disk.Bytes.data()), (std::streamsize)disk.Bytes.size());
        return image;
    }

    // An open of a path below the disk ("" for the volume itself, "\\" for its root folder).
    NTSTATUS Open(HANDLE* handle, const std::u16string& below, ULONG disposition = FILE_OPEN,
                  ULONG options = FILE_DIRECTORY_FILE, ACCESS_MASK access = FILE_LIST_DIRECTORY | SYNCHRONIZE,
                  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE, ULONG_PTR* information = nullptr) {
        std::u16string text = u"\\Device\\MemoryDisk0" + below;
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = ZwCreateFile(handle, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                       options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (information) *information = iosb.Information;
        return status;
    }
    NTSTATUS OpenVolume(HANDLE* handle) {
        return Open(handle, u"", FILE_OPEN, 0, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE);
    }
    // Creates a folder and closes it at once.
    NTSTATUS CreateFolder(const std::u16string& path, ULONG disposition = FILE_CREATE) {
        HANDLE handle;
        NTSTATUS status = Open(&handle, path, disposition);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    }
    template <typename Record>
    NTSTATUS QueryVolume(HANDLE handle, Record* record, FS_INFORMATION_CLASS cls) {
        IO_STATUS_BLOCK iosb{};
        return ZwQueryVolumeInformationFile(handle, &iosb, record, sizeof(*record), cls);
    }
    // Flushes the volume (NTFS writes out what libntfs-3g holds) so that its bytes can be copied out.
    void FlushVolume() {
        HANDLE volume;
        ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ZwFlushBuffersFile(volume, &iosb), STATUS_SUCCESS);
        ZwClose(volume);
    }

    sim::Machine machine;
    MemoryDisk disk;
    std::string image;

private:
    static NTSTATUS WriteBytes(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset,
                               UCHAR readFlag) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(context->Store);
        if (offset > bytes->size() || length > bytes->size() - offset) return STATUS_END_OF_FILE;
        if (readFlag == SECTOR_WRITER_READ)
            std::memcpy(buffer, bytes->data() + offset, length);
        else
            std::memcpy(bytes->data() + offset, buffer, length);
        return STATUS_SUCCESS;
    }
};
