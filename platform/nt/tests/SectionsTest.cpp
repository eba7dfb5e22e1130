// Sections over host files and their views, and zero-data ranges of host files: checked against the host
// file itself (pread, SEEK_HOLE, st_blocks).
#include <sim/HostDrives.h>
#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>
#include <nt/section.h>
#include <nt/zerodata.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// String points into Text, so it stays valid only for this object's lifetime, and the pointer is
// set once in the constructor.
struct Name {
    explicit Name(std::u16string text) : Text(std::move(text)) {
        String = {(USHORT)(Text.size() * 2), (USHORT)(Text.size() * 2), Text.data()};
    }
    std::u16string Text;
    UNICODE_STRING String;
};

class Sections : public ::testing::Test {
protected:
    sim::Machine machine;
    // The host folder behind drive C's ProgramData; the tests read it directly to check what the
    // machine wrote.
    fs::path Host = fs::path(sim::HostDriveFolder('C')) / "ProgramData";

    // Every test must unmap all of its views; closing the section or the file alone leaves them
    // alive.
    void TearDown() override { EXPECT_EQ(sim::LiveMappings(), 0u); }

    // A host file of the given bytes, opened through the machine.
    HANDLE OpenFile(const std::string& name, const std::vector<char>& bytes, ACCESS_MASK access = FILE_ALL_ACCESS) {
        // Creates or truncates the host file first, because FILE_OPEN then needs it to exist. The
        // name is widened one char at a time, so it must be ASCII. A failed open is recorded and
        // returns a null handle.
        std::ofstream(Host / name, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        Name path(u"\\??\\C:\\ProgramData\\" + std::u16string(name.begin(), name.end()));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path.String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                                   nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwCreateFile(&handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        return handle;
    }

    // A maximum of 0 takes the file's size. section is nulled first, so a refused call can be
    // checked to leave it null.
    static NTSTATUS CreateSection(HANDLE file, ULONG protection, LONGLONG maximum, HANDLE* section,
                                  ULONG attributes = SEC_COMMIT) {
        OBJECT_ATTRIBUTES none;
        InitializeObjectAttributes(&none, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        LARGE_INTEGER size;
        size.QuadPart = maximum;
        *section = nullptr;
        return ZwCreateSection(section, SECTION_ALL_ACCESS, &none, &size, protection, attributes, file);
    }

    // A zero base lets the system choose the address. at and size are in/out: on return they hold
    // the offset rounded down and the size rounded up to whole pages.
    static NTSTATUS MapView(HANDLE section, LONGLONG offset, SIZE_T size, ULONG protection, PVOID* base,
                            LONGLONG* viewOffset = nullptr, SIZE_T* viewSize = nullptr) {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        *base = nullptr;
        NTSTATUS status =
            ZwMapViewOfSection(section, ZwCurrentProcess(), base, 0, 0, &at, &size, ViewUnmap, 0, protection);
        if (viewOffset) *viewOffset = at.QuadPart;
        if (viewSize) *viewSize = size;
        return status;
    }

    // Reads the host file with pread, outside the machine, and expects every requested byte.
    std::string HostBytes(const std::string& name, off_t offset, size_t length) {
        std::string bytes(length, '\0');
        int fd = open((Host / name).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, bytes.data(), length, offset), (ssize_t)length);
        close(fd);
        return bytes;
    }
};

std::vector<char> Pattern(size_t length) {
    std::vector<char> bytes(length);
    // Cycles through 'a' to 'w'. For example, offset 70000 is 70000 mod 23 = 11, which is 'l'.
    for (size_t i = 0; i < length; i++) bytes[i] = (char)('a' + i % 23);
    return bytes;
}

TEST_F(Sections, ViewsOfAFileAreTheFile) {
    HANDLE file = OpenFile("view.bin", Pattern(200000));
    HANDLE section;
    ASSERT_EQ(CreateSection(file, PAGE_READWRITE, 0, &section), STATUS_SUCCESS);
    SECTION_BASIC_INFORMATION basic{};
    SIZE_T returned = 0;
    ASSERT_EQ(ZwQuerySection(section, SectionBasicInformation, &basic, sizeof(basic), &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(basic));
    // With maximum 0 the section takes the file's 200000 bytes, and SEC_FILE is added to the
    // requested SEC_COMMIT.
    EXPECT_EQ(basic.MaximumSize.QuadPart, 200000);
    EXPECT_EQ(basic.AllocationAttributes, (ULONG)(SEC_FILE | SEC_COMMIT));
    SECTION_IMAGE_INFORMATION image;
    EXPECT_EQ(ZwQuerySection(section, SectionImageInformation, &image, sizeof(image), nullptr),
              STATUS_SECTION_NOT_IMAGE);

    // Views live in the System process's user space, reached while attached to it.
    KAPC_STATE state;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(PsInitialSystemProcess), &state);
    PVOID head;
    SIZE_T headSize;
    ASSERT_EQ(MapView(section, 0, 128, PAGE_READWRITE, &head, nullptr, &headSize), STATUS_SUCCESS);
    EXPECT_EQ(headSize, (SIZE_T)PAGE_SIZE) << "the view is whole pages";
    EXPECT_LT((ULONG_PTR)head, (ULONG_PTR)MmSystemRangeStart);
    EXPECT_EQ(std::string(static_cast<char*>(head), 5), "abcde");
    // Writes through the view reach the file, and writes to the file show in the view.
    std::memcpy(head, "VIEW", 4);
    // The host sees the write at once through pread: "VIEW" replaces "abcd" and 'e' remains.
    EXPECT_EQ(HostBytes("view.bin", 0, 5), "VIEWe");
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at{};
    at.QuadPart = 10;
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, (PVOID) "FILE", 4, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char*>(head) + 10, 4), "FILE");

