// Host files: NT paths of the machine's drives served from host folders, checked through the host file
// system; the per-logon DOS device directory; the loaded-module list.
#include "FileContents.h"
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Holds the text and a UNICODE_STRING that points into it. The Name must outlive every use of
// String and must not be copied or moved, or String would point at another object's buffer.
// Lengths are in bytes, two per char16_t.
struct Name {
    explicit Name(std::u16string text) : Text(std::move(text)) {
        // Set in the body after Text is moved in, so Buffer points at the member, not at the
        // moved-from parameter.
        String = {(USHORT)(Text.size() * 2), (USHORT)(Text.size() * 2), Text.data()};
    }
    std::u16string Text;
    UNICODE_STRING String;
};

// Each test boots its own machine; C is the host folder that backs drive C.
class HostFiles : public ::testing::Test {
protected:
    sim::Machine machine;
    fs::path C = sim::HostDriveFolder('C');

    // Opens a kernel handle with the name matched without case. By default it asks for full
    // access, shares nothing and is synchronous. When information is given, it receives
    // iosb.Information, which holds FILE_CREATED, FILE_OPENED and the like.
    NTSTATUS Open(const std::u16string& path, HANDLE* handle, ULONG disposition, ACCESS_MASK access = FILE_ALL_ACCESS,
                  ULONG share = 0, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG_PTR* information = nullptr) {
        Name name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name.String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                                   nullptr);
        IO_STATUS_BLOCK iosb{};
        *handle = nullptr;
        NTSTATUS status = ZwCreateFile(handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                       disposition, options, nullptr, 0);
        if (information) *information = iosb.Information;
        return status;
    }

    static std::string Read(const fs::path& path) { return FileContents(path.string()); }
};

TEST_F(HostFiles, BootMakesTheDriveFoldersAndNamesReachThem) {
    // These folders and ntdll.dll are present right after the fixture boots, before the test makes
    // anything.
    for (const char* dir : {"Windows/System32/drivers", "ProgramData", "Users"})
        EXPECT_TRUE(fs::is_directory(C / dir)) << dir;
    EXPECT_TRUE(fs::is_regular_file(C / "Windows/System32/ntdll.dll"));
    std::ofstream(C / "ProgramData" / "probe.txt") << "hello";
    // The same file through the DOS name, the volume name and the system root, in any letter case.
    for (const char16_t* path : {u"\\??\\C:\\ProgramData\\probe.txt",
                                 u"\\Device\\HarddiskVolume1\\programdata\\PROBE.TXT", u"\\SystemRoot\\..\\nothing"}) {
        HANDLE h;
        NTSTATUS status = Open(path, &h, FILE_OPEN, FILE_GENERIC_READ, FILE_SHARE_READ);
        // The third path must fail, so it is told apart by the word "nothing" and skips the read.
        if (std::u16string(path).find(u"nothing") != std::u16string::npos) {
            EXPECT_FALSE(NT_SUCCESS(status));
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        char buffer[16] = {};
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset{};
        // An explicit offset of 0 makes the read independent of the file position.
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset, nullptr),
                  STATUS_SUCCESS);
        // Information is the byte count read: 5 for "hello", though the buffer holds 16.
        EXPECT_EQ(std::string(buffer, iosb.Information), "hello");
        ZwClose(h);
    }
}

