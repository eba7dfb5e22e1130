// The format request on a volume in service, from a user-mode program: each file system written over
// another, checked by its own checker and mounted at the next open; the lock that must be had before
// anything is written, and the refusals that leave the volume as it was.
#include "FileContents.h"
#include "HandlerTestSupport.h"

#include "PoolTags.h"

namespace {

constexpr uint32_t kFat32Small = FILE_SYSTEM_FAT32 | (9u << FILE_SYSTEM_CLUSTER_SHIFT); // 512-byte clusters

// The name of the file system the next open of the device mounts.
std::u16string MountedFileSystem(const std::u16string& device) {
    HANDLE volume = nullptr;
    if (!NT_SUCCESS(OpenDevice(device, GENERIC_READ, &volume))) return u"(no open)";
    std::vector<uint8_t> buffer(256);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status =
        NtQueryVolumeInformationFile(volume, &iosb, buffer.data(), (ULONG)buffer.size(), FileFsAttributeInformation);
    NtClose(volume);
    if (!NT_SUCCESS(status)) return u"(no answer)";
    auto* info = reinterpret_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(buffer.data());
    return std::u16string(info->FileSystemName, info->FileSystemNameLength / sizeof(WCHAR));
}

std::string Text(const std::u16string& text) { return engineclient::Narrow(text); }

class FormatRequest : public EngineDriverTest {
protected:
    void SetUp() override {
        EngineDriverTest::SetUp();
        alice_ = std::make_unique<sim::UserProcess>("app.exe", Identity("alice"));
    }
    void TearDown() override {
        alice_.reset();
        EngineDriverTest::TearDown();
    }

    // A RAM volume of alice's with a file system, and its device name.
    uint64_t CreateVolume(uint64_t size, uint32_t fileSystem, std::u16string* device, uint32_t mountFlags = 0) {
        uint64_t handle = 0;
        alice_->Run([&] {
            EngineClient engine;
            VolumeShape shape;
            shape.Size = size;
            shape.FileSystem = fileSystem;
            shape.Label = "OLD";
            shape.MountFlags |= mountFlags;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            handle = result.VolumeHandle;
            ASSERT_EQ(engine.DeviceName(handle, device), STATUS_SUCCESS);
        });
        return handle;
    }

    // Every byte of the volume, read through a new open of its device.
    std::string Contents(const std::u16string& device, uint64_t size) {
        std::string file = Scratch.File("contents.img");
        alice_->Run([&] {
            HANDLE volume = nullptr;
            ASSERT_EQ(OpenDevice(device, GENERIC_READ, &volume), STATUS_SUCCESS);
            CopyVolumeToFile(volume, size, file);
            NtClose(volume);
        });
        return FileContents(file);
    }

    void Unmount(uint64_t handle) {
        alice_->Run([&] {
            EngineClient engine;
            EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_SUCCESS);
        });
    }

    std::unique_ptr<sim::UserProcess> alice_;
};

struct FormatCase {
    const char* Name;
    uint64_t Size;
    uint32_t From;
    uint32_t To;
    const char* Label;
    const char* BlkidType;
    const char16_t* Mounted; // the file system name the next open finds
};

const FormatCase kFormatCases[] = {
    {"FatToNtfs", 16 * MiB, FILE_SYSTEM_FAT, FILE_SYSTEM_NTFS, "NEWNTFS", "ntfs", u"NTFS"},
    {"NtfsToFat", 16 * MiB, FILE_SYSTEM_NTFS, FILE_SYSTEM_FAT, "NEWFAT", "vfat", u"FAT"},
    {"FatToExFat", 16 * MiB, FILE_SYSTEM_FAT, FILE_SYSTEM_EXFAT, "NEWEXFAT", "exfat", u"exFAT"},
    {"ExFatToFat32", 64 * MiB, FILE_SYSTEM_EXFAT, kFat32Small, "NEWFAT32", "vfat", u"FAT32"},
    {"FatToFatAgain", 16 * MiB, FILE_SYSTEM_FAT, FILE_SYSTEM_FAT, "", "vfat", u"FAT"},
};

class FormatEachFileSystem : public FormatRequest, public ::testing::WithParamInterface<FormatCase> {};

