// Image files through the control device: created with a file system (and refused or removed again when
// that fails), mounted as image-backed volumes, loaded into RAM volumes, native and raw; the volume's sectors
// and the host file agree, and the file systems pass their checkers.
#include "HandlerTestSupport.h"

#include "BusDiskAnswers.h"
#include "ImageFileChecks.h"

#include <sim/HostDrives.h>

#include <functional>

namespace {

// Each test here drives the engine as alice through App, with a fresh process per step, and checks
// the image files directly on the host through HostImage and the ImageFileChecks helpers.
class ImageRequests : public EngineDriverTest {
protected:
    // The user's program, started for each step and ended after it, so that handles it holds go with it.
    struct App {
        // The identity is always alice, so every request made through App comes from the owner of
        // the images folder.
        void Run(const std::function<void()>& body) {
            sim::UserProcess process("app.exe", Identity("alice"));
            process.Run(body);
        }
    } app;

    // Runs one create-image request in its own process and returns its status; whatever the
    // status, the request must report zero returned bytes.
    NTSTATUS CreateImage(const ImageShape& shape, const std::string& name) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        app.Run([&] {
            EngineClient engine;
            // Sentinels: a handler that left the returned count untouched would show 99 and fail
            // the check below.
            uint32_t output = 0xFFFFFFFF;
            ULONG_PTR returned = 99;
            status =
                engine.Send(IOCTL_MEMV_CREATE_IMAGE, CreateImageInput(shape, ImagePath(name)), &output, 4, &returned);
            EXPECT_EQ(returned, 0u) << "the request returns no data";
        });
        return status;
    }
};

