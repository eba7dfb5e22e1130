// Image files and the stores over them: creation, the header checks and the repair, opening native and raw
// images as image-backed and as RAM stores, reads and writes at and across the end, full and changed-blocks
// saves. Saved files are checked on the host with a reader of the image layout written here from the byte
// table of the format (not the product's structures), and with SEEK_DATA / SEEK_HOLE for sparseness.
#include "StoreTestSupport.h"

#include "DirtyFlush.h"
#include "ImageFile.h"
#include "ImageFileIo.h"
#include "PoolTags.h"
#include "StoreGate.h"

#include <sim/HostDrives.h>
#include <sim/Process.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// ---- The image layout, read and written on the host ----

uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | (uint8_t)bytes[at + i];
    return v;
}
uint64_t U64(const std::string& bytes, size_t at) { return U32(bytes, at) | ((uint64_t)U32(bytes, at + 4) << 32); }
void Put32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = (char)(v >> (8 * i));
}
void Put64(std::string& bytes, size_t at, uint64_t v) {
    Put32(bytes, at, (uint32_t)v);
    Put32(bytes, at + 4, (uint32_t)(v >> 32));
}

// One 4096-byte header or trailer block: signature @0, version @4, data offset @84, data size @88, creation
// time @96; every other byte zero.
struct HeaderBlock {
    uint32_t Signature = 0, Version = 0, DataOffset = 0;
    uint64_t DataSize = 0, CreationTime = 0;
    bool RestZero = false;
};

HeaderBlock Parse(const std::string& block) {
    HeaderBlock h;
    h.Signature = U32(block, 0);
    h.Version = U32(block, 4);
    h.DataOffset = U32(block, 84);
    h.DataSize = U64(block, 88);
    h.CreationTime = U64(block, 96);
    h.RestZero = block.size() == 4096;
    for (size_t i = 8; i < block.size(); i++) {
        if ((i < 84 || i >= 104) && block[i]) h.RestZero = false;
    }
    return h;
}

std::string MakeBlock(uint32_t signature, uint32_t version, uint32_t dataOffset, uint64_t dataSize) {
    std::string block(4096, '\0');
    Put32(block, 0, signature);
    Put32(block, 4, version);
    Put32(block, 84, dataOffset);
    Put64(block, 88, dataSize);
    Put64(block, 96, 133000000000000000ull);
    return block;
}

std::string Pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) bytes[i] = (char)((i * 31 + seed * 7 + i / 512) & 0xFF);
    return bytes;
}

std::string ReadHost(const fs::path& path, uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = pread(fd, bytes.data(), length, (off_t)offset);
    close(fd);
    bytes.resize(got < 0 ? 0 : (size_t)got);
    return bytes;
}

void WriteHost(const fs::path& path, uint64_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)offset), (ssize_t)bytes.size());
    close(fd);
}

// Where the file has data: the first data offset at or after `from` (the file size when none).
off_t NextData(const fs::path& path, off_t from) {
    int fd = open(path.c_str(), O_RDONLY);
    off_t at = lseek(fd, from, SEEK_DATA);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return at < 0 ? st.st_size : at;
}

// The bytes of a file's data ranges (everything but its holes), as SEEK_DATA and SEEK_HOLE walk them: unlike
// st_blocks, this leaves out the host file system's own blocks (an extent tree's), whose count depends on
// where the host happened to place the data.
uint64_t DataBytes(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY);
    uint64_t bytes = 0;
    for (off_t at = 0;;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        bytes += (uint64_t)(hole - data);
        at = hole;
    }
    close(fd);
    return bytes;
}

uint64_t FileTimeNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return 116444736000000000ull + (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 10;
}

// ---- The fixture ----

struct NtPath {
    explicit NtPath(const std::string& name) {
        std::string text = "\\??\\C:\\images\\" + name;
        Text.assign(text.begin(), text.end());
        String = {(USHORT)(Text.size() * 2), (USHORT)(Text.size() * 2), Text.data()};
    }
    std::u16string Text;
    UNICODE_STRING String;
};

class ImageStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        Images = fs::path(sim::HostDriveFolder('C')) / "images";
        fs::create_directories(Images);
    }

    // A native image on the host: header block, data, and (optionally) the trailer block.
    fs::path MakeImage(const std::string& name, const std::string& data, bool trailer = true) {
        std::string header = MakeBlock(0x1D475F3E, 1, 4096, data.size());
        fs::path path = Images / name;
        WriteHost(path, 0, header + data + (trailer ? header : std::string()));
        return path;
    }

    NTSTATUS Open(const std::string& name, ULONG flags, ULONG* imageStatus) {
        NtPath path(name);
        *imageStatus = 99;
        return OpenStore(flags, 0, 0, &path.String, &store, imageStatus);
    }

    // A handle on an image file through the machine (for saves), positioned at its data.
    HANDLE OpenForSave(const std::string& name, ACCESS_MASK access = FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                       ULONG share = FILE_SHARE_READ) {
        NtPath path(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path.String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                                   nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwCreateFile(&handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_WRITE_THROUGH,
                               nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(SetFilePosition(handle, 4096), STATUS_SUCCESS);
        return handle;
    }

    // The image's blocks and data as the host sees them.
    void ExpectImage(const fs::path& path, uint64_t dataSize, const std::string* data) {
        ASSERT_EQ(fs::file_size(path), dataSize + 8192);
        std::string leading = ReadHost(path, 0, 4096), trailing = ReadHost(path, dataSize + 4096, 4096);
        EXPECT_EQ(leading, trailing) << "the trailer copies the header block";
        HeaderBlock h = Parse(leading);
        EXPECT_EQ(h.Signature, 0x1D475F3Eu);
        EXPECT_EQ(h.Version, 1u);
        EXPECT_EQ(h.DataOffset, 4096u);
        EXPECT_EQ(h.DataSize, dataSize);
        EXPECT_TRUE(h.RestZero);
        if (data) {
            EXPECT_TRUE(ReadHost(path, 4096, dataSize) == *data) << "the data area";
        }
    }

    fs::path Images;
};

// ---- Creating image files ----

TEST_F(ImageStoreTest, CreatedImagesAreSparseWithTwoEqualHeaderBlocks) {
    struct Case {
        uint64_t Length, DataSize;
    } cases[] = {{10000000, 10002432}, {0, 0}, {4096, 4096}, {1, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        NtPath path("new.img");
        uint64_t before = FileTimeNow();
        ASSERT_EQ(CreateImageFile(&path.String, IMAGE_KIND_VOLUME, c.Length, TRUE, &store), STATUS_SUCCESS);
        EXPECT_EQ(store->StoreLength, c.DataSize);
        EXPECT_EQ(store->StoreDataOffset, 4096u);
        EXPECT_EQ(store->DirtyBitmap, nullptr);
        fs::path host = Images / "new.img";
        ExpectImage(host, c.DataSize, nullptr);
        HeaderBlock h = Parse(ReadHost(host, 0, 4096));
        EXPECT_GE(h.CreationTime + 10000000ull * 60, before) << "within a minute of now";
        EXPECT_LE(h.CreationTime, FileTimeNow() + 10000000ull * 60);
        // Data never written reads as zero and takes no space: the only data after the header is the trailer.
        EXPECT_EQ(NextData(host, 4096), (off_t)(c.DataSize + 4096));
        if (c.DataSize) {
            std::string bytes = Pattern(1024, 1);
            IO_STATUS_BLOCK iosb{};
            ASSERT_EQ(WriteStore(store, 0, bytes.data(), c.DataSize - 1024, 1024, &iosb), STATUS_SUCCESS);
            EXPECT_EQ(ReadHost(host, 4096 + c.DataSize - 1024, 1024), bytes);
            ExpectImage(host, c.DataSize, nullptr);
        }
        DestroyStore(&store, FALSE);
    }
}

TEST_F(ImageStoreTest, CreationFailuresLeaveNoNewFileBehind) {
    NtPath nowhere("missing\\x.img");
    EXPECT_EQ(CreateImageFile(&nowhere.String, IMAGE_KIND_DISK, 4096, TRUE, &store), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(Images / "missing"));
    NtPath path("fail.img");
    EXPECT_EQ(CreateImageFile(&path.String, 3, 4096, TRUE, &store), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateImageFile(&path.String, IMAGE_KIND_VOLUME, 4096, TRUE, nullptr), STATUS_INVALID_PARAMETER);
    // Each failure after the file was made: the section record, the path copy, the trailer block.
    for (uint32_t tag : {TAG_IMAGE_SECTION, TAG_OWNED_STRING, TAG_GENERAL}) {
        SCOPED_TRACE(sim::TagText(tag));
        sim::FailPoolAllocation(tag, 1);
        EXPECT_EQ(CreateImageFile(&path.String, IMAGE_KIND_VOLUME, 4096, TRUE, &store), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
        EXPECT_EQ(store, nullptr);
        EXPECT_FALSE(fs::exists(Images / "fail.img")) << "a new file is deleted again";
    }
    // A file that existed is overwritten, and stays (truncated) when the creation fails.
    WriteHost(Images / "old.img", 0, Pattern(100000, 2));
    NtPath old("old.img");
    sim::FailPoolAllocation(TAG_IMAGE_SECTION, 1);
    EXPECT_EQ(CreateImageFile(&old.String, IMAGE_KIND_VOLUME, 4096, TRUE, &store), STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearPoolFaults();
    EXPECT_EQ(fs::file_size(Images / "old.img"), 4096u + 8192u);
    ASSERT_EQ(CreateImageFile(&old.String, IMAGE_KIND_VOLUME, 8192, TRUE, &store), STATUS_SUCCESS);
    ExpectImage(Images / "old.img", 8192, nullptr);
    EXPECT_EQ(ReadHost(Images / "old.img", 4096, 8192), std::string(8192, '\0')) << "the old bytes are gone";
}

// Without Overwrite the open itself refuses a file that is there (one made after any check the caller made
// is not replaced either); a new path is created as usual.
TEST_F(ImageStoreTest, CreationWithoutOverwriteKeepsAnExistingFile) {
    const std::string kept = Pattern(20000, 3);
    WriteHost(Images / "kept.img", 0, kept);
    NtPath path("kept.img");
    EXPECT_EQ(CreateImageFile(&path.String, IMAGE_KIND_VOLUME, 4096, FALSE, &store), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(ReadHost(Images / "kept.img", 0, kept.size()), kept);
    EXPECT_EQ(fs::file_size(Images / "kept.img"), kept.size());
    NtPath fresh("fresh.img");
    ASSERT_EQ(CreateImageFile(&fresh.String, IMAGE_KIND_VOLUME, 4096, FALSE, &store), STATUS_SUCCESS);
    ExpectImage(Images / "fresh.img", 4096, nullptr);
}

// ---- Opening images ----

enum Kind { Ram, ImageBacked };

struct OpenCase {
    const char* Name;
    std::string Header; // the leading block; empty: a raw image or a short file
    uint64_t FileSize;
    ULONG Flags;
    NTSTATUS Status[2]; // RAM store, image-backed store
    ULONG ImageStatus[2];
    uint64_t StoreLength;
};

class OpenImage : public ImageStoreTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenImage, StatusImageStatusAndLength) {
    const OpenCase& c = GetParam();
    std::string bytes = c.Header + Pattern(c.FileSize - c.Header.size(), 3);
    if (c.Header.size() && c.FileSize >= 8192 && Parse(c.Header).DataSize + 8192 == c.FileSize) {
        bytes.replace(c.FileSize - 4096, 4096, c.Header); // a complete image keeps its trailer
    }
    WriteHost(Images / "open.img", 0, bytes);
    for (Kind kind : {Ram, ImageBacked}) {
        SCOPED_TRACE(kind == Ram ? "RAM store" : "image-backed store");
        ULONG imageStatus;
        NTSTATUS status = Open("open.img", c.Flags | (kind == Ram ? MEMV_MOUNT_MEMORY : 0), &imageStatus);
        EXPECT_EQ(status, c.Status[kind]);
        EXPECT_EQ(imageStatus, c.ImageStatus[kind]);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(store, nullptr);
            continue;
        }
        EXPECT_EQ(store->StoreLength, c.StoreLength);
        ASSERT_NE(store->DirtyBitmap, nullptr);
        EXPECT_EQ(store->DirtyBitmap->BitCount, c.StoreLength / 512);
        // Both kinds read the image's data: from file offset 4096, or 0 for a raw image.
        uint64_t base = (c.Flags & MEMV_MOUNT_RAW_IMAGE) ? 0 : 4096;
        std::string data(c.StoreLength, '\0');
        ULONG_PTR count = 0;
        ASSERT_EQ(Read(0, data.data(), (ULONG)data.size(), &count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.StoreLength);
        EXPECT_TRUE(data == bytes.substr(base, c.StoreLength));
        if (kind == Ram) {
            EXPECT_TRUE(DirtySectors().empty()) << "loading marks nothing";
        }
        DestroyStore(&store, FALSE);
    }
}

const std::string kGood = MakeBlock(0x1D475F3E, 1, 4096, 64 * KiB);

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenImage,
    ::testing::Values(
        OpenCase{"Complete", kGood, 64 * KiB + 8192, 0, {0, 0}, {0, 0}, 64 * KiB},
        OpenCase{"TrailerLost", kGood, 64 * KiB + 4096, 0, {0, 0}, {0, 0}, 64 * KiB},
        OpenCase{"OtherLength", kGood, 64 * KiB + 8704, 0, {STATUS_FILE_INVALID, STATUS_FILE_INVALID}, {3, 3}, 0},
        OpenCase{"BadSignature",
                 MakeBlock(0x1D475F3F, 1, 4096, 64 * KiB),
                 64 * KiB + 8192,
                 0,
                 {STATUS_FILE_CORRUPT_ERROR, STATUS_FILE_CORRUPT_ERROR},
                 {1, 1},
                 0},
        OpenCase{"BadVersion",
                 MakeBlock(0x1D475F3E, 2, 4096, 64 * KiB),
                 64 * KiB + 8192,
                 0,
                 {STATUS_FILE_CORRUPT_ERROR, STATUS_FILE_CORRUPT_ERROR},
                 {4, 4},
                 0},
        // Header fields from a file are checked before use.
        OpenCase{"DataOffsetNot4096",
                 MakeBlock(0x1D475F3E, 1, 8192, 64 * KiB),
                 64 * KiB + 16384,
                 0,
                 {STATUS_FILE_INVALID, STATUS_FILE_INVALID},
                 {3, 3},
                 0},
        OpenCase{"DataSizeNotSectors",
                 MakeBlock(0x1D475F3E, 1, 4096, 64 * KiB - 100),
                 64 * KiB - 100 + 8192,
                 0,
                 {STATUS_FILE_INVALID, STATUS_FILE_INVALID},
                 {3, 3},
                 0},
        // DataSize + 2 x 4096 wraps to the file's 4096 bytes.
        OpenCase{"SumWrapsToTheFileSize",
                 MakeBlock(0x1D475F3E, 1, 4096, ~0ull - 4095),
                 4096,
                 0,
                 {STATUS_FILE_INVALID, STATUS_FILE_INVALID},
                 {3, 3},
                 0},
        OpenCase{"HundredBytes", "", 100, 0, {STATUS_FILE_CORRUPT_ERROR, STATUS_INVALID_PARAMETER}, {10, 10}, 0},
        OpenCase{"RawNotSectors",
                 "",
                 1000000,
                 MEMV_MOUNT_RAW_IMAGE,
                 {(NTSTATUS)0xC038001D, (NTSTATUS)0xC038001D},
                 {2, 2},
                 0},
        OpenCase{"Raw", "", 1048576, MEMV_MOUNT_RAW_IMAGE, {0, 0}, {0, 0}, 1048576}),
    [](const auto& info) { return std::string(info.param.Name); });

// The check before an open and the open itself both say that the file could not be opened.
TEST_F(ImageStoreTest, MissingImageIsOpenFailed) {
    ULONG imageStatus;
    EXPECT_EQ(Open("none.img", MEMV_MOUNT_MEMORY, &imageStatus), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(imageStatus, IMAGE_STATUS_OPEN_FAILED);
    EXPECT_EQ(store, nullptr);
    NtPath nt("none.img");
    ImageHeader header{};
    imageStatus = IMAGE_STATUS_UNKNOWN;
    EXPECT_EQ(CheckImageFile(IMAGE_CHECK_REPAIR, &nt.String, &header, &imageStatus), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(imageStatus, IMAGE_STATUS_OPEN_FAILED);
    EXPECT_EQ(CheckImageFile(IMAGE_CHECK_LEADING, &nt.String, &header, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ImageStoreTest, ReleaseImageClosesTheFileAfterLoading) {
    MakeImage("release.img", Pattern(64 * KiB, 4));
    ULONG imageStatus;
    ASSERT_EQ(Open("release.img", MEMV_MOUNT_MEMORY | MEMV_MOUNT_RELEASE_IMAGE, &imageStatus), STATUS_SUCCESS);
    EXPECT_EQ(store->ImageHandle, nullptr);
    EXPECT_EQ(store->ImageFileObject, nullptr);
    // The file is free again: it can be replaced while the store lives.
    fs::remove(Images / "release.img");
    std::string data(64 * KiB, '\0');
    ASSERT_EQ(Read(0, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    EXPECT_TRUE(data == Pattern(64 * KiB, 4));
}

// The device an image lies on must have sectors of a multiple of 512 bytes (one that reports 0 has 512):
// otherwise no store is set up over the file, opened or created, and a file the creation made is gone again.
TEST_F(ImageStoreTest, ImagesLieOnlyOnDevicesOfWholeSectors) {
    MakeImage("sectors.img", Pattern(64 * KiB, 5));
    PDEVICE_OBJECT device = nullptr;
    {
        HANDLE file = OpenForSave("sectors.img", FILE_GENERIC_READ);
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(file, 0, *IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
        device = IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(object));
        ObDereferenceObject(object);
        ZwClose(file);
    }
    ASSERT_NE(device, nullptr);
    const USHORT original = device->SectorSize;
    struct Case {
        USHORT SectorSize;
        NTSTATUS Status;
        ULONG ImageStatus;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS, IMAGE_STATUS_SUCCESS},
        {4096, STATUS_SUCCESS, IMAGE_STATUS_SUCCESS},
        {520, STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE, IMAGE_STATUS_BAD_BLOCK_SIZE},
        {256, STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE, IMAGE_STATUS_BAD_BLOCK_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.SectorSize);
        device->SectorSize = c.SectorSize;
        for (ULONG flags : {(ULONG)MEMV_MOUNT_MEMORY, 0u}) {
            ULONG imageStatus;
            EXPECT_EQ(Open("sectors.img", flags, &imageStatus), c.Status);
            EXPECT_EQ(imageStatus, c.ImageStatus);
            EXPECT_EQ(store != nullptr, NT_SUCCESS(c.Status));
            DestroyStore(&store, FALSE);
        }
        NtPath created("created.img");
        EXPECT_EQ(CreateImageFile(&created.String, IMAGE_KIND_VOLUME, 64 * KiB, FALSE, &store), c.Status);
        EXPECT_EQ(fs::exists(Images / "created.img"), NT_SUCCESS(c.Status));
        DestroyStore(&store, FALSE);
        fs::remove(Images / "created.img");
    }
    device->SectorSize = original;
}

// ---- Reads and writes of image-backed stores ----

// A read at or across the end of the data is answered the same by every kind of store: from the end on
// STATUS_END_OF_FILE and nothing, across it a short count of the sectors before it.
struct ReadEndCase {
    const char* Name;
    uint64_t FromEnd; // the read starts this many bytes before the end of the data (0: at the end)
    ULONG Length;
    NTSTATUS Status;
    ULONG_PTR Count;
};

TEST_F(ImageStoreTest, ReadsAtAndAcrossTheEndAreAnsweredAlikeByEveryKind) {
    const uint64_t length = 64 * KiB;
    const std::string data = Pattern(length, 8);
    const ReadEndCase cases[] = {
        {"at the end", 0, 512, STATUS_END_OF_FILE, 0},
        {"nothing at the end", 0, 0, STATUS_END_OF_FILE, 0},
        {"across the end", 512, 4096, STATUS_SUCCESS, 512},
        {"across the end by one sector", 4096, 4096 + 512, STATUS_SUCCESS, 4096},
        {"the last sector", 512, 512, STATUS_SUCCESS, 512},
        {"nothing before the end", 512, 0, STATUS_SUCCESS, 0},
    };
    MakeImage("native.img", data);
    WriteHost(Images / "raw.img", 0, data);
    const struct {
        const char* Name;
        const char* Image; // nullptr: a RAM store
        ULONG Flags;
    } kinds[] = {
        {"RAM", nullptr, 0}, {"native image", "native.img", 0}, {"raw image", "raw.img", MEMV_MOUNT_RAW_IMAGE}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.Name);
        ULONG imageStatus;
        ASSERT_EQ(kind.Image ? Open(kind.Image, kind.Flags, &imageStatus) : OpenRam(length), STATUS_SUCCESS);
        if (!kind.Image) {
            ASSERT_EQ(Write(0, data.data(), (ULONG)length), STATUS_SUCCESS);
        }
        for (const ReadEndCase& c : cases) {
            SCOPED_TRACE(c.Name);
            std::string buffer(c.Length, '\xAB');
            ULONG_PTR count = 12345;
            EXPECT_EQ(Read(length - c.FromEnd, buffer.data(), c.Length, &count), c.Status);
            EXPECT_EQ(count, c.Count);
            EXPECT_TRUE(buffer.substr(0, c.Count) == data.substr(length - c.FromEnd, c.Count));
            EXPECT_TRUE(buffer.substr(c.Count) == std::string(c.Length - c.Count, '\xAB'))
                << "nothing beyond the count";
        }
        DestroyStore(&store, FALSE);
    }
}

struct IoCase {
    const char* Name;
    bool IsWrite;
    uint64_t Offset; // from the end of the data when FromEnd
    bool FromEnd;
    ULONG Length;
    NTSTATUS Status;
    ULONG_PTR Count;
};

class ImageBackedIo : public ImageStoreTest, public ::testing::WithParamInterface<IoCase> {};

TEST_P(ImageBackedIo, AtAndAcrossTheEnd) {
    const IoCase& c = GetParam();
    const uint64_t length = 64 * KiB;
    std::string data = Pattern(length, 5);
    fs::path path = MakeImage("io.img", data);
    ULONG imageStatus;
    ASSERT_EQ(Open("io.img", 0, &imageStatus), STATUS_SUCCESS);
    uint64_t offset = c.FromEnd ? length - c.Offset : c.Offset;
    std::string buffer(c.Length, '\xAB');
    ULONG_PTR count = 12345;
    NTSTATUS status =
        c.IsWrite ? Write(offset, buffer.data(), c.Length, 0, &count) : Read(offset, buffer.data(), c.Length, &count);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(count, c.Count);
    if (c.IsWrite && NT_SUCCESS(status)) data.replace(offset, count, count, '\xAB');
    if (!c.IsWrite && NT_SUCCESS(status)) {
        EXPECT_TRUE(buffer.substr(0, count) == data.substr(offset, count));
    }
    DestroyStore(&store, FALSE);
    ExpectImage(path, length, &data); // headers and trailer intact, exactly the bytes written changed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageBackedIo,
    ::testing::Values(IoCase{"ReadAtTheEnd", false, 0, true, 512, STATUS_END_OF_FILE, 0},
                      IoCase{"ReadAcrossTheEndIsShortened", false, 512, true, 4096, STATUS_SUCCESS, 512},
                      IoCase{"ReadLastSector", false, 512, true, 512, STATUS_SUCCESS, 512},
                      IoCase{"ReadUnaligned", false, 100, false, 512, STATUS_INVALID_PARAMETER, 0},
                      IoCase{"WriteAcrossTheEndKeepsTheTrailer", true, 2048, true, 4096, STATUS_END_OF_FILE, 0},
                      IoCase{"WriteAtTheEnd", true, 0, true, 512, STATUS_END_OF_FILE, 0},
                      IoCase{"UnalignedWriteAcrossTheEndIsShortened", true, 300, true, 1000, STATUS_SUCCESS, 300},
                      IoCase{"InsideOneSector", true, 700, false, 100, STATUS_SUCCESS, 100},
                      IoCase{"HeadMiddleTail", true, 1000, false, 2000, STATUS_SUCCESS, 2000},
                      IoCase{"Aligned", true, 4096, false, 8192, STATUS_SUCCESS, 8192}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ImageStoreTest, RandomWritesReachTheFileAsOnAPlainByteArray) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw image" : "native image");
        const uint64_t length = 40 * KiB;
        std::string model = Pattern(length, 6);
        fs::path path = raw ? Images / "raw.img" : MakeImage("model.img", model);
        if (raw) WriteHost(path, 0, model);
        ULONG imageStatus;
        ASSERT_EQ(Open(raw ? "raw.img" : "model.img", raw ? MEMV_MOUNT_RAW_IMAGE : 0, &imageStatus), STATUS_SUCCESS);
        ULONG64 diskWrite = ReadSplitCounter(&DiskWrite);
        uint64_t written = 0;
        std::mt19937_64 random(20241215);
        for (int round = 0; round < 300; round++) {
            uint64_t offset = random() % length;
            ULONG size = (ULONG)(random() % 2500);
            if (round % 4 == 0) offset -= offset % 512;
            std::string bytes(size, '\0');
            for (auto& b : bytes) b = (char)random();
            ULONG_PTR count = 0;
            NTSTATUS status = Write(offset, bytes.data(), size, 0, &count);
            bool aligned = offset % 512 == 0 && size % 512 == 0;
            if (aligned && size > length - offset) {
                ASSERT_EQ(status, STATUS_END_OF_FILE); // an aligned write past the end is refused whole
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << offset << " " << size;
            uint64_t expected = std::min<uint64_t>(size, length - offset);
            ASSERT_EQ(count, expected);
            model.replace(offset, expected, bytes.substr(0, expected));
            written += expected;
        }
        EXPECT_EQ(ReadSplitCounter(&DiskWrite) - diskWrite, (ULONG64)written);
        EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::WriteBytes), (LONG64)written);
        std::string back(length, '\0');
        ASSERT_EQ(Read(0, back.data(), (ULONG)length), STATUS_SUCCESS);
        EXPECT_TRUE(back == model);
        DestroyStore(&store, FALSE);
        if (raw) {
            EXPECT_TRUE(ReadHost(path, 0, length + 1) == model) << "a raw image is the data, nothing more";
        } else {
            ExpectImage(path, length, &model);
        }
    }
}

// ---- Checking and repairing ----

struct CheckCase {
    const char* Name;
    std::string Leading, Trailing; // empty Trailing: the file ends after its data
    uint64_t FileSize;             // 0: header + 64 KiB + trailer
    ULONG Kind;
    NTSTATUS Status;
    ULONG ImageStatus;
    bool Repaired; // the leading block is the trailing one afterwards
};

class CheckImage : public ImageStoreTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckImage, ChecksAndRepairsOnlyTheLeadingBlock) {
    const CheckCase& c = GetParam();
    std::string bytes = c.Leading + Pattern(64 * KiB, 7) + c.Trailing;
    if (c.FileSize) bytes = Pattern(c.FileSize, 7);
    fs::path path = Images / "check.img";
    WriteHost(path, 0, bytes);
    NtPath nt("check.img");
    ImageHeader header{};
    ULONG imageStatus = 99;
    EXPECT_EQ(CheckImageFile(c.Kind, &nt.String, &header, &imageStatus), c.Status);
    EXPECT_EQ(imageStatus, c.ImageStatus);
    std::string after = ReadHost(path, 0, bytes.size() + 1);
    if (c.Repaired) {
        std::string expected = bytes;
        expected.replace(0, 4096, c.Trailing);
        EXPECT_TRUE(after == expected) << "the leading block is rewritten from the trailer, nothing else";
        EXPECT_EQ(header.Signature, 0x1D475F3Eu);
    } else {
        EXPECT_TRUE(after == bytes) << "the file is not changed";
    }
}

const std::string kBadSignature = MakeBlock(0x2D475F3E, 1, 4096, 64 * KiB);
const std::string kVersion2 = MakeBlock(0x1D475F3E, 2, 4096, 64 * KiB);

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckImage,
    ::testing::Values(
        CheckCase{"Good", kGood, kGood, 0, IMAGE_CHECK_REPAIR, STATUS_SUCCESS, 0, false},
        CheckCase{"DamagedSignatureGoodTrailer", kBadSignature, kGood, 0, IMAGE_CHECK_REPAIR, STATUS_SUCCESS, 0, true},
        CheckCase{"Version2GoodTrailer", kVersion2, kGood, 0, IMAGE_CHECK_REPAIR, STATUS_SUCCESS, 0, true},
        CheckCase{"BothVersion2", kVersion2, kVersion2, 0, IMAGE_CHECK_REPAIR, STATUS_FILE_CORRUPT_ERROR, 4, false},
        CheckCase{"BadSignatureNoTrailer", kBadSignature, "", 0, IMAGE_CHECK_REPAIR, STATUS_FILE_CORRUPT_ERROR, 1,
                  false},
        // A trailer is taken whole or not at all: one that the open would refuse repairs nothing.
        CheckCase{"TrailerDataSizeDoesNotFit", kBadSignature, MakeBlock(0x1D475F3E, 1, 4096, 1 * MiB), 0,
                  IMAGE_CHECK_REPAIR, STATUS_FILE_INVALID, 3, false},
        CheckCase{"TrailerDataOffsetNot4096", kVersion2, MakeBlock(0x1D475F3E, 1, 8192, 64 * KiB), 0,
                  IMAGE_CHECK_REPAIR, STATUS_FILE_INVALID, 3, false},
        CheckCase{"NotSectors", "", "", 6000, IMAGE_CHECK_REPAIR, STATUS_FILE_CORRUPT_ERROR, 99, false},
        CheckCase{"UnderOneBlock", "", "", 3584, IMAGE_CHECK_LEADING, STATUS_FILE_CORRUPT_ERROR, 99, false},
        CheckCase{"TrailingOfAShortFile", "", "", 4608, IMAGE_CHECK_TRAILING, STATUS_FILE_CORRUPT_ERROR, 99, false},
        CheckCase{"ReadLeading", kBadSignature, kGood, 0, IMAGE_CHECK_LEADING, STATUS_SUCCESS, 99, false},
        CheckCase{"ReadTrailing", kBadSignature, kGood, 0, IMAGE_CHECK_TRAILING, STATUS_SUCCESS, 99, false},
        CheckCase{"OtherKind", kGood, kGood, 0, 3, STATUS_INVALID_PARAMETER, 99, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ImageStoreTest, TheReadKindsHandBackTheirHeader) {
    WriteHost(Images / "kinds.img", 0, kBadSignature + Pattern(64 * KiB, 8) + kGood);
    NtPath nt("kinds.img");
    ImageHeader header{};
    ASSERT_EQ(CheckImageFile(IMAGE_CHECK_LEADING, &nt.String, &header, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(header.Signature, 0x2D475F3Eu);
    ASSERT_EQ(CheckImageFile(IMAGE_CHECK_TRAILING, &nt.String, &header, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(header.Signature, 0x1D475F3Eu);
    EXPECT_EQ(header.DataSize, 64 * KiB);
    EXPECT_EQ(CheckImageFile(IMAGE_CHECK_REPAIR, &nt.String, &header, nullptr), STATUS_INVALID_PARAMETER);
    ULONG imageStatus = 0;
    EXPECT_EQ(CheckImageFile(IMAGE_CHECK_REPAIR, nullptr, &header, &imageStatus), STATUS_INVALID_PARAMETER);
}

// A header block goes to offset 0 (leading) or to the file's last 4096 bytes (trailing), as the header and
// zeros; any other block, a file too short to hold both blocks and a failing write are refused and change
// nothing.
TEST_F(ImageStoreTest, HeaderBlocksAreWrittenInTheirPlaceOrRefused) {
    struct Case {
        const char* Name;
        uint64_t FileSize;
        ULONG Which;
        bool WriteFails;
        NTSTATUS Status;
        int64_t At; // where the block lands; -1: the file is not changed
    };
    const Case cases[] = {
        {"leading", 64 * KiB + 8192, HEADER_BLOCK_LEADING, false, STATUS_SUCCESS, 0},
        {"trailing", 64 * KiB + 8192, HEADER_BLOCK_TRAILING, false, STATUS_SUCCESS, 64 * KiB + 4096},
        {"trailing of a file of two blocks", 8192, HEADER_BLOCK_TRAILING, false, STATUS_SUCCESS, 4096},
        {"neither block", 64 * KiB + 8192, 3, false, STATUS_INVALID_PARAMETER, -1},
        {"block 0", 64 * KiB + 8192, 0, false, STATUS_INVALID_PARAMETER, -1},
        {"a file under two blocks", 8192 - 512, HEADER_BLOCK_LEADING, false, STATUS_FILE_INVALID, -1},
        {"the write fails", 64 * KiB + 8192, HEADER_BLOCK_LEADING, true, STATUS_DISK_FULL, -1},
    };
    ImageHeader header{};
    FillImageHeader(&header, 64 * KiB);
    std::string block(4096, '\0');
    std::memcpy(block.data(), &header, sizeof(header));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string before = Pattern(c.FileSize, 11);
        fs::remove(Images / "blocks.img");
        WriteHost(Images / "blocks.img", 0, before);
        HANDLE file = OpenForSave("blocks.img");
        if (c.WriteFails) sim::FailHostFileWrite(1);
        EXPECT_EQ(WriteImageHeaderBlock(c.Which, file, &header), c.Status);
        sim::ClearHostFileFaults();
        ZwClose(file);
        std::string expected = before;
        if (c.At >= 0) expected.replace((size_t)c.At, 4096, block);
        EXPECT_TRUE(ReadHost(Images / "blocks.img", 0, c.FileSize + 1) == expected);
    }
    EXPECT_EQ(WriteImageHeaderBlock(HEADER_BLOCK_LEADING, nullptr, &header), STATUS_INVALID_PARAMETER);
    HANDLE file = OpenForSave("blocks.img");
    EXPECT_EQ(WriteImageHeaderBlock(HEADER_BLOCK_LEADING, file, nullptr), STATUS_INVALID_PARAMETER);
    ZwClose(file);
}

// ---- Saves of RAM stores ----

TEST_F(ImageStoreTest, ChangedBlocksSaveWritesExactlyTheMarkedSectors) {
    const uint64_t length = 1 * MiB;
    fs::path path = MakeImage("flush.img", Pattern(length, 9));
    ULONG imageStatus;
    ASSERT_EQ(Open("flush.img", MEMV_MOUNT_MEMORY, &imageStatus), STATUS_SUCCESS);
    // The file's data is changed behind the store's back, so every byte a flush writes shows.
    std::string marker(length, '\xEE');
    WriteHost(path, 4096, marker);
    std::string ten(5120, '\x10'), one(512, '\x01');
    ASSERT_EQ(Write(10 * 512, ten.data(), (ULONG)ten.size()), STATUS_SUCCESS);
    ASSERT_EQ(Write(1000 * 512, one.data(), (ULONG)one.size()), STATUS_SUCCESS);

    // A failed flush (the handle cannot write) keeps every mark.
    HANDLE reader = OpenForSave("flush.img", FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(FlushDirtyBlocks(store, reader), STATUS_ACCESS_DENIED);
    ZwClose(reader);
    EXPECT_EQ(DirtySectors().size(), 11u);

    ULONG64 diskWrite = ReadSplitCounter(&DiskWrite);
    ASSERT_EQ(SetFilePosition(store->ImageHandle, 4096), STATUS_SUCCESS);
    ASSERT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_SUCCESS);
    EXPECT_EQ(ReadSplitCounter(&DiskWrite) - diskWrite, 5120u + 512);
    EXPECT_TRUE(DirtySectors().empty());
    std::string expected = marker;
    expected.replace(10 * 512, ten.size(), ten);
    expected.replace(1000 * 512, one.size(), one);
    EXPECT_TRUE(ReadHost(path, 4096, length) == expected) << "5,120 bytes at base + 5,120 and 512 at base + 512,000";
    // A second flush has nothing to write.
    ASSERT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_SUCCESS);
    EXPECT_EQ(ReadSplitCounter(&DiskWrite) - diskWrite, 5120u + 512);

    EXPECT_EQ(FlushDirtyBlocks(store, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlushDirtyBlocks(nullptr, store->ImageHandle), STATUS_INVALID_PARAMETER);
}

// A write that fails part way through a flush: the runs written before it are clear, the failed run and
// every run after it stay marked, and the next flush writes exactly those.
TEST_F(ImageStoreTest, AFlushFailingOnALaterRunKeepsTheMarksOfEveryRunNotWritten) {
    struct Run {
        ULONGLONG First, Count;
    };
    const Run runs[] = {{10, 10}, {1000, 1}, {1500, 4}};
    for (int failing : {2, 3}) {
        SCOPED_TRACE("the write of run " + std::to_string(failing) + " fails");
        const uint64_t length = 1 * MiB;
        fs::path path = MakeImage("fail.img", std::string(length, '\0'));
        ULONG imageStatus;
        ASSERT_EQ(Open("fail.img", MEMV_MOUNT_MEMORY, &imageStatus), STATUS_SUCCESS);
        for (const Run& run : runs) {
            std::string bytes(run.Count * 512, (char)(0x40 + run.First % 64));
            ASSERT_EQ(Write(run.First * 512, bytes.data(), (ULONG)bytes.size()), STATUS_SUCCESS);
        }
        ASSERT_EQ(SetFilePosition(store->ImageHandle, 4096), STATUS_SUCCESS);
        sim::FailHostFileWrite((uint64_t)failing);
        EXPECT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_DISK_FULL);
        sim::ClearHostFileFaults();
        std::vector<ULONGLONG> left;
        for (int i = failing - 1; i < 3; i++) {
            for (ULONGLONG n = 0; n < runs[i].Count; n++) left.push_back(runs[i].First + n);
        }
        EXPECT_EQ(DirtySectors(), left);
        for (int i = 0; i < 3; i++) {
            bool written = i < failing - 1;
            std::string onDisk = ReadHost(path, 4096 + runs[i].First * 512, runs[i].Count * 512);
            EXPECT_EQ(onDisk == std::string(runs[i].Count * 512, (char)(0x40 + runs[i].First % 64)), written) << i;
        }

        ULONG64 diskWrite = ReadSplitCounter(&DiskWrite);
        ASSERT_EQ(SetFilePosition(store->ImageHandle, 4096), STATUS_SUCCESS);
        ASSERT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_SUCCESS);
        EXPECT_EQ(ReadSplitCounter(&DiskWrite) - diskWrite, (ULONG64)(left.size() * 512));
        EXPECT_TRUE(DirtySectors().empty());
        for (const Run& run : runs) {
            EXPECT_EQ(ReadHost(path, 4096 + run.First * 512, run.Count * 512),
                      std::string(run.Count * 512, (char)(0x40 + run.First % 64)));
        }
        DestroyStore(&store, FALSE);
    }
}

TEST_F(ImageStoreTest, FlushOfAnImageBackedStoreIsRefused) {
    MakeImage("backed.img", Pattern(64 * KiB, 10));
    ULONG imageStatus;
    ASSERT_EQ(Open("backed.img", 0, &imageStatus), STATUS_SUCCESS);
    EXPECT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_INVALID_DEVICE_STATE);
}

// A full save as a volume makes one: the data at the file's position through the chunk walk, then the
// trailer block.
NTSTATUS SaveWholeStore(VolumeStore* store, HANDLE file) {
    NTSTATUS status = TransferStoreChunks(store, 0, 0, 0, WriteChunkToImageCallback, file);
    if (!NT_SUCCESS(status)) return status;
    ImageHeader header{};
    FillImageHeader(&header, store->StoreLength);
    return WriteImageHeaderBlock(HEADER_BLOCK_TRAILING, file, &header);
}

class FullSave : public ImageStoreTest {
protected:
    void SetUp() override {
        // A machine with a second drive, D:, that can be made to behave as a FAT volume.
        sim::MachineOptions options;
        options.Folder = folder_.string();
        fs::create_directories(folder_ / "drives" / "D");
        Boot(options);
        Images = fs::path(sim::HostDriveFolder('C')) / "images";
        fs::create_directories(Images);
    }
    void TearDown() override {
        ImageStoreTest::TearDown();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // "\\??\\X:\\name": a file in the root of the drive.
    static std::u16string DriveImagePath(char drive, const std::string& name) {
        std::string text = std::string("\\??\\") + drive + ":\\" + name;
        return std::u16string(text.begin(), text.end());
    }

    // An image of the drive's root whose data area is all 0xEE.
    fs::path MakeFilledImage(char drive, const std::string& name, uint64_t length) {
        std::u16string wide = DriveImagePath(drive, name);
        UNICODE_STRING nt = {(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2), wide.data()};
        VolumeStore* target = nullptr;
        EXPECT_EQ(CreateImageFile(&nt, IMAGE_KIND_VOLUME, length, TRUE, &target), STATUS_SUCCESS);
        DestroyStore(&target, FALSE);
        fs::path host = fs::path(sim::HostDriveFolder(drive)) / name;
        WriteHost(host, 4096, std::string(length, '\xEE'));
        return host;
    }

    // A handle on it as a save opens one, positioned at the data.
    HANDLE OpenDriveImageForSave(char drive, const std::string& name) {
        std::u16string wide = DriveImagePath(drive, name);
        UNICODE_STRING nt = {(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2), wide.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &nt, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE file = nullptr;
        EXPECT_EQ(ZwCreateFile(&file, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &attributes, &iosb, nullptr, 0,
                               FILE_SHARE_READ, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_WRITE_THROUGH,
                               nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(SetFilePosition(file, 4096), STATUS_SUCCESS);
        return file;
    }

    // The unit the host's file system allocates in, as the machine reports it for drive C (at least 4 KiB,
    // the smallest unit saves make holes in).
    uint64_t HostAllocationUnit() {
        struct statvfs host;
        uint64_t unit = statvfs(sim::HostDriveFolder('C').c_str(), &host) == 0 ? host.f_frsize : 0;
        return unit < 4096 ? 4096 : unit;
    }

    fs::path folder_ = fs::temp_directory_path() / ("store-machine-" + std::to_string(getpid()));
};

TEST_F(FullSave, ZeroRangesBecomeHolesOrZerosWhereHolesAreRefused) {
    // 70 MiB: three pieces; 1 MiB of data in the middle one, zeros everywhere else.
    const uint64_t length = 70 * MiB;
    ASSERT_EQ(OpenRam(length), STATUS_SUCCESS);
    std::string data = Pattern(1 * MiB, 11);
    ASSERT_EQ(Write(0x1FFF000 + 4096, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    std::string expected(length, '\0');
    expected.replace(0x1FFF000 + 4096, data.size(), data);
    const uint64_t unit = HostAllocationUnit(), dataAt = 4096 + 0x1FFF000 + 4096;

    for (char drive : {'C', 'D'}) {
        SCOPED_TRACE(drive);
        bool fat = drive == 'D';
        if (fat) {
            ASSERT_TRUE(sim::SetHostDriveFileSystem('D', u"FAT32"));
        }
        // The target is an image whose data area was all 0xEE before the save.
        fs::path host = MakeFilledImage(drive, "full.img", length);
        HANDLE file = OpenDriveImageForSave(drive, "full.img");
        ULONG64 diskWrite = ReadSplitCounter(&DiskWrite);
        ASSERT_EQ(SaveWholeStore(store, file), STATUS_SUCCESS) << "a refused zero-data range is written as zeros";
        ZwClose(file);
        ULONG64 written = ReadSplitCounter(&DiskWrite) - diskWrite;
        if (fat) {
            EXPECT_EQ(written, (ULONG64)length) << "zeros written where holes are refused";
        } else {
            EXPECT_GE(written, (ULONG64)data.size());
            EXPECT_LE(written, (ULONG64)(data.size() + 2 * unit)) << "only the units holding data are written";
        }
        ExpectImage(host, length, &expected);
        if (!fat) {
            // Holes everywhere but the data's units and the trailer.
            EXPECT_EQ(NextData(host, 4096), (off_t)(dataAt / unit * unit));
            int fd = open(host.c_str(), O_RDONLY);
            EXPECT_EQ(lseek(fd, (off_t)dataAt, SEEK_HOLE), (off_t)((dataAt + data.size() + unit - 1) / unit * unit));
            close(fd);
            EXPECT_EQ(NextData(host, (off_t)(dataAt + data.size())), (off_t)(length + 4096));
        }
    }
}

// A mostly-zero volume takes the space of its data: the zero units of each piece become holes, also where
// the image held data before, and the image reads back as the volume was.
TEST_F(FullSave, AMostlyZeroVolumeTakesTheSpaceOfItsData) {
    // Three pieces: a sector at the start, 4 KiB across the first piece's end, a sector inside the second
    // piece, the last sector of the third.
    const uint64_t length = 66 * MiB;
    ASSERT_EQ(OpenRam(length), STATUS_SUCCESS);
    std::string expected(length, '\0');
    const std::pair<uint64_t, size_t> pieces[] = {
        {0, 512}, {0x1FFF000 - 2048, 4096}, {48 * MiB + 512, 512}, {length - 512, 512}};
    unsigned seed = 20;
    for (const auto& [offset, size] : pieces) {
        std::string data = Pattern(size, seed++);
        ASSERT_EQ(Write(offset, data.data(), (ULONG)size), STATUS_SUCCESS);
        expected.replace(offset, size, data);
    }
    fs::path host = MakeFilledImage('C', "mostly-zero.img", length);
    HANDLE file = OpenDriveImageForSave('C', "mostly-zero.img");
    ASSERT_EQ(SaveWholeStore(store, file), STATUS_SUCCESS);
    ZwClose(file);
    DestroyStore(&store, FALSE);

    ExpectImage(host, length, &expected);
    // The header and trailer blocks, and five units of data (the piece across the seam is written by both).
    EXPECT_LE(DataBytes(host), 2 * 4096 + 5 * HostAllocationUnit());
    ULONG imageStatus;
    std::u16string path = DriveImagePath('C', "mostly-zero.img");
    UNICODE_STRING nt = {(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    ASSERT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, &nt, &store, &imageStatus), STATUS_SUCCESS);
    EXPECT_TRUE(ReadAll() == std::vector<unsigned char>(expected.begin(), expected.end()));
}

TEST_F(FullSave, SavedImageLoadsBackIntoANewStore) {
    const uint64_t length = 3 * MiB;
    ASSERT_EQ(OpenRam(length), STATUS_SUCCESS);
    std::string data = Pattern(length, 12);
    ASSERT_EQ(Write(0, data.data(), (ULONG)length), STATUS_SUCCESS);
    NtPath nt("round.img");
    VolumeStore* target = nullptr;
    ASSERT_EQ(CreateImageFile(&nt.String, IMAGE_KIND_VOLUME, length, TRUE, &target), STATUS_SUCCESS);
    DestroyStore(&target, FALSE);
    HANDLE file = OpenForSave("round.img");
    ASSERT_EQ(SaveWholeStore(store, file), STATUS_SUCCESS);
    ZwClose(file);
    DestroyStore(&store, FALSE);
    ExpectImage(Images / "round.img", length, &data);

    ULONG imageStatus;
    ASSERT_EQ(Open("round.img", MEMV_MOUNT_MEMORY, &imageStatus), STATUS_SUCCESS);
    EXPECT_EQ(imageStatus, IMAGE_STATUS_SUCCESS);
    EXPECT_TRUE(ReadAll() == std::vector<unsigned char>(data.begin(), data.end()));
}

} // namespace