    // An offset inside the file starts the view at the allocation boundary below it.
    PVOID middle;
    LONGLONG viewOffset;
    SIZE_T middleSize;
    ASSERT_EQ(MapView(section, 70000, 100, PAGE_READONLY, &middle, &viewOffset, &middleSize), STATUS_SUCCESS);
    // 70000 rounds down to 65536, so middle points at file offset 65536 and the asked-for byte
    // sits 4464 bytes in.
    EXPECT_EQ(viewOffset, 65536);
    EXPECT_EQ(middleSize, 8192u) << "4464 bytes up to the offset and the 100 asked for, in whole pages";
    EXPECT_EQ(static_cast<char*>(middle)[70000 - 65536], Pattern(200000)[70000]);
    // Size 0: to the section's end.
    PVOID rest;
    SIZE_T restSize;
    // 196608 is 3×65536. The 200000-byte section leaves 3392 bytes from there, which rounds up to
    // one 4096-byte page.
    ASSERT_EQ(MapView(section, 196608, 0, PAGE_READONLY, &rest, nullptr, &restSize), STATUS_SUCCESS);
    EXPECT_EQ(restSize, 4096u);
    // head, middle and rest.
    EXPECT_EQ(sim::LiveMappings(), 3u);

    // Closing the section and the file keeps the views.
    ZwClose(section);
    ZwClose(file);
    std::memcpy(static_cast<char*>(head) + 100, "after", 5);
    EXPECT_EQ(HostBytes("view.bin", 100, 5), "after");
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), static_cast<char*>(middle) + 50), STATUS_SUCCESS)
        << "any address in the view names it";
    // The view is already gone, so its base no longer names anything.
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), middle), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), rest), STATUS_SUCCESS);
    KeUnstackDetachProcess(&state);
    // The view belongs to the System process: from a user process it is not there.
    sim::UserProcess process("app.exe");
    // The user process has its own address space, where head is not mapped. The test then
    // re-attaches to System to unmap it so TearDown sees zero.
    process.Run([&] { EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), head), STATUS_NOT_MAPPED_VIEW); });
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(PsInitialSystemProcess), &state);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), head), STATUS_SUCCESS);
    KeUnstackDetachProcess(&state);
}