// Checks when an existing file is replaced, and that a failed create removes its own file; every
// case uses its own file name so one case's leftovers cannot decide another's outcome.
TEST_F(ImageRequests, CreateImageReplacesOnlyWhenAskedAndRemovesWhatFailed) {
    struct Case {
        const char* Name;
        bool Exists;
        ImageShape Shape;
        NTSTATUS Status;
        bool FileAfter;         // a file at the path afterwards
        uint64_t FailWrite = 0; // the host write, counted from the request, that fails (0: none)
    };
    // Defaults give a 16 MiB volume image with no label; each case changes only what it tests.
    auto shape = [](bool overwrite, uint32_t fileSystem, const char* label = "", uint8_t kind = IMAGE_KIND_VOLUME,
                    uint64_t size = 16 * MiB) {
        ImageShape s;
        s.Overwrite = overwrite;
        s.FileSystem = fileSystem;
        s.Label = label;
        s.Kind = kind;
        s.Size = size;
        return s;
    };
    // A request refused for its parameters answers before the file is touched: one it was to replace stays.
    const Case cases[] = {
        {"new file", false, shape(false, FILE_SYSTEM_FAT, "NEWIMAGE"), STATUS_SUCCESS, true},
        {"existing file, no overwrite", true, shape(false, FILE_SYSTEM_FAT), STATUS_OBJECT_NAME_COLLISION, true},
        {"existing file, overwrite", true, shape(true, FILE_SYSTEM_FAT), STATUS_SUCCESS, true},
        {"new file, formatter refuses", false, shape(false, 5), STATUS_INVALID_PARAMETER, false},
        {"existing file, overwrite, file system 9", true, shape(true, 9), STATUS_INVALID_PARAMETER, true},
        {"existing file, overwrite, a 12-character FAT label", true, shape(true, FILE_SYSTEM_FAT, "TWELVE CHARS"),
         STATUS_INVALID_PARAMETER, true},
        {"existing file, overwrite, NTFS of 1 MiB", true, shape(true, FILE_SYSTEM_NTFS, "", IMAGE_KIND_VOLUME, MiB),
         STATUS_INVALID_PARAMETER, true},
        {"existing file, overwrite, exFAT of 512 KiB", true,
         shape(true, FILE_SYSTEM_EXFAT, "", IMAGE_KIND_VOLUME, MiB / 2), STATUS_INVALID_PARAMETER, true},
        {"existing file, overwrite, a disk too small for its partition", true,
         shape(true, FILE_SYSTEM_NONE, "", IMAGE_KIND_DISK, 0), STATUS_INVALID_PARAMETER, true},
        {"existing file, overwrite, unknown image kind", true, shape(true, FILE_SYSTEM_FAT, "", 3),
         STATUS_INVALID_PARAMETER, true},
        {"unknown image kind", false, shape(false, FILE_SYSTEM_FAT, "", 3), STATUS_INVALID_PARAMETER, false},
        // A write that fails once the file is made: the request's own file goes, even one it replaced.
        {"existing file, overwrite, a write fails", true, shape(true, FILE_SYSTEM_FAT), STATUS_DISK_FULL, false, 2},
    };
    // Not a valid image, so only a request that really rewrote the path would change these bytes.
    const std::string before = "an older file that must survive a refused request";
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Gives case0.img, case1.img and so on, one per row of the table.
        std::string name = "case" + std::to_string(index++) + ".img";
        fs::path host = HostImage(name);
        if (c.Exists) WriteHost(host, before);
        // The fault is armed just before the request and cleared right after it, whatever the
        // result, so that it cannot hit a later case.
        if (c.FailWrite) sim::FailHostFileWrite(c.FailWrite);
        EXPECT_EQ(CreateImage(c.Shape, name), c.Status);
        sim::ClearHostFileFaults();
        EXPECT_EQ(fs::exists(host), c.FileAfter);
        // A refused request on an existing file must leave its bytes unchanged, not just keep a
        // file at the path.
        if (c.Exists && c.FileAfter && c.Status != STATUS_SUCCESS) {
            EXPECT_TRUE(fs::exists(host) && ReadHost(host) == before) << "left untouched";
        }
        // Every successful row asks for 16 MiB of FAT, so the data size is the requested size and
        // fsck.fat is the right checker; the label, such as "NEWIMAGE", is compared only when one
        // was given.
        if (c.Status == STATUS_SUCCESS) {
            ExpectNativeImage(host, c.Shape.Size);
            std::string data = ExtractData(host, c.Shape.Size, Scratch.File(name + ".data"));
            CommandResult check = CheckFileSystem(FILE_SYSTEM_FAT, data);
            EXPECT_EQ(check.ExitCode, 0) << check.Output;
            if (!c.Shape.Label.empty()) {
                EXPECT_EQ(Probe(data)["LABEL"], c.Shape.Label);
            }
        }
    }
}