// The new file system passes its checker, carries the label, is what the next open mounts, and nothing of
// what the volume held before is left in it.
TEST_P(FormatEachFileSystem, WritesACheckedFileSystemThatMountsNext) {
    const FormatCase& c = GetParam();
    std::u16string device;
    uint64_t handle = CreateVolume(c.Size, c.From, &device);
    const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> bytes(512);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 13 + 5);
        return bytes;
    }();
    alice_->Run([&] {
        HANDLE volume = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
        for (uint64_t at : {c.Size / 2, c.Size - 8192})
            ASSERT_EQ(WriteAt(volume, pattern.data(), 512, at), STATUS_SUCCESS);
        NtClose(volume);
        EngineClient engine;
        EXPECT_EQ(engine.Format(handle, c.To, 0, c.Label), STATUS_SUCCESS);
    });
    EXPECT_EQ(Text(MountedFileSystem(device)), Text(c.Mounted));
    std::string bytes = Contents(device, c.Size);
    Unmount(handle);

    std::string dump = Scratch.File("formatted.img");
    std::ofstream(dump, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    CommandResult check = CheckFileSystem(c.To, dump);
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    auto probe = Probe(dump);
    EXPECT_EQ(probe["TYPE"], c.BlkidType);
    if (*c.Label) {
        EXPECT_EQ(probe["LABEL"], c.Label);
    } else {
        EXPECT_EQ(probe.count("LABEL"), 0u) << "the old label does not survive";
    }
    EXPECT_EQ(bytes.find(std::string(pattern.begin(), pattern.end())), std::string::npos) << "old contents left";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FormatEachFileSystem, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// While another open of the volume stands, the lock cannot be had: after its attempts (about five seconds
// of the machine's time) the request answers that the volume is in use and the volume is byte for byte what
// it was. An open that goes during the attempts lets the format through.
TEST_F(FormatRequest, NothingIsWrittenWithoutTheVolumeLock) {
    struct Case {
        const char* Name;
        bool HoldLock;      // the other open holds FSCTL_LOCK_VOLUME itself
        uint64_t ReleaseMs; // the other open closes after this long; 0: it stays
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"another open of the volume", false, 0, STATUS_INVALID_DEVICE_STATE},
        {"another open holding the lock", true, 0, STATUS_INVALID_DEVICE_STATE},
        {"another open that goes after a second", false, 1000, STATUS_SUCCESS},
        {"a lock that goes after two seconds", true, 2000, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string device;
        uint64_t handle = CreateVolume(16 * MiB, FILE_SYSTEM_FAT, &device);
        const std::string before = Contents(device, 16 * MiB);
        HANDLE other = nullptr;
        alice_->Run([&] {
            ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &other), STATUS_SUCCESS);
            IO_STATUS_BLOCK iosb{};
            if (c.HoldLock) {
                ASSERT_EQ(
                    NtFsControlFile(other, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0),
                    STATUS_SUCCESS);
            }
        });
        NTSTATUS formatted = STATUS_PENDING;
        const ULONGLONG start = KeQueryInterruptTime();
        {
            UserThread formatter(*alice_, [&] {
                EngineClient engine;
                formatted = engine.Format(handle, FILE_SYSTEM_EXFAT, 0, "NEW");
            });
            if (c.ReleaseMs) {
                for (uint64_t passed = 0; passed < c.ReleaseMs; passed += 100) {
                    sim::WaitForIdle();
                    sim::AdvanceClockMs(100);
                }
                alice_->Run([&] { NtClose(other); });
                other = nullptr;
            }
            formatter.FinishWithClock(100);
        }
        const ULONGLONG waited = KeQueryInterruptTime() - start;
        if (other) alice_->Run([&] { NtClose(other); });
        EXPECT_EQ(formatted, c.Status);
        if (c.ReleaseMs) {
            EXPECT_EQ(Text(MountedFileSystem(device)), "exFAT") << "formatted once the other open went";
        } else {
            EXPECT_GE(waited, 45000000ull) << "nine waits of half a second";
            EXPECT_EQ(Text(MountedFileSystem(device)), "FAT");
            EXPECT_TRUE(Contents(device, 16 * MiB) == before) << "the volume was touched without its lock";
        }
        Unmount(handle);
        Settle();
    }
}