TEST_F(Sections, RefusalsTable) {
    fs::create_directories(Host);
    std::ofstream(Host / "empty.bin").close();
    HANDLE empty = OpenFile("empty.bin", {});
    // All three stay open through the table; each refusal must leave section null.
    HANDLE data = OpenFile("data.bin", Pattern(10000));
    HANDLE reader = OpenFile("read.bin", Pattern(10000), FILE_GENERIC_READ);
    struct Case {
        const char* Name;
        HANDLE File;
        ULONG Protection;
        LONGLONG Maximum;
        ULONG Attributes;
        NTSTATUS Status;
    } cases[] = {
        {"ReadWriteNeedsWriteAccess", reader, PAGE_READWRITE, 0, SEC_COMMIT, STATUS_ACCESS_DENIED},
        {"EmptyFile", empty, PAGE_READWRITE, 0, SEC_COMMIT, STATUS_MAPPED_FILE_SIZE_ZERO},
        {"ReadOnlyCannotGrowTheFile", reader, PAGE_READONLY, 20000, SEC_COMMIT, STATUS_SECTION_TOO_BIG},
        {"ExecuteProtection", data, 0x20 /* PAGE_EXECUTE_READ */, 0, SEC_COMMIT, STATUS_INVALID_PAGE_PROTECTION},
        {"CommitAndReserve", data, PAGE_READWRITE, 0, SEC_COMMIT | SEC_RESERVE, STATUS_INVALID_PARAMETER_6},
        {"NotAnImage", data, PAGE_READONLY, 0, SEC_IMAGE, STATUS_INVALID_IMAGE_NOT_MZ},
        {"NoFile", nullptr, PAGE_READWRITE, 4096, SEC_COMMIT, STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        HANDLE section;
        EXPECT_EQ(CreateSection(c.File, c.Protection, c.Maximum, &section, c.Attributes), c.Status) << c.Name;
        EXPECT_EQ(section, nullptr) << c.Name;
    }

    // A read-write section larger than its file extends the file.
    HANDLE section;
    // 12288 is more than the file's 10000 bytes; a read-write section grows the file to match.
    ASSERT_EQ(CreateSection(data, PAGE_READWRITE, 12288, &section), STATUS_SUCCESS);
    EXPECT_EQ(fs::file_size(Host / "data.bin"), 12288u);
    // An offset at the end leaves nothing to map. 4096+8193=12289 passes the 12288-byte end by one
    // byte, and a negative offset is an invalid parameter instead.
    struct ViewCase {
        const char* Name;
        LONGLONG Offset;
        SIZE_T Size;
        NTSTATUS Status;
    } views[] = {
        {"OffsetAtTheEnd", 12288, 0, STATUS_INVALID_VIEW_SIZE},
        {"SizeBeyondTheEnd", 4096, 8193, STATUS_INVALID_VIEW_SIZE},
        {"NegativeOffset", -1, 0, STATUS_INVALID_PARAMETER},
    };
    for (const auto& v : views) {
        PVOID base;
        EXPECT_EQ(MapView(section, v.Offset, v.Size, PAGE_READWRITE, &base), v.Status) << v.Name;
    }
    ZwClose(section);
    // A read-only section gives read-only views only.
    ASSERT_EQ(CreateSection(reader, PAGE_READONLY, 0, &section), STATUS_SUCCESS);
    PVOID base;
    // The view may not ask for more than the read-only section allows.
    EXPECT_EQ(MapView(section, 0, 0, PAGE_READWRITE, &base), STATUS_SECTION_PROTECTION);
    ASSERT_EQ(MapView(section, 0, 0, PAGE_READONLY, &base), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_SUCCESS);
    ZwClose(section);
    for (HANDLE h : {empty, data, reader}) ZwClose(h);
}

// ---- Zero data ----

class ZeroData : public Sections {
protected:
    // The range is half-open: FileOffset is the first zeroed byte and BeyondFinalZero the first
    // byte kept.
    NTSTATUS SetZero(HANDLE file, LONGLONG from, LONGLONG to) {
        FILE_ZERO_DATA_INFORMATION range;
        range.FileOffset.QuadPart = from;
        range.BeyondFinalZero.QuadPart = to;
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(file, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_ZERO_DATA, &range, sizeof(range),
                               nullptr, 0);
    }
    NTSTATUS SetSparse(HANDLE file) {
        IO_STATUS_BLOCK iosb{};
        FILE_SET_SPARSE_BUFFER sparse = {TRUE};
        return ZwFsControlFile(file, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_SPARSE, &sparse, sizeof(sparse),
                               nullptr, 0);
    }
    struct HostView {
        // Blocks is st_blocks in 512-byte units. FirstHole is SEEK_HOLE from 0, which is the file
        // size when there is no hole.
        off_t Size, Blocks, FirstHole;
    };
    HostView Look(const std::string& name) {
        int fd = open((Host / name).c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        HostView view{st.st_size, st.st_blocks, lseek(fd, 0, SEEK_HOLE)};
        close(fd);
        return view;
    }
};

TEST_F(ZeroData, SparseFilesGetHolesOthersKeepTheirSpace) {
    const size_t length = 1 << 20;
    std::vector<char> ones(length, (char)0xFF);
    for (bool sparse : {true, false}) {
        std::string name = sparse ? "sparse.bin" : "dense.bin";
        HANDLE file = OpenFile(name, ones);
        if (sparse) {
            ASSERT_EQ(SetSparse(file), STATUS_SUCCESS);
        }
        HostView before = Look(name);
        // Zeroes 524288−65536 = 458752 bytes; the checks below show the bytes just outside the
        // range keep 0xFF.
        ASSERT_EQ(SetZero(file, 65536, 524288), STATUS_SUCCESS) << name;
        // Past the end: the file does not grow.
        ASSERT_EQ(SetZero(file, length - 4096, 4 * length), STATUS_SUCCESS) << name;
        HostView after = Look(name);
        EXPECT_EQ(after.Size, (off_t)length) << name;
        EXPECT_EQ(HostBytes(name, 65535, 2), std::string("\xFF\0", 2)) << name;
        EXPECT_EQ(HostBytes(name, 524287, 2), std::string("\0\xFF", 2)) << name;
        EXPECT_EQ(HostBytes(name, length - 4097, 2), std::string("\xFF\0", 2)) << name;
        if (sparse) {
            EXPECT_EQ(after.FirstHole, 65536) << "a hole where the zeros are";
            // The sparse file must give back at least the zeroed 458752+4096 bytes of allocation.
            EXPECT_LE(after.Blocks * 512, before.Blocks * 512 - (off_t)(458752 + 4096));
        }
        struct Refusal {
            LONGLONG From, To;
        } refusals[] = {{-1, 10}, {100, 99}};
        for (const auto& r : refusals) EXPECT_EQ(SetZero(file, r.From, r.To), STATUS_INVALID_PARAMETER) << r.From;
        ZwClose(file);
    }
    HANDLE reader = OpenFile("ro.bin", ones, FILE_GENERIC_READ);
    // Zeroing needs write access; the read-only handle is refused.
    EXPECT_EQ(SetZero(reader, 0, 4096), STATUS_ACCESS_DENIED);
    ZwClose(reader);
}

TEST_F(ZeroData, FatAndExFatDrivesRefuseSparseFilesAndZeroData) {
    HANDLE file = OpenFile("fat.bin", Pattern(8192));
    for (const std::u16string name : {u"FAT32", u"exFAT"}) {
        // Changes the file system that drive C reports, under a file handle that was already open.
        ASSERT_TRUE(sim::SetHostDriveFileSystem('C', name));
        EXPECT_EQ(SetSparse(file), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(SetZero(file, 0, 4096), STATUS_INVALID_DEVICE_REQUEST);
        alignas(8) char buffer[256] = {};
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(ZwQueryVolumeInformationFile(file, &iosb, buffer, sizeof(buffer), FileFsAttributeInformation),
                  STATUS_SUCCESS);
        auto* attributes = reinterpret_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(buffer);
        EXPECT_EQ(std::u16string(attributes->FileSystemName, attributes->FileSystemNameLength / 2), name);
        EXPECT_FALSE(attributes->FileSystemAttributes & FILE_SUPPORTS_SPARSE_FILES);
    }
    // Both refusals left the file's bytes as they were.
    EXPECT_EQ(HostBytes("fat.bin", 0, 3), "abc") << "nothing was zeroed";
    ASSERT_TRUE(sim::SetHostDriveFileSystem('C', u"NTFS"));
    EXPECT_EQ(SetZero(file, 0, 4096), STATUS_SUCCESS);
    // An unknown drive letter returns false.
    EXPECT_FALSE(sim::SetHostDriveFileSystem('Q', u"FAT32")) << "no such drive";
    ZwClose(file);
}

} // namespace