// Checks the layout and file system type that come out of each create request, as read by blkid
// and the host's checkers.
TEST_F(ImageRequests, CreateImageWritesTheFileSystemAsked) {
    struct Case {
        const char* Name;
        ImageShape Shape;
        const char* Type;
        const char* Version; // blkid's VERSION, when it reports one
    };
    // Every case uses the label "PROBE", so the label check below is the same for all of them.
    auto shape = [](uint64_t size, uint32_t fileSystem, uint8_t kind = IMAGE_KIND_VOLUME) {
        ImageShape s;
        s.Size = size;
        s.FileSystem = fileSystem;
        s.Kind = kind;
        s.Label = "PROBE";
        return s;
    };
    const Case cases[] = {
        {"FAT32 on a size FAT32 refuses falls back to FAT16", shape(32 * MiB, FILE_SYSTEM_FAT32), "vfat", "FAT16"},
        {"exFAT", shape(16 * MiB, FILE_SYSTEM_EXFAT), "exfat", nullptr},
        {"a disk: boot record, then FAT in one partition", shape(16 * MiB, FILE_SYSTEM_FAT, IMAGE_KIND_DISK), "vfat",
         nullptr},
        {"a size that is not a whole block is rounded up", shape(16 * MiB - 1000, FILE_SYSTEM_FAT), "vfat", nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string name = "fs" + std::to_string(index++) + ".img";
        ASSERT_EQ(CreateImage(c.Shape, name), STATUS_SUCCESS);
        // Rounds up to whole 4096-byte blocks: 16 MiB - 1000 = 16776216 bytes, plus 4095 and
        // divided by 4096 gives 4096 blocks, so the data size is back to 16777216.
        uint64_t dataSize = (c.Shape.Size + kBlock - 1) / kBlock * kBlock;
        ExpectNativeImage(HostImage(name), dataSize);
        uint64_t partition = 0;
        // A disk image holds a boot record; sfdisk must report a partition starting at sector 1,
        // so the file system begins 512 bytes into the data area.
        if (c.Shape.Kind == IMAGE_KIND_DISK) {
            std::string disk = ExtractData(HostImage(name), dataSize, Scratch.File(name + ".disk"));
            CommandResult layout = RunCommand("sfdisk --dump " + Quote(disk));
            EXPECT_NE(layout.Output.find("start=           1,"), std::string::npos) << layout.Output;
            partition = 512;
        }
        // For a disk this skips the first 512 bytes, so the checker sees the partition alone.
        std::string data = ExtractData(HostImage(name), dataSize, Scratch.File(name + ".data"), partition);
        // Only exFAT needs its own checker; the FAT32 request that falls back to FAT16 is still
        // checked with fsck.fat.
        uint32_t code = c.Shape.FileSystem == FILE_SYSTEM_EXFAT ? FILE_SYSTEM_EXFAT : FILE_SYSTEM_FAT;
        CommandResult check = CheckFileSystem(code, data);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = Probe(data);
        EXPECT_EQ(probe["TYPE"], c.Type);
        EXPECT_EQ(probe["LABEL"], "PROBE");
        // Only the first case has a VERSION to compare; it expects FAT16 because the FAT32 request
        // falls back to it at that size.
        if (c.Version) {
            EXPECT_EQ(probe["VERSION"], c.Version);
        }
    }
}

// A mounted image is the file: its sectors are the file's data area, writes reach the file, and the
// unmount leaves the file in place.
TEST_F(ImageRequests, MountedImageServesTheFile) {
    // Default shape: 16 MiB of FAT, plus a label to find later.
    ImageShape shape;
    shape.Label = "MOUNTED";
    ASSERT_EQ(CreateImage(shape, "mounted.img"), STATUS_SUCCESS);
    const fs::path host = HostImage("mounted.img");
    const std::string sector(512, '\x5A');
    // The last sector of the data area, 16 MiB - 512; the trailer block starts right after it.
    const uint64_t at = shape.Size - 512;
    app.Run([&] {
        EngineClient engine;
        // Flags 0: a native image with header and trailer blocks, served from the file rather than
        // copied into RAM.
        MountResult result = engine.Mount(IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("mounted.img")));
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        ASSERT_EQ(+result.ImageStatus, (uint32_t)IMAGE_STATUS_SUCCESS);
        uint64_t handle = result.VolumeHandle;
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_EQ(+info.VolumeSize, shape.Size);
        // The memory flag is clear: the sectors come from the file.
        EXPECT_EQ(info.Flags & VOLUME_FLAG_MEMORY, 0u);
        std::u16string path;
        EXPECT_EQ(engine.String(IOCTL_MEMV_GET_IMAGE_PATH, handle, &path), STATUS_SUCCESS);
        EXPECT_EQ(path, u"C:\\Users\\alice\\images\\mounted.img");

        std::u16string device;
        ASSERT_EQ(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, handle, &device), STATUS_SUCCESS);
        HANDLE volume = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
        std::string first(512, '\0');
        ASSERT_EQ(ReadAt(volume, first.data(), 512, 0), STATUS_SUCCESS);
        // Sector 0 of the volume is the file's bytes just after the 4096-byte header block.
        EXPECT_TRUE(first == ReadHost(host, kBlock, 512)) << "sector 0 is the file's data";
        ASSERT_EQ(WriteAt(volume, sector.data(), 512, at), STATUS_SUCCESS);
        // The handle is closed before an unmount without force, which would otherwise wait for
        // open files and fail.
        NtClose(volume);
        EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_SUCCESS);
    });
    // Housekeeping must destroy the volume and release the file before the host reads it.
    Settle();
    ASSERT_TRUE(fs::exists(host));
    // ExpectNativeImage then confirms that the write into the last data sector left the trailer
    // block intact.
    EXPECT_TRUE(ReadHost(host, kBlock + at, 512) == sector) << "the write reached the file";
    ExpectNativeImage(host, shape.Size);
}