// Requests refused before the volume is touched: by the checks of the request and the volume, and by the
// formatter of each file system (a label longer than it takes, a volume smaller than it needs). The volume
// keeps its file system and every byte, the data written on it included.
TEST_F(FormatRequest, RefusalsLeaveTheVolumeAsItWas) {
    struct Case {
        const char* Name;
        uint64_t Size;
        uint32_t MountFlags;
        uint32_t FileSystem;
        const char* Label;
        bool OtherUser;
        bool WrongHandle;
        NTSTATUS Status;
    };
    const char* const kTwelve = "TWELVE_CHARS";
    const std::string thirtyThree(33, 'N');
    const char* const kThirtyThree = thirtyThree.c_str();
    const Case cases[] = {
        {"file system code 5", 16 * MiB, 0, 5, "NEW", false, false, STATUS_INVALID_PARAMETER},
        {"a cluster exponent of 32", 16 * MiB, 0, FILE_SYSTEM_FAT | (32u << FILE_SYSTEM_CLUSTER_SHIFT), "NEW", false,
         false, STATUS_INVALID_PARAMETER},
        {"another user's volume", 16 * MiB, 0, FILE_SYSTEM_NTFS, "NEW", true, false, STATUS_ACCESS_DENIED},
        {"a handle that names no volume", 16 * MiB, 0, FILE_SYSTEM_NTFS, "NEW", false, true, STATUS_INVALID_HANDLE},
        {"a read-only volume", 16 * MiB, MEMV_MOUNT_READ_ONLY, FILE_SYSTEM_NTFS, "NEW", false, false,
         STATUS_MEDIA_WRITE_PROTECTED},
        {"a FAT label of 12 characters", 16 * MiB, 0, FILE_SYSTEM_FAT, kTwelve, false, false, STATUS_INVALID_PARAMETER},
        {"a FAT32 label of 12 characters", 64 * MiB, 0, kFat32Small, kTwelve, false, false, STATUS_INVALID_PARAMETER},
        {"an exFAT label of 12 characters", 16 * MiB, 0, FILE_SYSTEM_EXFAT, kTwelve, false, false,
         STATUS_INVALID_PARAMETER},
        {"an NTFS label of 33 characters", 16 * MiB, 0, FILE_SYSTEM_NTFS, kThirtyThree, false, false,
         STATUS_INVALID_PARAMETER},
        {"NTFS on 1 MiB (it needs 5)", 1 * MiB, 0, FILE_SYSTEM_NTFS, "NEW", false, false, STATUS_INVALID_PARAMETER},
    };
    sim::UserProcess bob("other.exe", Identity("bob"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string device;
        uint64_t handle = CreateVolume(c.Size, FILE_SYSTEM_FAT, &device, c.MountFlags);
        if (!(c.MountFlags & MEMV_MOUNT_READ_ONLY)) {
            alice_->Run([&] {
                std::vector<uint8_t> data(4096);
                for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
                HANDLE volume = nullptr;
                ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
                EXPECT_EQ(WriteAt(volume, data.data(), (ULONG)data.size(), c.Size / 2), STATUS_SUCCESS);
                NtClose(volume);
            });
        }
        const std::string before = Contents(device, c.Size);
        auto format = [&] {
            EngineClient engine;
            EXPECT_EQ(engine.Format(c.WrongHandle ? handle ^ 0x1000 : handle, c.FileSystem, 0, c.Label), c.Status);
        };
        if (c.OtherUser)
            bob.Run(format);
        else
            alice_->Run(format);
        EXPECT_TRUE(Contents(device, c.Size) == before);
        EXPECT_EQ(Text(MountedFileSystem(device)), "FAT");
        Unmount(handle);
        Settle();
    }
}

// A formatter that fails once it has begun (here its first buffer cannot be had) leaves the range zeroed (it
// was cleared under the lock) and the old file system dismounted: the next open finds no file system on the
// volume rather than the old one over zeros.
TEST_F(FormatRequest, AFailedFormatterLeavesNoStaleFileSystem) {
    std::u16string device;
    const uint64_t size = 16 * MiB;
    uint64_t handle = CreateVolume(size, FILE_SYSTEM_FAT, &device);
    EXPECT_EQ(Text(MountedFileSystem(device)), "FAT");
    alice_->Run([&] {
        EngineClient engine;
        sim::FailAllPoolAllocations(TAG_FORMAT);
        EXPECT_EQ(engine.Format(handle, FILE_SYSTEM_NTFS, 0, "NOBUFFER"), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
    });
    EXPECT_EQ(Text(MountedFileSystem(device)), "RAW");
    EXPECT_TRUE(Contents(device, size) == std::string(size, '\0'));
    Unmount(handle);
}

// The compression state of the volume's root folder as its file system reports it, or the failure.
NTSTATUS RootCompression(const std::u16string& device, USHORT* format) {
    HANDLE root = nullptr;
    NTSTATUS status = OpenDevice(device + u"\\", FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &root);
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK iosb{};
    status = NtFsControlFile(root, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_COMPRESSION, nullptr, 0, format,
                             sizeof(*format));
    NtClose(root);
    return status;
}

// Which requests leave a compressed root: the compress option on NTFS whose clusters NTFS can compress, at
// creation and at a format; every other file system, cluster size or request leaves the root as it is.
TEST_F(FormatRequest, CompressionGate) {
    struct Case {
        const char* Name;
        uint32_t Created; // the FileSystem word of the create request
        uint32_t CreateOptions;
        uint32_t Formatted; // the FileSystem word of a format request after it, or 0 for none
        uint32_t FormatOptions;
        NTSTATUS Status; // of the query on the root
        USHORT Format;
    };
    constexpr uint32_t kNtfs4K = FILE_SYSTEM_NTFS | (12u << FILE_SYSTEM_CLUSTER_SHIFT);
    constexpr uint32_t kNtfs8K = FILE_SYSTEM_NTFS | (13u << FILE_SYSTEM_CLUSTER_SHIFT);
    constexpr uint32_t kNtfs64K = FILE_SYSTEM_NTFS | (16u << FILE_SYSTEM_CLUSTER_SHIFT);
    const Case cases[] = {
        {"created NTFS", FILE_SYSTEM_NTFS, FORMAT_OPTION_COMPRESS, 0, 0, STATUS_SUCCESS, COMPRESSION_FORMAT_LZNT1},
        {"created NTFS, 4 KiB clusters", kNtfs4K, FORMAT_OPTION_COMPRESS, 0, 0, STATUS_SUCCESS,
         COMPRESSION_FORMAT_LZNT1},
        {"created NTFS, 8 KiB clusters", kNtfs8K, FORMAT_OPTION_COMPRESS, 0, 0, STATUS_SUCCESS,
         COMPRESSION_FORMAT_NONE},
        {"created NTFS without the option", FILE_SYSTEM_NTFS, 0, 0, 0, STATUS_SUCCESS, COMPRESSION_FORMAT_NONE},
        {"created FAT", FILE_SYSTEM_FAT, FORMAT_OPTION_COMPRESS, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0xFFFF},
        {"formatted NTFS", FILE_SYSTEM_FAT, 0, FILE_SYSTEM_NTFS, FORMAT_OPTION_COMPRESS, STATUS_SUCCESS,
         COMPRESSION_FORMAT_LZNT1},
        {"formatted NTFS, 64 KiB clusters", FILE_SYSTEM_FAT, 0, kNtfs64K, FORMAT_OPTION_COMPRESS, STATUS_SUCCESS,
         COMPRESSION_FORMAT_NONE},
        {"formatted NTFS without the option", FILE_SYSTEM_NTFS, FORMAT_OPTION_COMPRESS, FILE_SYSTEM_NTFS, 0,
         STATUS_SUCCESS, COMPRESSION_FORMAT_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string device;
        uint64_t handle = 0;
        alice_->Run([&] {
            EngineClient engine;
            VolumeShape shape;
            shape.FileSystem = c.Created;
            shape.FormatOptions = c.CreateOptions;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            handle = result.VolumeHandle;
            ASSERT_EQ(engine.DeviceName(handle, &device), STATUS_SUCCESS);
            if (c.Formatted) {
                EXPECT_EQ(engine.Format(handle, c.Formatted, c.FormatOptions, ""), STATUS_SUCCESS);
            }
            USHORT format = 0xFFFF;
            EXPECT_EQ(RootCompression(device, &format), c.Status);
            EXPECT_EQ(format, c.Format);
        });
        Unmount(handle);
        Settle();
    }
}

} // namespace