TEST_F(HostFiles, DispositionsOverAnExistingAndAMissingFile) {
    struct Case {
        ULONG Disposition;
        bool Exists;
        NTSTATUS Status;
        ULONG_PTR Information;
        bool ExistsAfter;
        bool Emptied;
    };
    // One row per disposition, first over an existing file, then over a missing one. Information
    // is what iosb.Information must report on success.
    const Case cases[] = {
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, true, true},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, true, true},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, true, false},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, false, false},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, true, false},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, true, true},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, true, false},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, true, true},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, true, true},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, false, false},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, true, true},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, true, true},
    };
    fs::path host = C / "ProgramData" / "d.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.Disposition) + (c.Exists ? " existing" : " missing"));
        // Removed first, so a missing case starts without the file even after an earlier case
        // created it.
        fs::remove(host);
        if (c.Exists) std::ofstream(host) << "old data";
        HANDLE h;
        ULONG_PTR information = 99;
        EXPECT_EQ(Open(u"\\??\\C:\\ProgramData\\d.bin", &h, c.Disposition, FILE_ALL_ACCESS, 0,
                       FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, &information),
                  c.Status);
        // Information and the handle are checked only when the case expects success.
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(information, c.Information);
            ZwClose(h);
        }
        EXPECT_EQ(fs::exists(host), c.ExistsAfter);
        if (c.ExistsAfter) {
            // A file created, superseded or overwritten must be empty, because the open writes
            // nothing. A file only opened keeps its 8 bytes.
            EXPECT_EQ(fs::file_size(host), c.Emptied ? 0u : 8u);
        }
    }
    // A missing parent is a missing path; an invalid character an invalid name.
    HANDLE h;
    // Distinguishes the two failures: a missing parent is STATUS_OBJECT_PATH_NOT_FOUND, not
    // NAME_NOT_FOUND.
    EXPECT_EQ(Open(u"\\??\\C:\\NoSuchDir\\x.txt", &h, FILE_OPEN_IF), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\C:\\ProgramData\\bad|name", &h, FILE_OPEN_IF), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(HostFiles, ShareModesAndDeleteOnClose) {
    std::ofstream(C / "ProgramData" / "s.txt") << "x";
    const std::u16string path = u"\\??\\C:\\ProgramData\\s.txt";
    struct Case {
        const char* What;
        ACCESS_MASK FirstAccess;
        ULONG FirstShare;
        ACCESS_MASK SecondAccess;
        ULONG SecondShare;
        NTSTATUS Second;
    };
    // Each row opens the file twice; the second open is checked against the first's access and
    // sharing.
    const Case cases[] = {
        {"readers sharing read", FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
        {"writer after a reader that does not share write", FILE_READ_DATA, FILE_SHARE_READ, FILE_WRITE_DATA,
         FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"reader that does not share the first one's write", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"attributes only take no part", FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {"delete needs share delete", FILE_READ_DATA, FILE_SHARE_READ, DELETE, FILE_SHARE_READ,
         STATUS_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        HANDLE first, second;
        // SYNCHRONIZE is added because Open's default options ask for synchronous I/O.
        ASSERT_EQ(Open(path, &first, FILE_OPEN, c.FirstAccess | SYNCHRONIZE, c.FirstShare), STATUS_SUCCESS);
        EXPECT_EQ(Open(path, &second, FILE_OPEN, c.SecondAccess | SYNCHRONIZE, c.SecondShare), c.Second);
        if (NT_SUCCESS(c.Second)) ZwClose(second);
        ZwClose(first);
    }
    // Delete on close: the file goes when its last handle closes, not before, and cannot be opened meanwhile.
    HANDLE keeper, deleter, late;
    // The keeper asks only for FILE_READ_ATTRIBUTES and shares delete, so the deleter's DELETE
    // open is allowed beside it.
    ASSERT_EQ(Open(path, &keeper, FILE_OPEN, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE),
              STATUS_SUCCESS);
    // The deleter shares read and delete as well; otherwise the keeper's open or this one would
    // conflict.
    ASSERT_EQ(Open(path, &deleter, FILE_OPEN, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE),
              STATUS_SUCCESS);
    // Closing the delete-on-close handle only marks the file while the keeper is open.
    ZwClose(deleter);
    EXPECT_TRUE(fs::exists(C / "ProgramData" / "s.txt")) << "another handle is still open";
    // A new open of a file marked for deletion fails with STATUS_DELETE_PENDING, not with a
    // not-found status.
    EXPECT_EQ(Open(path, &late, FILE_OPEN, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE),
              STATUS_DELETE_PENDING);
    ZwClose(keeper);
    // Closing the last handle deletes the file on the host.
    EXPECT_FALSE(fs::exists(C / "ProgramData" / "s.txt"));
}

TEST_F(HostFiles, DirectoriesAndDispositions) {
    HANDLE dir, file;
    ASSERT_EQ(Open(u"\\??\\C:\\ProgramData\\New Folder", &dir, FILE_CREATE, FILE_LIST_DIRECTORY | DELETE | SYNCHRONIZE,
                   0, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_directory(C / "ProgramData" / "New Folder"));
    EXPECT_EQ(Open(u"\\??\\C:\\ProgramData\\New Folder", &file, FILE_OPEN, FILE_READ_DATA, FILE_SHARE_READ,
                   FILE_NON_DIRECTORY_FILE),
              STATUS_FILE_IS_A_DIRECTORY);
    std::ofstream(C / "ProgramData" / "plain.txt") << "x";
    EXPECT_EQ(Open(u"\\??\\C:\\ProgramData\\plain.txt", &file, FILE_OPEN, FILE_LIST_DIRECTORY, FILE_SHARE_READ,
                   FILE_DIRECTORY_FILE),
              STATUS_NOT_A_DIRECTORY);

    // A directory with something in it refuses a delete disposition; empty, it goes at close.
    std::ofstream(C / "ProgramData" / "New Folder" / "inner.txt") << "x";
    // DeleteFile set to TRUE asks for deletion when the handle closes.
    FILE_DISPOSITION_INFORMATION del{TRUE};
    IO_STATUS_BLOCK iosb;
    // The folder still holds inner.txt, put there on the host, so the request is refused.
    EXPECT_EQ(ZwSetInformationFile(dir, &iosb, &del, sizeof(del), FileDispositionInformation),
              STATUS_DIRECTORY_NOT_EMPTY);
    fs::remove(C / "ProgramData" / "New Folder" / "inner.txt");
    // Once inner.txt is removed on the host, the same request succeeds. The folder is only marked
    // and stays until the close.
    EXPECT_EQ(ZwSetInformationFile(dir, &iosb, &del, sizeof(del), FileDispositionInformation), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION standard{};
    EXPECT_EQ(ZwQueryInformationFile(dir, &iosb, &standard, sizeof(standard), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_TRUE(standard.Directory);
    // The mark shows in the standard information while the handle is still open.
    EXPECT_TRUE(standard.DeletePending);
    ZwClose(dir);
    EXPECT_FALSE(fs::exists(C / "ProgramData" / "New Folder"));
}

TEST_F(HostFiles, ReadWriteAtOffsetsAndTheFilePosition) {
    HANDLE h;
    // Open's defaults apply: full access, no sharing and a synchronous handle, so writes without
    // an offset use the file position.
    ASSERT_EQ(Open(u"\\??\\C:\\ProgramData\\rw.bin", &h, FILE_CREATE), STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at{};
    // The first write at offset 10 leaves bytes 0 to 9 as zeros.
    at.QuadPart = 10;
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, (PVOID) "abc", 3, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // The position after "abc" at 10 is 13, so "de" lands at 13 and 14 and the file is 15 bytes.
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, (PVOID) "de", 2, nullptr, nullptr), STATUS_SUCCESS)
        << "a synchronous file continues at its position";
    std::string host = Read(C / "ProgramData" / "rw.bin");
    EXPECT_EQ(host, std::string(10, '\0') + "abcde");

    FILE_POSITION_INFORMATION position{};
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    // 10 + 3 + 2 = 15, the end of the file.
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 15);
    char buffer[8];
    at.QuadPart = 15;
    // A read that starts at the end of file gives STATUS_END_OF_FILE, not success with 0 bytes.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &at, nullptr),
              STATUS_END_OF_FILE);
    at.QuadPart = 12;
    // Reading 8 bytes at 12 gives only the 3 left, "cde", with Information set to 3.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, iosb.Information), "cde");

    // Extending the end of file leaves a hole: the host file grows without taking its space.
    FILE_END_OF_FILE_INFORMATION eof{};
    // 64 MiB, well past the 15 bytes written.
    eof.EndOfFile.QuadPart = 64LL << 20;
    EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof(eof), FileEndOfFileInformation), STATUS_SUCCESS);
    EXPECT_EQ(fs::file_size(C / "ProgramData" / "rw.bin"), 64u << 20);
    FILE_STANDARD_INFORMATION standard{};
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof(standard), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 64LL << 20);
    // An allocation under 1 MiB shows the host did not write the 64 MiB.
    EXPECT_LT(standard.AllocationSize.QuadPart, 1LL << 20);
    EXPECT_EQ(ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic{};
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
    EXPECT_TRUE(basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
    EXPECT_EQ(ZwFlushBuffersFile(h, &iosb), STATUS_SUCCESS);
    ZwClose(h);

    // Without intermediate buffering transfers are whole sectors.
    ASSERT_EQ(Open(u"\\??\\C:\\ProgramData\\rw.bin", &h, FILE_OPEN, FILE_ALL_ACCESS, 0,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING),
              STATUS_SUCCESS);
    std::vector<char> sector(512);
    at.QuadPart = 100;
    // Without buffering, an offset of 100 is not a multiple of 512, so the read is refused.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, sector.data(), 512, &at, nullptr),
              STATUS_INVALID_PARAMETER);
    at.QuadPart = 0;
    // At offset 0 a whole 512-byte sector is read. The file is 64 MiB by now, so there is data to
    // read.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, sector.data(), 512, &at, nullptr), STATUS_SUCCESS);
    ZwClose(h);
}

TEST_F(HostFiles, InformationMatchesTheHostFile) {
    std::ofstream(C / "ProgramData" / "info.txt") << "12345";
    HANDLE h;
    // Opened in another letter case than the host name.
    ASSERT_EQ(Open(u"\\??\\C:\\programdata\\INFO.TXT", &h, FILE_OPEN, FILE_GENERIC_READ, FILE_SHARE_READ),
              STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb;
    FILE_BASIC_INFORMATION basic{};
    FILE_STANDARD_INFORMATION standard{};
    FILE_INTERNAL_INFORMATION internal{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof(standard), FileStandardInformation), STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &internal, sizeof(internal), FileInternalInformation), STATUS_SUCCESS);
    // A buffer one byte short of the class's size fails with STATUS_INFO_LENGTH_MISMATCH.
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof(basic) - 1, FileBasicInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    EXPECT_FALSE(standard.Directory);
    struct stat st;
    ASSERT_EQ(stat((C / "ProgramData" / "info.txt").c_str(), &st), 0);
    // The file's index number is the host file's inode.
    EXPECT_EQ((uint64_t)internal.IndexNumber.QuadPart, (uint64_t)st.st_ino);
    auto write = fs::last_write_time(C / "ProgramData" / "info.txt");
    // The host write time is turned into whole seconds since the Unix epoch.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(write).time_since_epoch())
            .count();
    // LastWriteTime counts 100-nanosecond ticks since 1601. Dividing by 10,000,000 gives seconds,
    // and subtracting 11644473600 (the seconds from 1601 to 1970) gives Unix seconds.
    EXPECT_EQ(basic.LastWriteTime.QuadPart / 10000000 - 11644473600LL, seconds);
    char nameBuffer[256];
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, nameBuffer, sizeof(nameBuffer), FileNameInformation), STATUS_SUCCESS);
    auto* name = reinterpret_cast<PFILE_NAME_INFORMATION>(nameBuffer);
    // Compared with the host's spelling, though the open used other cases. The name is relative to
    // the volume, with no drive.
    EXPECT_EQ(std::u16string(name->FileName, name->FileNameLength / 2), u"\\ProgramData\\info.txt")
        << "the names on disk";

    char volume[256];
    ASSERT_EQ(ZwQueryVolumeInformationFile(h, &iosb, volume, sizeof(volume), FileFsAttributeInformation),
              STATUS_SUCCESS);
    auto* attributes = reinterpret_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(volume);
    EXPECT_EQ(std::u16string(attributes->FileSystemName, attributes->FileSystemNameLength / 2), u"NTFS");
    EXPECT_TRUE(attributes->FileSystemAttributes & FILE_SUPPORTS_SPARSE_FILES);
    FILE_FS_SIZE_INFORMATION size{};
    ASSERT_EQ(ZwQueryVolumeInformationFile(h, &iosb, &size, sizeof(size), FileFsSizeInformation), STATUS_SUCCESS);
    auto space = fs::space(C);
    // Allocation units times sectors per unit times bytes per sector must equal the host file
    // system's capacity.
    EXPECT_EQ((uint64_t)size.TotalAllocationUnits.QuadPart * size.SectorsPerAllocationUnit * size.BytesPerSector,
              space.capacity);
    ZwClose(h);
}