// A RAM volume loaded from an image holds the image's data; the file stays as it was. A raw sector dump
// has no header to check, so it loads and mounts as it is.
TEST_F(ImageRequests, ImagesLoadIntoRamVolumes) {
    ImageShape shape;
    shape.Label = "LOADED";
    ASSERT_EQ(CreateImage(shape, "native.img"), STATUS_SUCCESS);
    const std::string native = ReadHost(HostImage("native.img"));
    // The raw image is the native file's data area alone, exactly 16 MiB with no header or
    // trailer.
    WriteHost(HostImage("raw.img"), native.substr(kBlock, shape.Size));
    struct Case {
        const char* Name;
        ULONG Code;
        std::vector<uint8_t> Input;
        bool Memory;
    };
    // Builds a load request for a file in the images folder; VolumeShape's default size is 16 MiB,
    // the size of both images.
    auto load = [&](const char* name, uint32_t flags) {
        VolumeShape volume;
        volume.ImagePath = ImagePath(name);
        volume.MountFlags |= flags;
        return CreateVolumeInput(volume);
    };
    const Case cases[] = {
        {"native image into RAM", IOCTL_MEMV_CREATE_MEMORY_VOLUME, load("native.img", 0), true},
        {"raw image into RAM", IOCTL_MEMV_CREATE_MEMORY_VOLUME, load("raw.img", MEMV_MOUNT_RAW_IMAGE), true},
        {"raw image mounted", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(MEMV_MOUNT_RAW_IMAGE, ImagePath("raw.img")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // One dump file serves every case; CopyVolumeToFile opens it with "wb", which truncates it
        // before each copy.
        std::string dump = Scratch.File("loaded.img");
        app.Run([&] {
            EngineClient engine;
            MountResult result = engine.Mount(c.Code, c.Input);
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            VolumeInfoReply info{};
            ASSERT_EQ(engine.Query(result.VolumeHandle, &info), STATUS_SUCCESS);
            EXPECT_EQ(+info.VolumeSize, shape.Size);
            // Loads into RAM set the memory flag; the raw mount is served from the file and leaves
            // it clear.
            EXPECT_EQ((info.Flags & VOLUME_FLAG_MEMORY) != 0, c.Memory);
            std::u16string path;
            EXPECT_EQ(engine.String(IOCTL_MEMV_GET_IMAGE_PATH, result.VolumeHandle, &path), STATUS_SUCCESS);
            EXPECT_NE(path.find(u"C:\\Users\\alice\\images\\"), std::u16string::npos);
            std::u16string device;
            ASSERT_EQ(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, result.VolumeHandle, &device), STATUS_SUCCESS);
            HANDLE volume = nullptr;
            ASSERT_EQ(OpenDevice(device, GENERIC_READ, &volume), STATUS_SUCCESS);
            CopyVolumeToFile(volume, shape.Size, dump);
            NtClose(volume);
            // The device handle is closed first, so this unmount without force can proceed.
            EXPECT_EQ(engine.Unmount(result.VolumeHandle, false, false), STATUS_SUCCESS);
        });
        Settle();
        // The dump is compared after Settle, once the volume is gone.
        EXPECT_TRUE(ReadHost(dump) == native.substr(kBlock, shape.Size)) << "the volume holds the image's data";
        EXPECT_EQ(Probe(dump)["LABEL"], "LOADED");
    }
    // Checked once after all three cases: neither the loads nor the raw mount changed the native
    // file.
    EXPECT_TRUE(ReadHost(HostImage("native.img")) == native) << "loading leaves the image file as it was";
}

// A refused mount or load creates no volume, answers why, and leaves the image file byte for byte as it was.
TEST_F(ImageRequests, RefusedMountsAndLoadsCreateNothing) {
    // Three blocks of 'j' with no image signature.
    WriteHost(HostImage("junk.img"), std::string(3 * kBlock, 'j'));
    // A damaged leading block, and a trailer of the right signature and version whose data size does not fit
    // the file: nothing may be repaired from it.
    auto block = [](uint32_t signature, uint64_t dataSize) {
        std::string bytes(kBlock, '\0');
        const uint32_t version = 1, dataOffset = kBlock;
        std::memcpy(&bytes[0], &signature, 4);
        std::memcpy(&bytes[4], &version, 4);
        std::memcpy(&bytes[84], &dataOffset, 4);
        std::memcpy(&bytes[88], &dataSize, 8);
        return bytes;
    };
    // The leading block has signature 0; the trailer is well formed but claims 1 MiB of data in a
    // file of 64 KiB plus two blocks.
    WriteHost(HostImage("trailer.img"),
              block(0, 64 * 1024) + std::string(64 * 1024, 'd') + block(kImageSignature, 1024 * 1024));
    // A correct header for 64 KiB of data, followed by 64 KiB plus one block of 'h', so the file
    // has the length of a native image; it is refused only because another process holds it open.
    WriteHost(HostImage("held.img"), block(kImageSignature, 64 * 1024) + std::string(64 * 1024 + kBlock, 'h'));
    // A damaged leading block whose good trailer could repair it, in a file the caller may not write.
    WriteHost(HostImage("readonly.img"),
              block(0, 64 * 1024) + std::string(64 * 1024, 'r') + block(kImageSignature, 64 * 1024));
    // The same in a file the caller may write, whose repair is made to fail.
    WriteHost(HostImage("repairable.img"),
              block(0, 64 * 1024) + std::string(64 * 1024, 'w') + block(kImageSignature, 64 * 1024));
    // With every write bit removed, a repair would have to open the file for writing, which the
    // caller is denied.
    fs::permissions(HostImage("readonly.img"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const char* const files[] = {"junk.img", "trailer.img", "held.img", "readonly.img", "repairable.img"};
    // A folder named like an image, for the cases that must be refused with
    // STATUS_FILE_IS_A_DIRECTORY.
    fs::create_directory(HostImage("v")); // a folder where an image is looked for
    std::vector<std::string> before;
    // Snapshot of each file, compared byte for byte at the end of the test.
    for (const char* name : files) before.push_back(ReadHost(HostImage(name)));

    auto load = [](const std::u16string& path) {
        VolumeShape volume;
        volume.ImagePath = path;
        return CreateVolumeInput(volume);
    };
    struct Case {
        const char* Name;
        ULONG Code;
        std::vector<uint8_t> Input;
        NTSTATUS Status;
        uint32_t ImageStatus;
    };
    const Case cases[] = {
        {"mount: no such file", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("none.img")),
         STATUS_OBJECT_NAME_NOT_FOUND, IMAGE_STATUS_OPEN_FAILED},
        {"load: no such file", IOCTL_MEMV_CREATE_MEMORY_VOLUME, load(ImagePath("none.img")),
         STATUS_OBJECT_NAME_NOT_FOUND, IMAGE_STATUS_OPEN_FAILED},
        {"mount: the file is held without sharing", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("held.img")),
         STATUS_SHARING_VIOLATION, IMAGE_STATUS_OPEN_FAILED},
        {"load: the file is held without sharing", IOCTL_MEMV_CREATE_MEMORY_VOLUME, load(ImagePath("held.img")),
         STATUS_SHARING_VIOLATION, IMAGE_STATUS_OPEN_FAILED},
        {"mount: not a native image", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("junk.img")),
         STATUS_FILE_CORRUPT_ERROR, IMAGE_STATUS_BAD_SIGNATURE},
        {"mount: a trailer that does not fit the file", IOCTL_MEMV_MOUNT_IMAGE,
         MountImageInput(0, ImagePath("trailer.img")), STATUS_FILE_INVALID, IMAGE_STATUS_BAD_HEADER},
        {"load: a trailer that does not fit the file", IOCTL_MEMV_CREATE_MEMORY_VOLUME, load(ImagePath("trailer.img")),
         STATUS_FILE_INVALID, IMAGE_STATUS_BAD_HEADER},
        {"mount: a damaged header the caller may not repair", IOCTL_MEMV_MOUNT_IMAGE,
         MountImageInput(0, ImagePath("readonly.img")), STATUS_ACCESS_DENIED, IMAGE_STATUS_OPEN_FAILED},
        {"load: a damaged header the caller may not repair", IOCTL_MEMV_CREATE_MEMORY_VOLUME,
         load(ImagePath("readonly.img")), STATUS_ACCESS_DENIED, IMAGE_STATUS_OPEN_FAILED},
        {"mount: a folder", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(0, ImagePath("v")), STATUS_FILE_IS_A_DIRECTORY,
         IMAGE_STATUS_OPEN_FAILED},
        {"raw mount: a folder", IOCTL_MEMV_MOUNT_IMAGE, MountImageInput(MEMV_MOUNT_RAW_IMAGE, ImagePath("v")),
         STATUS_FILE_IS_A_DIRECTORY, IMAGE_STATUS_OPEN_FAILED},
        {"raw load: a folder", IOCTL_MEMV_CREATE_MEMORY_VOLUME,
         [&] {
             VolumeShape volume;
             volume.ImagePath = ImagePath("v");
             volume.MountFlags |= MEMV_MOUNT_RAW_IMAGE;
             return CreateVolumeInput(volume);
         }(),
         STATUS_FILE_IS_A_DIRECTORY, IMAGE_STATUS_OPEN_FAILED},
        {"mount: disk mode whose disk the bus refuses", IOCTL_MEMV_MOUNT_IMAGE,
         MountImageInput(MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_RAW_IMAGE, ImagePath("junk.img")),
         STATUS_INSUFFICIENT_RESOURCES, IMAGE_STATUS_SUCCESS},
        {"mount: an odd path length", IOCTL_MEMV_MOUNT_IMAGE,
         [] {
             // The path length is 3 bytes, which cannot hold whole UTF-16 characters; the five
             // bytes appended after the record are the path data.
             std::vector<uint8_t> input = Bytes(MountImageRequest{0, 3});
             Append(input, "abc\0\0", 5);
             return input;
         }(),
         STATUS_OBJECT_PATH_SYNTAX_BAD, IMAGE_STATUS_OPEN_FAILED},
    };
    // Set before any case runs, so the disk-mode case fails at the bus after the raw file was
    // opened, which is why it expects IMAGE_STATUS_SUCCESS.
    ASSERT_EQ(RefuseBusDisks(STATUS_INSUFFICIENT_RESOURCES), STATUS_SUCCESS);
    // Another program holds held.img open and shares it with nobody.
    sim::UserProcess holder("holder.exe", Identity("alice"));
    HANDLE held = nullptr;
    // Opened with share access 0, so any other open of held.img, including the engine's, gets a
    // sharing violation while this handle is open.
    holder.Run([&] {
        std::u16string path = ImagePath("held.img");
        // The string points into path, which stays alive until NtCreateFile returns within this
        // lambda.
        UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(NtCreateFile(&held, FILE_GENERIC_READ, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                               FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0),
                  STATUS_SUCCESS);
    });
    // All the cases run in one process; after each one, the volume list must still be empty.
    app.Run([&] {
        EngineClient engine;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            MountResult result = engine.Mount(c.Code, c.Input);
            EXPECT_EQ(+result.NtStatus, (uint32_t)c.Status);
            // A refused request must answer with handle 0 as well as the statuses.
            EXPECT_EQ(+result.VolumeHandle, 0u);
            EXPECT_EQ(+result.ImageStatus, c.ImageStatus);
            EXPECT_TRUE(engine.Volumes().empty());
        }
        // A repair whose write fails is no success either.
        sim::FailHostFileWrite(1);
        MountResult result = engine.Mount(IOCTL_MEMV_CREATE_MEMORY_VOLUME, load(ImagePath("repairable.img")));
        sim::ClearHostFileFaults();
        EXPECT_EQ(+result.NtStatus, (uint32_t)STATUS_DISK_FULL);
        EXPECT_EQ(+result.ImageStatus, (uint32_t)IMAGE_STATUS_UNKNOWN);
        EXPECT_TRUE(engine.Volumes().empty());
    });
    // The holder closes held.img only after every request has seen the sharing violation.
    holder.Run([&] { NtClose(held); });
    // Every file, the failed repair included, must match its snapshot.
    for (size_t i = 0; i < std::size(files); i++)
        EXPECT_TRUE(ReadHost(HostImage(files[i])) == before[i]) << files[i] << " is left as it was";
}

// The engine opens image files with the caller's rights: a profile folder is its user's (and the
// administrators'), so another user can neither mount, load nor overwrite an image in it, and the file is
// left as it was; its owner and an administrator can.
TEST_F(ImageRequests, ImageFilesAreOpenedWithTheCallersRights) {
    enum Request { MountIt, LoadIt, OverwriteIt };
    struct Case {
        const char* Name;
        const char* User;
        bool Administrator;
        Request What;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"another user mounts", "bob", false, MountIt, STATUS_ACCESS_DENIED},
        {"another user loads into RAM", "bob", false, LoadIt, STATUS_ACCESS_DENIED},
        {"another user overwrites", "bob", false, OverwriteIt, STATUS_ACCESS_DENIED},
        {"the owner mounts", "alice", false, MountIt, STATUS_SUCCESS},
        {"the owner loads into RAM", "alice", false, LoadIt, STATUS_SUCCESS},
        {"the owner overwrites", "alice", false, OverwriteIt, STATUS_SUCCESS},
        {"an administrator mounts", "carol", true, MountIt, STATUS_SUCCESS},
        {"an administrator loads into RAM", "carol", true, LoadIt, STATUS_SUCCESS},
        {"an administrator overwrites", "carol", true, OverwriteIt, STATUS_SUCCESS},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new image for each case, named owned0.img, owned1.img and so on, created by alice
        // through App so that she owns it.
        std::string name = "owned" + std::to_string(index++) + ".img";
        ImageShape original;
        original.Label = "ALICES";
        ASSERT_EQ(CreateImage(original, name), STATUS_SUCCESS);
        const std::string before = ReadHost(HostImage(name));
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // carol is the only administrator identity here; bob is a plain user other than the owner.
        sim::UserProcess process("app.exe", Identity(c.User, c.Administrator));
        process.Run([&] {
            EngineClient engine;
            if (c.What == OverwriteIt) {
                ImageShape replacement;
                replacement.Overwrite = true;
                replacement.Label = "REPLACED";
                uint32_t output = 0;
                status = engine.Send(IOCTL_MEMV_CREATE_IMAGE, CreateImageInput(replacement, ImagePath(name)), &output,
                                     sizeof(output));
                // An overwrite yields only a request status; the mount and load paths below report
                // theirs in the MountResult.
                return;
            }
            VolumeShape load;
            load.ImagePath = ImagePath(name);
            // All-ones sentinels show any field the handler did not fill in.
            MountResult result{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu};
            // The base-class calls are used so the request's own status is asserted here while the
            // open's status is read from the result.
            ASSERT_EQ(c.What == MountIt
                          ? engine.engineclient::EngineClient::Mount(IOCTL_MEMV_MOUNT_IMAGE,
                                                                     MountImageInput(0, ImagePath(name)), &result)
                          : engine.engineclient::EngineClient::CreateVolume(CreateVolumeInput(load), &result),
                      STATUS_SUCCESS)
                << "the request itself is answered; the open's status is in its result";
            // The status of the open inside the request, which is compared with the case.
            status = (NTSTATUS)result.NtStatus;
            if (NT_SUCCESS(status)) {
                // A volume that was created is unmounted at once, so the next case starts with
                // none.
                EXPECT_EQ(engine.Unmount(result.VolumeHandle, false, true), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(+result.VolumeHandle, 0u);
                EXPECT_TRUE(engine.Volumes().empty()) << "a refused open leaves no volume";
            }
        });
        Settle();
        EXPECT_EQ(status, c.Status);
        ASSERT_TRUE(fs::exists(HostImage(name)));
        std::string after = ReadHost(HostImage(name));
        // A successful overwrite gives a new native image of the same 16 MiB size, carrying the
        // replacement's label.
        if (c.What == OverwriteIt && NT_SUCCESS(c.Status)) {
            EXPECT_FALSE(after == before) << "the image was replaced";
            ExpectNativeImage(HostImage(name), original.Size);
            std::string data = ExtractData(HostImage(name), original.Size, Scratch.File(name + ".data"));
            EXPECT_EQ(Probe(data)["LABEL"], "REPLACED");
        } else if (c.What != MountIt || !NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(after == before) << "the image is left byte for byte";
        }
    }
}