TEST_F(HostFiles, DirectoryQueriesGiveShortNamesAndMatchThem) {
    // Two long names with the same first six letters, so they get short names ~1 and ~2.
    fs::create_directories(C / "Program Files");
    fs::create_directories(C / "Program Data Two");
    // Already a valid 8.3 name, so it needs no short name.
    std::ofstream(C / "SHORT.TXT") << "";
    HANDLE root;
    ASSERT_EQ(Open(u"\\??\\C:\\", &root, FILE_OPEN, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    struct Case {
        std::u16string Filter;
        NTSTATUS Status;
        std::u16string LongName;
        std::u16string ShortName;
    };
    const Case cases[] = {
        {u"Program Files", STATUS_SUCCESS, u"Program Files", u"PROGRA~2"}, // sorted after "Program Data Two"
        {u"progra~1", STATUS_SUCCESS, u"Program Data Two", u"PROGRA~1"},   // found by its short name
        {u"short.txt", STATUS_SUCCESS, u"SHORT.TXT", u""},                 // a valid 8.3 name has none
        {u"*.TXT", STATUS_SUCCESS, u"SHORT.TXT", u""},
        {u"missing", STATUS_NO_SUCH_FILE, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Filter.begin(), c.Filter.end()));
        alignas(8) char buffer[1024];
        Name filter(c.Filter);
        IO_STATUS_BLOCK iosb{};
        // ReturnSingleEntry and RestartScan are both TRUE, so each query gives the first match of
        // its own filter.
        EXPECT_EQ(ZwQueryDirectoryFile(root, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer),
                                       FileBothDirectoryInformation, TRUE, &filter.String, TRUE),
                  c.Status);
        if (!NT_SUCCESS(c.Status)) continue;
        auto* entry = reinterpret_cast<PFILE_BOTH_DIR_INFORMATION>(buffer);
        EXPECT_EQ(std::u16string(entry->FileName, entry->FileNameLength / 2), c.LongName);
        EXPECT_EQ(std::u16string(entry->ShortName, entry->ShortNameLength / 2), c.ShortName);
    }
    // A whole listing: every host entry once, then no more files.
    alignas(8) char buffer[4096];
    IO_STATUS_BLOCK iosb{};
    // A full listing from the start into one 4096-byte buffer.
    ASSERT_EQ(ZwQueryDirectoryFile(root, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), FileNamesInformation,
                                   FALSE, nullptr, TRUE),
              STATUS_SUCCESS);
    size_t count = 0;
    // Follows NextEntryOffset and counts the last entry, whose offset is 0, before stopping. With
    // three entries, the first two add 1 each and the last adds the third, giving 3.
    for (char* at = buffer;; count++) {
        auto* entry = reinterpret_cast<PFILE_NAMES_INFORMATION>(at);
        if (!entry->NextEntryOffset) {
            count++;
            break;
        }
        at += entry->NextEntryOffset;
    }
    // directory_iterator skips . and .., so the test expects the root's listing to hold neither.
    EXPECT_EQ(count, (size_t)std::distance(fs::directory_iterator(C), fs::directory_iterator()));
    // Without a restart the scan continues past the last entry and reports STATUS_NO_MORE_FILES.
    EXPECT_EQ(ZwQueryDirectoryFile(root, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), FileNamesInformation,
                                   FALSE, nullptr, FALSE),
              STATUS_NO_MORE_FILES);
    ZwClose(root);

    // Opens resolve short names too.
    HANDLE h;
    // PROGRA~2 reaches Program Files, the short name the listing gave it.
    EXPECT_EQ(Open(u"\\??\\C:\\PROGRA~2", &h, FILE_OPEN, FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    ZwClose(h);
}

// Names without case: a host folder may hold names that differ only in case, and each of their spellings
// reaches the same one (the first in the listing's order); a long name is matched before a short one.
TEST_F(HostFiles, OpensMatchNamesWithoutCaseAndOneFileForEachName) {
    const fs::path folder = C / "Cases";
    fs::create_directories(folder);
    // Readme.txt and README.TXT differ only in case. The third name is UTF-8 with a non-ASCII
    // letter. LONGFI~1.TXT is a real file whose name has the short-name form.
    const std::pair<const char*, const char*> files[] = {
        {"Readme.txt", "mixed"},        {"README.TXT", "upper"},     {"na\xC3\xAFve.txt", "accent"},
        {"Long File Name.txt", "long"}, {"LONGFI~1.TXT", "literal"}, {"Other Long Name.txt", "other"},
    };
    // Each file holds a distinct word, so a read shows which file a spelling reached.
    for (const auto& [name, text] : files) std::ofstream(folder / name) << text;
    struct Case {
        std::u16string Path;
        NTSTATUS Status;
        std::string Text;
    };
    const Case cases[] = {
        {u"README.TXT", STATUS_SUCCESS, "upper"},
        {u"Readme.txt", STATUS_SUCCESS, "upper"}, // the exact host name is not the one the name means
        {u"readme.TXT", STATUS_SUCCESS, "upper"},
        {u"NA\u00CFVE.TXT", STATUS_SUCCESS, "accent"}, // up-case beyond ASCII
        {u"longfi~1.txt", STATUS_SUCCESS, "literal"},  // a long name before the short name it looks like
        {u"OTHERL~1.TXT", STATUS_SUCCESS, "other"},    // a short name
        {u"Readme", STATUS_OBJECT_NAME_NOT_FOUND, ""},
        {u"Readme.txt\\x", STATUS_OBJECT_PATH_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
        HANDLE h;
        // The folder is spelled "cases" in lower case, so matching without case applies to the
        // folder too.
        ASSERT_EQ(Open(u"\\??\\C:\\cases\\" + c.Path, &h, FILE_OPEN, FILE_GENERIC_READ, FILE_SHARE_READ), c.Status);
        if (!NT_SUCCESS(c.Status)) continue;
        char buffer[16] = {};
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset{};
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::string(buffer, iosb.Information), c.Text);
        ZwClose(h);
    }
    // Removes the folder so its case-only duplicates do not stay on the drive.
    fs::remove_all(folder);
}

TEST_F(HostFiles, DosDeviceLookupTriesTheCallersLogonFirst) {
    sim::UserIdentity user = sim::DefaultUser(1);
    user.LogonId = LUID{0x1234, 0};
    sim::UserProcess process("app.exe", user);
    // Opens a folder and sets name to its volume-relative path. It runs in the user's process when
    // asUser is set, otherwise on the test thread as the system.
    auto openFrom = [&](bool asUser, const std::u16string& path, std::u16string* name) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto body = [&] {
            Name n(path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &n.String, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK iosb{};
            HANDLE h;
            status = NtCreateFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                  FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
            if (!NT_SUCCESS(status)) return;
            char buffer[256];
            if (NT_SUCCESS(NtQueryInformationFile(h, &iosb, buffer, sizeof(buffer), FileNameInformation))) {
                auto* info = reinterpret_cast<PFILE_NAME_INFORMATION>(buffer);
                name->assign(info->FileName, info->FileNameLength / 2);
            }
            NtClose(h);
        };
        if (asUser)
            process.Run(body);
        else
            body();
        return status;
    };
    std::u16string name;
    // The open's status is ignored; the call is made only for the directory it creates.
    openFrom(true, u"\\??\\NotALetter", &name); // the logon's directory exists once the logon uses "\??"
    auto link = [](const std::u16string& at, const std::u16string& target) {
        Name a(at), t(target);
        return IoCreateSymbolicLink(&a.String, &t.String);
    };
    // Q: in the logon's own directory points at Users; the global Q: below points at ProgramData,
    // so the result shows which one was found.
    ASSERT_EQ(link(u"\\Sessions\\0\\DosDevices\\00000000-00001234\\Q:", u"\\Device\\HarddiskVolume1\\Users"),
              STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\GLOBAL??\\Q:", u"\\Device\\HarddiskVolume1\\ProgramData"), STATUS_SUCCESS);
    // R: exists only in the global directory.
    ASSERT_EQ(link(u"\\GLOBAL??\\R:", u"\\Device\\HarddiskVolume1\\Windows"), STATUS_SUCCESS);
    struct Case {
        bool AsUser;
        std::u16string Path;
        std::u16string Expected;
    };
    const Case cases[] = {
        {true, u"\\??\\Q:\\", u"\\Users"},        // the logon's own letter hides the global one
        {false, u"\\??\\Q:\\", u"\\ProgramData"}, // the machine's account sees the global one
        {true, u"\\??\\R:\\", u"\\Windows"},      // a letter the logon lacks comes from the global directory
        {true, u"\\DosDevices\\Q:\\", u"\\ProgramData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()) + (c.AsUser ? " as the user" : " as SYSTEM"));
        name.clear();
        EXPECT_EQ(openFrom(c.AsUser, c.Path, &name), STATUS_SUCCESS);
        EXPECT_EQ(name, c.Expected);
    }
}

TEST_F(HostFiles, TheModuleListHoldsTheKernelNtdllAndLoadedDrivers) {
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    ULONG needed = 0;
    // A query with no buffer fails with STATUS_INFO_LENGTH_MISMATCH but sets needed to the size
    // the list takes.
    EXPECT_EQ(ZwQuerySystemInformation(SystemModuleInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
    std::vector<char> buffer(needed);
    // The second query uses that exact size. needed is passed again and may be updated.
    ASSERT_EQ(ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), needed, &needed), STATUS_SUCCESS);
    auto* modules = reinterpret_cast<PRTL_PROCESS_MODULES>(buffer.data());
    ASSERT_GE(modules->NumberOfModules, 3u);
    std::vector<std::string> names;
    for (ULONG i = 0; i < modules->NumberOfModules; i++) {
        const auto& m = modules->Modules[i];
        // FullPathName plus OffsetToFileName points at the file-name part of the module's path.
        names.push_back(reinterpret_cast<const char*>(m.FullPathName) + m.OffsetToFileName);
    }
    // The kernel must come first, since later checks take Modules[0] as its range.
    EXPECT_EQ(names[0], "ntoskrnl.exe");
    EXPECT_NE(std::find(names.begin(), names.end(), "ntdll.dll"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "echo_driver.sys"), names.end());
    // The kernel's range holds the kernel's own routines (the I/O manager's default dispatch included).
    const auto& kernel = modules->Modules[0];
    // A half-open range: an address equal to ImageBase + ImageSize is outside the kernel.
    auto inKernel = [&](const void* p) {
        return (uintptr_t)p >= (uintptr_t)kernel.ImageBase &&
               (uintptr_t)p < (uintptr_t)kernel.ImageBase + kernel.ImageSize;
    };
    EXPECT_TRUE(inKernel((const void*)&IoCreateDevice));
    // The Echo driver's flush slot holds a kernel routine.
    EXPECT_TRUE(inKernel((const void*)machine.Driver(u"Echo")->MajorFunction[IRP_MJ_FLUSH_BUFFERS]));
    // The driver's entry point lies outside the kernel range, as a loaded driver's own code
    // should.
    EXPECT_FALSE(inKernel((const void*)machine.Driver(u"Echo")->DriverInit));
}

} // namespace