// A letter of the caller's logon linked to the image file itself names the file: the image path is that
// letter alone, not "R:\", the root of a folder it is not; a letter linked to the file's folder gives the
// letter, a backslash and the file's name.
TEST_F(ImageRequests, AnImagePathThroughALetterOfTheCallersLogon) {
    // The logon id is used below to build the name of R: in this logon's own DosDevices folder.
    const sim::UserIdentity alice{"alice", false, 1, {0x4711, 0}};
    const std::u16string folder = u"\\Device\\HarddiskVolume1\\Users\\alice\\images";
    struct Case {
        const char* Name;
        std::u16string Target; // of R: in alice's logon
        std::u16string Expected;
    };
    const Case cases[] = {
        {"the letter names the file", folder + u"\\linked.img", u"R:"},
        {"the letter names the file's folder", folder, u"R:\\linked.img"},
    };
    ASSERT_EQ(CreateImage(ImageShape(), "linked.img"), STATUS_SUCCESS);
    // With LowPart 0x4711 and HighPart 0, the name becomes
    // \Sessions\0\DosDevices\00000000-00004711\R:.
    char name[64];
    std::snprintf(name, sizeof(name), "\\Sessions\\0\\DosDevices\\%08X-%08X\\R:", (unsigned)alice.LogonId.HighPart,
                  (unsigned)alice.LogonId.LowPart);
    // Widened one char at a time, which holds because the name is plain ASCII.
    const std::u16string link(name, name + std::strlen(name));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::UserProcess process("app.exe", alice);
        process.Run([&] {
            EngineClient engine;
            // Loaded by the file's device path and released: the answer comes from the path alone.
            VolumeShape load;
            // Given by device path, not through any letter; the release flag is set, per the
            // comment above.
            load.ImagePath = folder + u"\\linked.img";
            load.MountFlags |= MEMV_MOUNT_RELEASE_IMAGE;
            MountResult result = engine.CreateVolume(CreateVolumeInput(load));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            UNICODE_STRING linkName = Counted(link), target = Counted(c.Target);
            // The link is made only after the volume exists, so the letter found in the reply
            // comes from the links present at query time.
            ASSERT_EQ(IoCreateSymbolicLink(&linkName, &target), STATUS_SUCCESS);
            std::u16string path;
            EXPECT_EQ(engine.String(IOCTL_MEMV_GET_IMAGE_PATH, result.VolumeHandle, &path), STATUS_SUCCESS);
            EXPECT_EQ(path, c.Expected);
            // Deleted before the next case, which creates R: again with another target.
            EXPECT_EQ(IoDeleteSymbolicLink(&linkName), STATUS_SUCCESS);
            EXPECT_EQ(engine.Unmount(result.VolumeHandle, false, false), STATUS_SUCCESS);
        });
        // Each case's volume is destroyed before the next case loads the same file.
        Settle();
    }
}

} // namespace
