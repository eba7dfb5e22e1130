// The Win32 calls of programs against a running machine: files and devices, device control, drive
// letters of the caller's logon, tokens and memory, registry keys and values, shell executions, each with
// its Windows error codes.
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/Shutdown.h>
#include <sim/User.h>
#include <wdm.h>

#include <win32sim/Win32Controls.h>
#include <shlwapi.h>
#include <windows.h>
#include <winternl.h>

#include "EchoControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// Alice is a standard user whose logon is 0x4101. The token test expects that logon, and the
// drive-letter test builds her DOS device folder name from it. The session checked through
// ProcessIdToSessionId is this identity's SessionId.
const sim::UserIdentity kAlice{"alice", false, 2, {0x4101, 0}};

// Each test gets a fixture of its own, and so a machine of its own. SetUp puts alice's files on
// that machine's C: drive, and TearDown shuts the machine down before the member is destroyed.
class Win32Calls : public ::testing::Test {
protected:
    // The contents "text" are four bytes, which the size and read checks of
    // ReadFileAndGetFileSizeEx count on. The empty "folder" serves the attribute, search and move
    // cases.
    void SetUp() override {
        // The drive's host folder is written directly, so the files exist before any program of
        // the machine runs.
        fs::path c = sim::HostDriveFolder('C');
        fs::create_directories(c / "Users" / "alice" / "folder");
        std::ofstream(c / "Users" / "alice" / "file.txt") << "text";
    }
    // The machine is shut down even when a test fails part-way, because gtest calls TearDown after
    // the body either way.
    void TearDown() override { machine.Shutdown(); }

    // Runs the body on a user-mode thread of a process of alice.
    void AsAlice(const std::function<void()>& body) {
        // The process exists only for this call. Run executes the body on one of its user-mode
        // threads, so gtest failures raised inside the body are reported against the running test.
        sim::UserProcess process("app.exe", kAlice);
        process.Run(body);
    }

    // The machine is built with default options when the fixture is built, so it already exists
    // when SetUp runs.
    sim::Machine machine;
};

// Each disposition and path form maps to one return value and one last error. A call must set
// ERROR_SUCCESS itself on success, because the sentinel error set before it would otherwise
// remain.
TEST_F(Win32Calls, CreateFileAnswersWithWindowsCodes) {
    AsAlice([] {
        struct Case {
            const char16_t* Path;
            DWORD Disposition;
            bool Opens;
            DWORD Error; // the last error after the call
        };
        const Case cases[] = {
            {u"C:\\Users\\alice\\file.txt", OPEN_EXISTING, true, ERROR_SUCCESS},
            {u"C:/Users/alice/file.txt", OPEN_EXISTING, true, ERROR_SUCCESS},
            {u"\\\\?\\C:\\Users\\alice\\file.txt", OPEN_EXISTING, true, ERROR_SUCCESS},
            {u"C:\\Users\\alice\\file.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
            {u"C:\\Users\\alice\\new.txt", OPEN_ALWAYS, true, ERROR_SUCCESS},
            {u"C:\\Users\\alice\\file.txt", CREATE_NEW, false, ERROR_FILE_EXISTS},
            {u"C:\\Users\\alice\\missing.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
            {u"C:\\Users\\alice\\nowhere\\x.txt", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
            {u"\\\\.\\QuillbarrowVolume", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
            {u"relative.txt", OPEN_EXISTING, false, ERROR_INVALID_NAME},
            {u"C:\\Users\\alice\\file.txt", 9, false, ERROR_INVALID_PARAMETER},
        };
        for (const Case& c : cases) {
            // The trace narrows each UTF-16 unit to a char. That is exact for these ASCII paths
            // only.
            SCOPED_TRACE(std::string(c.Path, c.Path + std::char_traits<char16_t>::length(c.Path)));
            // This sentinel tells a call that leaves the last error untouched apart from one that
            // sets ERROR_SUCCESS.
            SetLastError(12345);
            HANDLE h = CreateFileW(c.Path, GENERIC_READ, FILE_SHARE_READ, nullptr, c.Disposition, 0, nullptr);
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Opens);
            // Only handles that actually opened are closed, so a failed case leaves nothing behind
            // for the next one.
            if (h != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(h));
            }
        }
        // A handle value that no call in this body returned fails to close with
        // ERROR_INVALID_HANDLE.
        EXPECT_FALSE(CloseHandle((HANDLE)(ULONG_PTR)0x7770));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// Reads move the file's position on and end with reads of no bytes; a handle without read access, an
// invalid handle and an overlapped read fail with their codes.
TEST_F(Win32Calls, ReadFileAndGetFileSizeEx) {
    AsAlice([] {
        HANDLE h = CreateFileW(u"C:\\Users\\alice\\file.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        // Every later read uses this handle, so the test stops here if the open failed.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size{};
        EXPECT_TRUE(GetFileSizeEx(h, &size));
        // The size is the four bytes of "text" that SetUp wrote.
        EXPECT_EQ(size.QuadPart, 4);
        char buffer[16] = {};
        DWORD read = 99;
        // Reads advance the position. Three bytes give "tex", the next read of 16 bytes gets only
        // the remaining "t", and a third read at the end still returns TRUE.
        EXPECT_TRUE(ReadFile(h, buffer, 3, &read, nullptr));
        EXPECT_EQ(std::string(buffer, read), "tex");
        EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(std::string(buffer, read), "t");
        // read is reset to 99 so that the end-of-file read must write 0 into it itself.
        read = 99;
        EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr)) << "the end of the file";
        EXPECT_EQ(read, 0u);
        // A zeroed OVERLAPPED is refused with ERROR_INVALID_PARAMETER, so reads are synchronous
        // only.
        OVERLAPPED overlapped{};
        EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &read, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(GetFileSizeEx(h, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CloseHandle(h));

        // FILE_READ_ATTRIBUTES opens the file but grants no data access, so the read below fails
        // with ERROR_ACCESS_DENIED.
        h = CreateFileW(u"C:\\Users\\alice\\file.txt", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(h));
        // After CloseHandle the same value is stale, and both read and size fail with
        // ERROR_INVALID_HANDLE.
        EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(GetFileSizeEx(h, &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// Writes land at the file's position; a file is moved within its drive, over an existing file only when
// asked, never over a folder or an open file, never to another drive; the moved file keeps its content.
TEST_F(Win32Calls, WriteFileAndMoveFileEx) {
    // The host path is kept so that after the body the moved file can be read straight from the
    // host folder.
    fs::path c = sim::HostDriveFolder('C');
    fs::create_directories(c / "Users" / "alice" / "folder");
    AsAlice([] {
        // CREATE_ALWAYS with no sharing. The two writes land at positions 0 and 5, so the file
        // holds "fresh!". The last check of this test reads those six bytes back from the host.
        HANDLE h = CreateFileW(u"C:\\Users\\alice\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 99;
        EXPECT_TRUE(WriteFile(h, "fresh", 5, &written, nullptr));
        EXPECT_EQ(written, 5u);
        EXPECT_TRUE(WriteFile(h, "!", 1, &written, nullptr));
        OVERLAPPED overlapped{};
        EXPECT_FALSE(WriteFile(h, "x", 1, &written, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CloseHandle(h));
        // This read-only handle on file.txt stays open through every move case, which is why
        // replacing file.txt fails with ERROR_ACCESS_DENIED. It is closed only after the cases.
        h = CreateFileW(u"C:\\Users\\alice\\file.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr)) << "no write access";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

        struct Case {
            const char16_t* From;
            const char16_t* To;
            DWORD Flags;
            DWORD Error;
        };
        // The cases run in order and rely on one another. new.txt must still exist until the ninth
        // case moves it into "Folder"; that succeeds, so folder names match without regard to
        // case. The tenth case then finds file.txt present and no replace flag.
        const Case cases[] = {
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\file.txt", 0, ERROR_ALREADY_EXISTS},
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\file.txt", MOVEFILE_REPLACE_EXISTING,
             ERROR_ACCESS_DENIED}, // the target is open
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
            {u"C:\\Users\\alice\\new.txt", u"D:\\new.txt", MOVEFILE_REPLACE_EXISTING, ERROR_NOT_SAME_DEVICE},
            {u"C:\\Users\\alice\\new.txt", u"C:\\Windows\\new.txt", 0, ERROR_ACCESS_DENIED},
            {u"C:\\Users\\alice\\missing.txt", u"C:\\Users\\alice\\m.txt", 0, ERROR_FILE_NOT_FOUND},
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\nowhere\\m.txt", 0, ERROR_PATH_NOT_FOUND},
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\m.txt", MOVEFILE_COPY_ALLOWED, ERROR_NOT_SUPPORTED},
            {u"C:\\Users\\alice\\new.txt", u"C:\\Users\\alice\\Folder\\moved.txt", 0, ERROR_SUCCESS},
            {u"C:\\Users\\alice\\folder\\moved.txt", u"C:\\Users\\alice\\file.txt", 0, ERROR_ALREADY_EXISTS},
        };
        // The trace shows the target path, because most cases share one source.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.To, c.To + std::char_traits<char16_t>::length(c.To)));
            SetLastError(12345);
            // MoveFileExW must return TRUE exactly when the case expects ERROR_SUCCESS.
            EXPECT_EQ(MoveFileExW(c.From, c.To, c.Flags), c.Error == ERROR_SUCCESS);
            // The last error is checked on success too, so a successful move must clear the 12345
            // sentinel.
            EXPECT_EQ(GetLastError(), c.Error);
        }
        // Closing the read handle releases file.txt, so the replacing move below can go through.
        EXPECT_TRUE(CloseHandle(h));
        // MOVEFILE_REPLACE_EXISTING puts "fresh!" over the old "text". The source name must then
        // be gone, as the next check shows.
        EXPECT_TRUE(MoveFileExW(u"C:\\Users\\alice\\folder\\moved.txt", u"C:\\Users\\alice\\file.txt",
                                MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\alice\\folder\\moved.txt"), INVALID_FILE_ATTRIBUTES);
    });
    // The file is read from the host after the body has ended. This shows that the move and the
    // earlier writes reached the host folder.
    std::ifstream moved(c / "Users" / "alice" / "file.txt");
    std::string text((std::istreambuf_iterator<char>(moved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "fresh!");
}

TEST_F(Win32Calls, DeviceIoControlReportsTheDriversBytesAndStatus) {
    // The driver is loaded under the name Echo, which the program opens as \\.\Echo.
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    AsAlice([] {
        HANDLE echo = CreateFileW(u"\\\\.\\Echo", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(echo, INVALID_HANDLE_VALUE);
        char in[4] = {'a', 'b', 'c', 'd'}, out[4] = {};
        DWORD returned = 99;
        // IOCTL_ECHO_REVERSE hands back its four input bytes in reverse order, so "abcd" becomes
        // "dcba" and 4 bytes are reported.
        ASSERT_TRUE(DeviceIoControl(echo, IOCTL_ECHO_REVERSE, in, 4, out, 4, &returned, nullptr));
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(std::string(out, 4), "dcba");
        // A pending request is waited for: the call is synchronous.
        std::memset(out, 0, sizeof(out));
        // returned is reset to 99 so the second call has to report its own byte count.
        returned = 99;
        ASSERT_TRUE(DeviceIoControl(echo, IOCTL_ECHO_REVERSE_PENDING_INLINE, in, 4, out, 4, &returned, nullptr));
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(std::string(out, 4), "dcba");
        // A driver's refusal is FALSE with its Win32 code; a buffer the caller does not have never reaches it.
        EXPECT_FALSE(DeviceIoControl(echo, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                     nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        // A null input pointer with a length of 4 is refused with ERROR_INVALID_USER_BUFFER, as
        // the comment above states.
        EXPECT_FALSE(DeviceIoControl(echo, IOCTL_ECHO_REVERSE, nullptr, 4, out, 4, &returned, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
        // As with ReadFile and WriteFile, an OVERLAPPED request is refused, here with
        // ERROR_NOT_SUPPORTED.
        OVERLAPPED overlapped{};
        EXPECT_FALSE(DeviceIoControl(echo, IOCTL_ECHO_REVERSE, in, 4, out, 4, &returned, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(CloseHandle(echo));
        // The handle was closed just before, so the same value now fails with
        // ERROR_INVALID_HANDLE.
        EXPECT_FALSE(DeviceIoControl(echo, IOCTL_ECHO_REVERSE, in, 4, out, 4, &returned, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// The statuses without an entry of their own: a Win32 code carried in a status is that code, anything
// else has no message.
TEST_F(Win32Calls, StatusesWithoutAnEntryTranslateByTheirFacility) {
    // 0xC0070005 has facility 7 (Win32) and code 5, so it maps to ERROR_ACCESS_DENIED. 0x80070057
    // carries 0x57, which is ERROR_INVALID_PARAMETER, even though its severity is a warning.
    EXPECT_EQ(RtlNtStatusToDosError((NTSTATUS)0xC0070005), (ULONG)ERROR_ACCESS_DENIED);
    EXPECT_EQ(RtlNtStatusToDosError((NTSTATUS)0x80070057), (ULONG)ERROR_INVALID_PARAMETER);
    // Facility 0x0DE carries no Win32 code, so the status maps to ERROR_MR_MID_NOT_FOUND, the
    // value the next test checks is never returned.
    EXPECT_EQ(RtlNtStatusToDosError((NTSTATUS)0xC0DE0001), (ULONG)ERROR_MR_MID_NOT_FOUND);
    // STATUS_OBJECT_NAME_COLLISION is a status with an entry of its own, and it maps to
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_NAME_COLLISION), (ULONG)ERROR_ALREADY_EXISTS);
    // The volume manager's and the virtual disks' errors carry the status's own value.
    EXPECT_EQ(RtlNtStatusToDosError((NTSTATUS)0xC038001D), 0xC038001Du);
    // The virtual-disk status is expected back as its own 32-bit value, the same rule as the
    // volume manager status above.
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE), 0xC03A001Du);
}

// Every failure status the product's drivers, its control library and the machine's file calls answer with has
// a Win32 error, and both have a system text: a message box never shows the message engine's own failure.
TEST_F(Win32Calls, TheStatusesTheProductMeetsHaveAnErrorAndTexts) {
    // Every status here must map to a real Win32 error, and both the error and the status must
    // have system text.
    const NTSTATUS statuses[] = {
        STATUS_ACCESS_DENIED,
        STATUS_BAD_DEVICE_TYPE,
        STATUS_BAD_NETWORK_PATH,
        STATUS_BUFFER_OVERFLOW,
        STATUS_BUFFER_TOO_SMALL,
        STATUS_CANCELLED,
        STATUS_CHILD_MUST_BE_VOLATILE,
        STATUS_DATATYPE_MISALIGNMENT_ERROR,
        STATUS_DATA_ERROR,
        STATUS_DELETE_PENDING,
        STATUS_DEVICE_DATA_ERROR,
        STATUS_DEVICE_DOES_NOT_EXIST,
        STATUS_DEVICE_NOT_READY,
        STATUS_DISK_FULL,
        STATUS_END_OF_FILE,
        STATUS_FILE_CORRUPT_ERROR,
        STATUS_FILE_INVALID,
        STATUS_FILE_LOCK_CONFLICT,
        STATUS_INFO_LENGTH_MISMATCH,
        STATUS_INSUFFICIENT_RESOURCES,
        STATUS_INVALID_BUFFER_SIZE,
        STATUS_INVALID_DEVICE_REQUEST,
        STATUS_INVALID_DEVICE_STATE,
        STATUS_INVALID_HANDLE,
        STATUS_INVALID_INFO_CLASS,
        STATUS_INVALID_PARAMETER,
        STATUS_INVALID_PARAMETER_MIX,
        STATUS_INVALID_SID,
        STATUS_INVALID_USER_BUFFER,
        STATUS_INVALID_VIEW_SIZE,
        STATUS_IO_DEVICE_ERROR,
        STATUS_MEDIA_WRITE_PROTECTED,
        STATUS_NOT_A_DIRECTORY,
        STATUS_NOT_CAPABLE,
        STATUS_NOT_FOUND,
        STATUS_NOT_IMPLEMENTED,
        STATUS_NOT_SUPPORTED,
        STATUS_NO_MATCH,
        STATUS_NO_MEDIA_IN_DEVICE,
        STATUS_NO_MORE_ENTRIES,
        STATUS_NO_SUCH_DEVICE,
        STATUS_NO_TOKEN,
        STATUS_OBJECT_NAME_COLLISION,
        STATUS_OBJECT_NAME_INVALID,
        STATUS_OBJECT_NAME_NOT_FOUND,
        STATUS_OBJECT_PATH_INVALID,
        STATUS_OBJECT_PATH_NOT_FOUND,
        STATUS_OBJECT_PATH_SYNTAX_BAD,
        STATUS_OBJECT_TYPE_MISMATCH,
        STATUS_PRIVILEGE_NOT_HELD,
        STATUS_REPARSE_POINT_NOT_RESOLVED,
        STATUS_SHARING_VIOLATION,
        STATUS_TOO_MANY_LINKS,
        STATUS_UNRECOGNIZED_VOLUME,
        STATUS_UNSUCCESSFUL,
        STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE,
        STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID,
        STATUS_VOLUME_DISMOUNTED,
        STATUS_WRONG_VOLUME,
        STATUS_FILE_IS_A_DIRECTORY,
        STATUS_NAME_TOO_LONG,
        STATUS_DIRECTORY_NOT_EMPTY,
        STATUS_FILE_DELETED,
        STATUS_CANNOT_DELETE,
    };
    // FormatMessageW allocates the text block and returns its length in UTF-16 units. On failure
    // the length is 0 and the block stays null, so the result is an empty string.
    const auto text = [](DWORD flags, LPCVOID source, DWORD code) {
        LPWSTR block = nullptr;
        const DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            source, code, 0, reinterpret_cast<LPWSTR>(&block), 0, nullptr);
        // length bounds the copy. Any text FormatMessageW produced is counted fully, and a failure
        // yields "".
        std::u16string result(block ? block : u"", length);
        LocalFree(block);
        return result;
    };
    // Each status is checked in three ways: its mapped error, the system text of that error, and
    // ntdll's text for the status itself.
    for (NTSTATUS status : statuses) {
        // The status is printed in hex so a failing entry can be found by its value.
        SCOPED_TRACE(::testing::Message() << std::hex << (ULONG)status);
        const ULONG error = RtlNtStatusToDosError(status);
        // ERROR_MR_MID_NOT_FOUND is what unmapped statuses give, as
        // StatusesWithoutAnEntryTranslateByTheirFacility shows, so getting it means the status has
        // no entry.
        EXPECT_NE(error, (ULONG)ERROR_MR_MID_NOT_FOUND);
        EXPECT_FALSE(text(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error).empty()) << "Win32 error " << error;
        // Status texts are looked up in ntdll's message table by the status value, not by the
        // mapped error.
        EXPECT_FALSE(text(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(u"ntdll.dll"), (DWORD)status).empty());
    }
}

TEST_F(Win32Calls, FileAttributesOfFilesFoldersAndMissingNames) {
    AsAlice([] {
        // file.txt from SetUp carries no directory bit.
        EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\alice\\file.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
        DWORD folder = GetFileAttributesW(u"C:\\Users\\alice\\folder");
        ASSERT_NE(folder, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(folder & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\alice\\missing"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // An empty path fails with ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(GetFileAttributesW(u""), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    });
}

// Names beyond ASCII: each one a file of its own, on the host under its UTF-8 name, listed back as it was
// made; a surrogate without its pair stays in the name and keeps the unit after it.
TEST_F(Win32Calls, NamesBeyondAsciiAreKeptAsTheyWereMade) {
    // These are lone surrogates. high + u"A" and high + u"B" must be two different files; if the
    // unit after the lone surrogate were lost, the second CREATE_NEW would fail.
    const std::u16string high(1, char16_t(0xD800)), low(1, char16_t(0xDC00));
    // The names are a Latin name, a character outside the BMP (a surrogate pair), two names that
    // start with a lone high surrogate, and one that ends with a lone low surrogate.
    const std::u16string names[] = {u"\u00e9t\u00e9.txt", u"\U0001F600", high + u"A", high + u"B", u"Z" + low};
    AsAlice([&] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Users\\alice\\names", nullptr));
        for (const std::u16string& name : names) {
            SCOPED_TRACE(testing::PrintToString(name));
            // CREATE_NEW fails on an existing name, so each name must make a distinct file.
            HANDLE h = CreateFileW((u"C:\\Users\\alice\\names\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(h);
        }
        // A multiset is used so that a name listed twice, or two names listed alike, shows up as a
        // mismatch.
        std::multiset<std::u16string> listed;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\Users\\alice\\names\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do {
            // The listing of a subfolder includes "." and "..". They are skipped so the set
            // compares against the names alone.
            if (data.cFileName != std::u16string(u".") && data.cFileName != std::u16string(u".."))
                listed.insert(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        EXPECT_EQ(listed, std::multiset<std::u16string>(std::begin(names), std::end(names)));
    });
    const fs::path folder = fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "names";
    // On the host, é is stored as its two-byte UTF-8 form.
    EXPECT_TRUE(fs::exists(folder / "\xC3\xA9t\xC3\xA9.txt"));
    EXPECT_TRUE(fs::exists(folder / "\xF0\x9F\x98\x80"));
    // The lone high surrogate is kept on the host in the same three-byte form UTF-8 gives other
    // BMP code points, followed by "A".
    EXPECT_TRUE(fs::exists(folder / "\xED\xA0\x80"
                                    "A"));
}

// Folder searches: every entry of a folder with its facts, the patterns as Windows reads them, the entries of
// a folder larger than one query answers, and the errors of each way a search fails.
TEST_F(Win32Calls, FolderSearchesListTheEntriesMatchingThePattern) {
    AsAlice([] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Users\\alice\\find", nullptr));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Users\\alice\\find\\Sub", nullptr));
        // make creates a file of the given size in the find folder. Its ASSERTs end only the
        // lambda, not the test.
        auto make = [](const std::u16string& name, DWORD bytes) {
            HANDLE h = CreateFileW((u"C:\\Users\\alice\\find\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            const std::string data(bytes, 'x');
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(h, data.data(), bytes, &written, nullptr));
            CloseHandle(h);
        };
        make(u"a.img", 3);
        // B.IMG has 5000 bytes, which the search checks through nFileSizeLow, and an upper-case
        // name that case-insensitive patterns must still match.
        make(u"B.IMG", 5000);
        make(u"c.txt", 0);
        make(u"noext", 1);
        // The long name with spaces needs an 8.3 short name, which the search expects in
        // cAlternateFileName.
        make(u"long name of an image.img", 7);

        // The names a search answers, with each one's facts checked on the way.
        auto search = [](const std::u16string& pattern) {
            std::multiset<std::u16string> names;
            WIN32_FIND_DATAW data;
            HANDLE find = FindFirstFileW(pattern.c_str(), &data);
            // A failed FindFirstFileW gives an empty set, which is how the "*.zip" case expects
            // {}.
            if (find == INVALID_HANDLE_VALUE) return names;
            do {
                const std::u16string name = data.cFileName;
                names.insert(name);
                if (name == u"B.IMG") {
                    EXPECT_EQ(data.nFileSizeLow, 5000u);
                    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
                    // The high word of a FILETIME counts units of 2^32 × 100 ns, about 429
                    // seconds, so any real write time gives a non-zero value.
                    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u) << "a write time of our days";
                    WIN32_FILE_ATTRIBUTE_DATA facts{};
                    // The lower-case name b.img reaches B.IMG, and its write time must match the
                    // time the search reported.
                    EXPECT_TRUE(GetFileAttributesExW(u"C:\\Users\\alice\\find\\b.img", GetFileExInfoStandard, &facts));
                    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, facts.ftLastWriteTime.dwLowDateTime);
                }
                if (name == u"Sub") {
                    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
                }
                if (name == u"long name of an image.img") {
                    EXPECT_NE(data.cAlternateFileName[0], 0) << "a short name";
                }
            } while (FindNextFileW(find, &data));
            // Searches end because FindNextFileW fails with ERROR_NO_MORE_FILES, not because of
            // some other error.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
            EXPECT_TRUE(FindClose(find));
            return names;
        };
        using Names = std::multiset<std::u16string>;
        // A folder other than a drive's root lists "." and "..".
        const Names all{u".", u"..", u"Sub", u"a.img", u"B.IMG", u"c.txt", u"noext", u"long name of an image.img"};
        struct Case {
            const char16_t* Pattern;
            Names Expected;
        };
        // "*.*" also matches "noext", as in Windows. "?.img" matches one-character stems only, so
        // the long image name is left out. Lower case and forward slashes reach the same folder,
        // and "b.img" answers the stored name "B.IMG".
        const Case cases[] = {
            {u"C:\\Users\\alice\\find\\*", all},
            {u"C:\\Users\\alice\\find\\*.*", all}, // names without a dot too
            {u"c:/users/alice/find/*.img", {u"a.img", u"B.IMG", u"long name of an image.img"}},
            {u"C:\\Users\\alice\\find\\?.img", {u"a.img", u"B.IMG"}},
            {u"C:\\Users\\alice\\find\\b.img", {u"B.IMG"}},
            {u"C:\\Users\\alice\\find\\*.zip", {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Pattern, c.Pattern + std::char_traits<char16_t>::length(c.Pattern)));
            EXPECT_EQ(search(c.Pattern), c.Expected);
        }
        // A drive's root has no "." and "..".
        const Names root = search(u"C:\\*");
        EXPECT_EQ(root.count(u"Users"), 1u);
        EXPECT_EQ(root.count(u"."), 0u);

        // More entries than one query's buffer holds.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Users\\alice\\many", nullptr));
        // The 150 names take a suffix from i/26 (A to F) and i%26 (a to z). For example, i = 27
        // gives "Bb", so every name is distinct.
        for (int i = 0; i < 150; i++) {
            const std::u16string name = u"C:\\Users\\alice\\many\\an entry with a long name number " +
                                        std::u16string(1, u'A' + i / 26) + std::u16string(1, u'a' + i % 26);
            HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
        const Names many = search(u"C:\\Users\\alice\\many\\*");
        // The count is 150 files plus "." and "..". The set below shows that no entry came back
        // twice across query buffers.
        EXPECT_EQ(many.size(), 152u);
        EXPECT_EQ(std::set<std::u16string>(many.begin(), many.end()).size(), 152u) << "each entry once";

        struct Failure {
            const char16_t* Pattern;
            DWORD Error;
        };
        // A pattern that matches nothing gives ERROR_FILE_NOT_FOUND, a missing folder gives
        // ERROR_PATH_NOT_FOUND, and a trailing backslash with no name gives ERROR_FILE_NOT_FOUND.
        // A file used as a folder gives ERROR_DIRECTORY, and an unmounted drive letter gives
        // ERROR_PATH_NOT_FOUND.
        const Failure failures[] = {
            {u"C:\\Users\\alice\\find\\*.zip", ERROR_FILE_NOT_FOUND},
            {u"C:\\Users\\alice\\missing\\*", ERROR_PATH_NOT_FOUND},
            {u"C:\\Users\\alice\\find\\", ERROR_FILE_NOT_FOUND},
            {u"C:\\Users\\alice\\file.txt\\*", ERROR_DIRECTORY},
            {u"Q:\\*", ERROR_PATH_NOT_FOUND},
            {u"*.img", ERROR_INVALID_NAME}, // programs of the machine have no current folder
        };
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(f.Pattern, f.Pattern + std::char_traits<char16_t>::length(f.Pattern)));
            WIN32_FIND_DATAW data;
            EXPECT_EQ(FindFirstFileW(f.Pattern, &data), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), f.Error);
        }
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\Users\\alice\\find\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(FindClose(find));
        // A second FindClose on the same handle fails. FindNextFileW on the closed handle also
        // fails with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(FindClose(find));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(FindNextFileW(find, &data));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// Drive letters come from the caller's "\??": its logon's own links, then the global ones.
TEST_F(Win32Calls, DriveLettersAreTheCallersLogonsAndTheGlobalOnes) {
    // Alice calls GetLogicalDrives first so that her logon's DOS device folder exists before a
    // link is created inside it.
    AsAlice([] { GetLogicalDrives(); }); // the logon's DOS device directory exists once the logon uses it
    auto link = [](const std::u16string& at, const std::u16string& target) {
        // UNICODE_STRING lengths are in bytes, without the terminator: two bytes for each UTF-16
        // unit.
        UNICODE_STRING a{(USHORT)(at.size() * 2), (USHORT)(at.size() * 2), const_cast<PWCHAR>(at.c_str())};
        UNICODE_STRING t{(USHORT)(target.size() * 2), (USHORT)(target.size() * 2), const_cast<PWCHAR>(target.c_str())};
        return IoCreateSymbolicLink(&a, &t);
    };
    // The folder name holds the high and low parts of alice's logon {0x4101, 0}, each as eight hex
    // digits. P: is therefore visible to her logon only.
    ASSERT_EQ(link(u"\\Sessions\\0\\DosDevices\\00000000-00004101\\P:", u"\\Device\\Private"), STATUS_SUCCESS);
    // G: goes into the global folder, so every logon sees it.
    ASSERT_EQ(link(u"\\GLOBAL??\\G:", u"\\Device\\Global"), STATUS_SUCCESS);
    auto drives = [](const sim::UserIdentity& who) {
        DWORD mask = 0;
        sim::UserProcess process("app.exe", who);
        process.Run([&] { mask = GetLogicalDrives(); });
        return mask;
    };
    // Bit n of the mask stands for letter 'A' + n, so C is bit 2, G is bit 6 and P is bit 15.
    const DWORD c = 1u << 2, g = 1u << 6, p = 1u << 15;
    EXPECT_EQ(drives(kAlice) & (c | g | p), c | g | p);
    // Bob has another logon, 0x4102. He sees C: and G: but not alice's P:.
    sim::UserIdentity bob{"bob", false, 2, {0x4102, 0}};
    EXPECT_EQ(drives(bob) & (c | g | p), c | g);
    AsAlice([] {
        EXPECT_EQ(GetDriveTypeW(u"P:\\"), (UINT)DRIVE_FIXED);
        EXPECT_EQ(GetDriveTypeW(u"c:"), (UINT)DRIVE_FIXED);
        EXPECT_EQ(GetDriveTypeW(u"Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
        // A path below the root is no drive root, so it gives DRIVE_NO_ROOT_DIR even though P:
        // exists.
        EXPECT_EQ(GetDriveTypeW(u"P:\\folder"), (UINT)DRIVE_NO_ROOT_DIR);
        WCHAR target[64];
        // "\Device\Private" is 15 units. The target's NUL and the NUL that ends the list make 17,
        // so a buffer of 16 fails with ERROR_INSUFFICIENT_BUFFER.
        ASSERT_EQ(QueryDosDeviceW(u"P:", target, 64), 17u);
        EXPECT_EQ(std::u16string(target, 17), std::u16string(u"\\Device\\Private\0\0", 17));
        EXPECT_EQ(QueryDosDeviceW(u"P:", target, 16), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(QueryDosDeviceW(u"Q:", target, 64), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

// The logon of the process token, or of the thread's impersonation token when it has one.
TEST_F(Win32Calls, TokensCarryTheLogonOfTheProcessOrTheImpersonatedUser) {
    AsAlice([] {
        // logonOf closes the token it is given, so each opened token is released after one query.
        auto logonOf = [](HANDLE token) {
            TOKEN_STATISTICS statistics{};
            DWORD length = 0;
            EXPECT_TRUE(GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &length));
            EXPECT_EQ(length, sizeof(TOKEN_STATISTICS));
            CloseHandle(token);
            return statistics.AuthenticationId.LowPart;
        };
        HANDLE token = nullptr;
        // With no impersonation the thread has no token, so the process token is what applies.
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        EXPECT_EQ(logonOf(token), 0x4101u);
        // Impersonating bob gives the thread a token of his logon, 0x4102. RevertToSelf removes it
        // again.
        sim::Impersonate({"bob", false, 2, {0x4102, 0}}, SecurityImpersonation);
        ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(logonOf(token), 0x4102u);
        sim::RevertToSelf();
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD length = 0;
        // A size query with no buffer fails with ERROR_INSUFFICIENT_BUFFER but still reports the
        // full TOKEN_STATISTICS size.
        EXPECT_FALSE(GetTokenInformation(token, TokenStatistics, nullptr, 0, &length));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(length, sizeof(TOKEN_STATISTICS));
        CloseHandle(token);
        DWORD session = 0;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
        EXPECT_EQ(session, kAlice.SessionId);
    });
}

// Ending the machine needs the shutdown privilege enabled: administrators and the machine's account hold
// it disabled and may enable it; a standard user's token lacks it, so enabling it succeeds without effect
// (ERROR_NOT_ALL_ASSIGNED). Only token handles with TOKEN_ADJUST_PRIVILEGES adjust, a previous state that
// does not fit changes nothing, and the previous state given back undoes the change.
TEST_F(Win32Calls, EndingTheMachineNeedsTheShutdownPrivilegeEnabled) {
    struct AccountCase {
        const char* Name;
        sim::UserIdentity Who;
        DWORD EnableError; // the last error after the enabling succeeded
        DWORD Changed;     // privileges in the previous state
    };
    const AccountCase cases[] = {
        {"standard user", kAlice, ERROR_NOT_ALL_ASSIGNED, 0},
        {"administrator", {"ann", true, 2, {0x4103, 0}}, ERROR_SUCCESS, 1},
        {"machine account", sim::SystemUser(), ERROR_SUCCESS, 1},
    };
    // The accounts run one after another on the same machine. Each one starts with no recorded
    // shutdown requests, so that the check at the end sees only its own.
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::ClearShutdownRequests();
        sim::UserProcess process("app.exe", c.Who);
        process.Run([&] {
            // The single entry enables the privilege whose LUID low part is SE_SHUTDOWN_PRIVILEGE.
            TOKEN_PRIVILEGES enable{1, {{{SE_SHUTDOWN_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED}}};
            // Every account starts with the privilege disabled or absent, so even a reboot fails
            // first.
            EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0)) << "held disabled or not at all";
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
            HANDLE token = nullptr;
            ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
            // A handle opened with TOKEN_QUERY alone cannot adjust privileges.
            EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
            CloseHandle(token);
            ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
            TOKEN_PRIVILEGES previous{};
            DWORD length = 0;
            // A zero-length previous-state buffer fails. The needed length is the 4-byte count
            // plus one LUID_AND_ATTRIBUTES per privilege that would change, so it is just 4 for
            // the standard user.
            EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, &previous, &length));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(length, 4 + c.Changed * sizeof(LUID_AND_ATTRIBUTES));
            EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0)) << "a previous state that does not fit changes nothing";
            // The sentinel 99 has to be replaced: the call sets ERROR_SUCCESS, or
            // ERROR_NOT_ALL_ASSIGNED for the user who lacks the privilege.
            SetLastError(99);
            ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous), &previous, &length));
            EXPECT_EQ(GetLastError(), c.EnableError);
            // The standard user changed nothing, so the count is 0. For the others the one entry
            // shows the privilege's old, disabled state.
            ASSERT_EQ(previous.PrivilegeCount, c.Changed);
            if (c.Changed) {
                EXPECT_EQ(previous.Privileges[0].Luid.LowPart, (DWORD)SE_SHUTDOWN_PRIVILEGE);
                EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
            }
            // A forced reboot with a reason code succeeds only where enabling took effect. The
            // user who lacks the privilege still gets ERROR_PRIVILEGE_NOT_HELD.
            EXPECT_EQ(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x80020003), c.Changed ? TRUE : FALSE);
            if (!c.Changed) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
            }
            // Passing back the previous state disables the privilege again, so the shutdown
            // request that follows fails.
            ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
            EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0)) << "disabled again";
            CloseHandle(token);
        });
        // Exactly one ShutdownReboot is expected from each account that could enable the
        // privilege, and none from the standard user.
        std::vector<SHUTDOWN_ACTION> expected;
        if (c.Changed) expected.push_back(ShutdownReboot);
        EXPECT_EQ(sim::ShutdownRequests(), expected);
    }
}

// Privilege names, in any case, and the errors of names and flags that mean nothing here.
TEST_F(Win32Calls, PrivilegeNamesAndExitFlags) {
    AsAlice([] {
        struct NameCase {
            const char16_t* System;
            const char16_t* Name;
            // LookupPrivilegeValueW yields the LUID low part 19 for shutdown and 10 for loading
            // drivers. Names match without case, an empty system name means the local machine, and
            // a remote name fails with ERROR_INVALID_PARAMETER.
            DWORD Value; // 0: fails
            DWORD Error;
        };
        const NameCase names[] = {
            {nullptr, SE_SHUTDOWN_NAME, 19, 0},         {u"", u"seshutdownprivilege", 19, 0},
            {nullptr, u"SeLoadDriverPrivilege", 10, 0}, {nullptr, u"SeShutdownPrivileges", 0, ERROR_NO_SUCH_PRIVILEGE},
            {nullptr, u"", 0, ERROR_NO_SUCH_PRIVILEGE}, {u"server", SE_SHUTDOWN_NAME, 0, ERROR_INVALID_PARAMETER},
        };
        for (const NameCase& c : names) {
            // The LUID is preset to 77 so the check of HighPart shows that the call wrote the
            // whole LUID.
            LUID luid{77, 77};
            if (c.Value) {
                EXPECT_TRUE(LookupPrivilegeValueW(c.System, c.Name, &luid));
                EXPECT_EQ(luid.LowPart, c.Value);
                EXPECT_EQ(luid.HighPart, 0);
            } else {
                EXPECT_FALSE(LookupPrivilegeValueW(c.System, c.Name, &luid));
                EXPECT_EQ(GetLastError(), c.Error);
            }
        }
        const struct {
            UINT Flags;
            DWORD Error;
        } exits[] = {
            {EWX_REBOOT | EWX_POWEROFF, ERROR_INVALID_PARAMETER},
            {EWX_REBOOT | 0x100, ERROR_INVALID_PARAMETER},
            {EWX_LOGOFF, ERROR_CALL_NOT_IMPLEMENTED},
            {EWX_POWEROFF | EWX_FORCEIFHUNG, ERROR_PRIVILEGE_NOT_HELD},
        };
        for (const auto& c : exits) {
            EXPECT_FALSE(ExitWindowsEx(c.Flags, 0));
            EXPECT_EQ(GetLastError(), c.Error) << c.Flags;
        }
    });
    // None of the failed exits above left a shutdown request.
    EXPECT_TRUE(sim::ShutdownRequests().empty());
}

TEST_F(Win32Calls, MemoryStatusIsTheMachinesPhysicalMemory) {
    AsAlice([] {
        MEMORYSTATUSEX status{};
        // GlobalMemoryStatusEx requires dwLength to be set, so the zeroed structure is refused.
        EXPECT_FALSE(GlobalMemoryStatusEx(&status)); // dwLength not set
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        status.dwLength = sizeof(status);
        ASSERT_TRUE(GlobalMemoryStatusEx(&status));
        EXPECT_GT(status.ullTotalPhys, 0u);
        EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
        // Total physical memory is a whole number of pages.
        EXPECT_EQ(status.ullTotalPhys % PAGE_SIZE, 0u);
    });
}

// The highest node number is the machine's node count less one; the machine's processors are on node 0.
TEST(Win32Numa, HighestNodeNumberOfTheMachinesNodes) {
    struct Case {
        std::vector<uint64_t> nodePages;
        ULONG highest;
    };
    // Each case builds its own machine with NodePages per node, so a single node gives 0 and three
    // nodes give 2. This is a plain TEST, so no fixture machine exists alongside.
    for (const Case& c : {Case{{256}, 0}, Case{{256, 256, 128}, 2}}) {
        sim::MachineOptions options;
        options.Memory.NodePages = c.nodePages;
        sim::Machine machine(options);
        sim::UserProcess process("app.exe", kAlice);
        process.Run([&] {
            ULONG highest = 77;
            ASSERT_TRUE(GetNumaHighestNodeNumber(&highest));
            EXPECT_EQ(highest, c.highest);
            SetLastError(0);
            EXPECT_FALSE(GetNumaHighestNodeNumber(nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        });
        // This query runs on the test's own thread, outside any program of the machine.
        SYSTEM_NUMA_INFORMATION numa{};
        ULONG returned = 0;
        // A buffer one byte short fails with STATUS_INFO_LENGTH_MISMATCH and reports the full size
        // needed.
        EXPECT_EQ(NtQuerySystemInformation(SystemNumaProcessorMap, &numa, sizeof(numa) - 1, &returned),
                  STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(returned, sizeof(numa));
        ASSERT_EQ(NtQuerySystemInformation(SystemNumaProcessorMap, &numa, sizeof(numa), &returned), STATUS_SUCCESS);
        KAFFINITY active = 0;
        KeQueryActiveProcessorCount(&active);
        // Node 0's mask equals the active processor set and node 1's is empty, even on the
        // three-node machine.
        EXPECT_EQ(numa.ActiveProcessorsGroupAffinity[0].Mask, active);
        EXPECT_EQ(numa.ActiveProcessorsGroupAffinity[1].Mask, 0u);
        // The machine is shut down before it is destroyed at the end of each iteration.
        machine.Shutdown();
    }
}

// Each char becomes one UTF-16 unit with the same value, which holds for ASCII text such as the
// SID string.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Keys made level by level under the predefined roots, HKEY_CURRENT_USER being the caller's own key under
// HKEY_USERS; values read back through every way of sizing the buffer; errors answered, never set as the
// thread's last error.
TEST_F(Win32Calls, RegistryKeysAndValuesUnderThePredefinedRoots) {
    AsAlice([] {
        // The sentinel 777 is checked at the end: registry calls return their errors and leave the
        // thread's last error unchanged.
        SetLastError(777);
        HKEY key = nullptr;
        DWORD disposition = 0;
        // The doubled and the trailing backslash still lead to Software\Maker\Tool, because
        // reopening the plain path gives REG_OPENED_EXISTING_KEY.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\\\Tool\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
        const DWORD number = 0x12345678;
        const char16_t text[] = u"blue";
        EXPECT_EQ(RegSetValueExW(key, u"Number", 0, REG_DWORD, (const BYTE*)&number, sizeof(number)), ERROR_SUCCESS);
        // sizeof(text) counts the terminator, so "blue" is stored as 5 units, 10 bytes. The size
        // queries below expect that figure.
        EXPECT_EQ(RegSetValueExW(key, u"Color", 0, REG_SZ, (const BYTE*)text, sizeof(text)), ERROR_SUCCESS);
        // A null value name sets the key's default value, which is later read back through u"".
        EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE*)text, sizeof(text)), ERROR_SUCCESS);
        // Null data with a non-zero size is refused.
        EXPECT_EQ(RegSetValueExW(key, u"Bad", 0, REG_SZ, nullptr, 4), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Tool", 0, nullptr, 0, KEY_READ, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

        // The same key through HKEY_USERS and the caller's SID.
        const std::u16string own = Wide(sim::UserSidText(kAlice)) + u"\\Software\\Maker\\Tool";
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, own.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        DWORD type = 0, size = 0;
        EXPECT_EQ(RegQueryValueExW(key, u"Color", nullptr, &type, nullptr, &size), ERROR_SUCCESS) << "size only";
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(size, sizeof(text));
        // A 4-byte buffer is too small for the 10 bytes. The call gives ERROR_MORE_DATA and
        // reports the 10 bytes needed.
        char16_t small[2];
        size = sizeof(small);
        EXPECT_EQ(RegQueryValueExW(key, u"Color", nullptr, &type, (BYTE*)small, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, sizeof(text));
        char16_t room[16] = {};
        size = sizeof(room);
        EXPECT_EQ(RegQueryValueExW(key, u"Color", nullptr, &type, (BYTE*)room, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, sizeof(text));
        EXPECT_EQ(std::u16string(room), u"blue");
        size = sizeof(room);
        EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, &type, (BYTE*)room, &size), ERROR_SUCCESS) << "the default";
        DWORD read = 0;
        size = sizeof(read);
        EXPECT_EQ(RegQueryValueExW(key, u"Number", nullptr, &type, (BYTE*)&read, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_DWORD);
        EXPECT_EQ(read, number);
        // A data buffer without a size pointer is refused with ERROR_INVALID_PARAMETER.
        EXPECT_EQ(RegQueryValueExW(key, u"Number", nullptr, &type, (BYTE*)&read, nullptr), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
        // Deleting needs KEY_SET_VALUE. The key was opened with KEY_READ, so deleting fails until
        // it is reopened below.
        EXPECT_EQ(RegDeleteValueW(key, u"Number"), ERROR_ACCESS_DENIED) << "opened for reading";
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed already";

        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Tool", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, u"Number"), ERROR_SUCCESS);
        // A second delete of the same value gives ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(RegDeleteValueW(key, u"Number"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\NoSuchMaker", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // The cast through LONG sign-extends 0x80000004 the way the predefined handles are. The
        // machine refuses this one with ERROR_INVALID_HANDLE.
        EXPECT_EQ(RegOpenKeyExW((HKEY)(ULONG_PTR)(LONG)0x80000004, nullptr, 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "a predefined key is never closed";
        EXPECT_EQ(GetLastError(), 777u);
    });
    // Another user's HKEY_CURRENT_USER is another key.
    sim::UserProcess bob("app.exe", sim::UserIdentity{"bob", false, 2, {0x4102, 0}});
    bob.Run([] {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Tool", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    });
}

// Sets the string value of a key (made when missing), or deletes it when text is null.
void SetText(HKEY root, const char16_t* subKey, const char16_t* name, const char16_t* text) {
    HKEY key = nullptr;
    // RegCreateKeyExW creates missing levels. A failed ASSERT here returns from SetText only, not
    // from the test.
    ASSERT_EQ(RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    // The size in bytes includes the terminator. For example, u"0406" is (4 + 1) × 2 = 10 bytes.
    if (text)
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)text,
                                 (DWORD)((std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
    else
        RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// The user's default locale from the user's "Locale", or, while the user has no key of his own, from the
// default user's; else the system's locale; else English (United States). The language of the user
// interface is the system's install language, apart from the locales. Values that are not the right number
// of hex digits count as absent.
TEST_F(Win32Calls, DefaultLocalesComeFromTheRegistry) {
    // NoKey writes nothing under HKEY_CURRENT_USER. NoValue creates the key and deletes "Locale"
    // through SetText with null. Value writes the case's text.
    enum UserKey { NoKey, NoValue, Value };
    struct Case {
        const char* Name;
        UserKey User;
        const char16_t* UserLocale;    // "Locale" of the user's Control Panel\International
        const char16_t* DefaultLocale; // the same of HKEY_USERS\.DEFAULT
        const char16_t* System;        // "(Default)" of Nls\Locale
        LCID UserLcid, SystemLcid;
    };
    // An eight-digit hex value is taken whole, so "0001080a" keeps its sort order as 0x0001080A.
    // "407" is too short, "0000040G" is not hex and "00000000" names no language, and all three
    // fall back to the system's 0x041D. With no value anywhere both locales are 0x0409.
    const Case cases[] = {
        {"the user's own", Value, u"00000407", nullptr, u"00000409", 0x0407, 0x0409},
        {"lower-case hex and a sort order", Value, u"0001080a", nullptr, u"00000409", 0x0001080A, 0x0409},
        {"no user value: the system's", NoValue, nullptr, nullptr, u"00000414", 0x0414, 0x0414},
        {"a user value too short", Value, u"407", nullptr, u"0000041D", 0x041D, 0x041D},
        {"a user value not hex", Value, u"0000040G", nullptr, u"0000041D", 0x041D, 0x041D},
        {"a user value of no language", Value, u"00000000", nullptr, u"0000041D", 0x041D, 0x041D},
        {"nothing anywhere", NoValue, nullptr, nullptr, nullptr, 0x0409, 0x0409},
        {"a system value not hex", NoValue, nullptr, nullptr, u"zz000409", 0x0409, 0x0409},
        {"a system value too short", NoValue, nullptr, nullptr, u"0407", 0x0409, 0x0409},
        {"no user key: the default user's", NoKey, nullptr, u"00000410", u"00000409", 0x0410, 0x0409},
        {"the user's own before the default user's", Value, u"00000419", u"00000410", u"00000409", 0x0419, 0x0409},
    };
    // Each case runs as a new user, "user0", "user1" and so on, so no HKEY_CURRENT_USER value
    // carries over from an earlier case.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The system's keys and the default user's are the administrators' to change.
        sim::UserProcess setup("setup.exe", sim::UserIdentity{"admin", true, 2, {}});
        setup.Run([&c] {
            SetText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Locale", u"(Default)", c.System);
            // The install language is set to 0x0406, the UI language every case expects, which
            // differs from every locale in the table.
            SetText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", u"0406");
            SetText(HKEY_USERS, u".DEFAULT\\Control Panel\\International", u"Locale", c.DefaultLocale);
        });
        sim::UserProcess process("app.exe", sim::UserIdentity{"user" + std::to_string(index++), false, 2, {}});
        process.Run([&c] {
            if (c.User != NoKey) SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"Locale", c.UserLocale);
            SetLastError(777);
            EXPECT_EQ(GetUserDefaultLCID(), c.UserLcid);
            // LANGIDFROMLCID keeps the low 16 bits, so 0x0001080A gives 0x080A.
            EXPECT_EQ(GetUserDefaultLangID(), LANGIDFROMLCID(c.UserLcid));
            EXPECT_EQ(GetThreadLocale(), c.UserLcid) << "a thread starts in the user's locale";
            EXPECT_EQ(GetSystemDefaultLCID(), c.SystemLcid);
            EXPECT_EQ(GetSystemDefaultLangID(), LANGIDFROMLCID(c.SystemLcid));
            EXPECT_EQ(GetUserDefaultUILanguage(), 0x0406) << "the install language, not a locale";
            // No locale query changed the last error from its sentinel.
            EXPECT_EQ(GetLastError(), 777u);
        });
    }
}

// The machine runs no Windows programs: executions are recorded and answered as started, or as the test
// chose; without an answer a missing file fails as Windows fails it, and a program of the machine cannot
// run in the in-process machine (it has no machine process to run it in).
TEST_F(Win32Calls, ShellExecutionsAreRecordedAndAnswered) {
    fs::path c = sim::HostDriveFolder('C');
    fs::create_directories(c / "Docs");
    std::ofstream(c / "Docs" / "notes.txt") << "text";
    // "program" holds content the shell refuses as a program of the machine. Both its full path
    // and its bare name fail with ERROR_NOT_SUPPORTED, and neither is recorded.
    std::ofstream(c / "Docs" / "program") << "\x7F"
                                             "ELF and more";
    // Files the shell finds for a name without a drive: in the system folder and on the user's PATH.
    fs::create_directories(c / "Windows" / "System32");
    fs::create_directories(c / "Bin");
    // tool.exe in System32 is found both by "tool" without an extension and by "TOOL.EXE" in
    // another case.
    std::ofstream(c / "Windows" / "System32" / "tool.exe") << "no program of the machine";
    // onpath.txt is found only through C:\Bin on the user's PATH, which is set before the cases
    // run.
    std::ofstream(c / "Bin" / "onpath.txt") << "text";
    AsAlice([] {
        win32sim::ClearShellExecutions();
        // While an answer function is set, every execution gets the answer it returns, even for
        // reg.exe, which the machine does not hold.
        win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return (DWORD)ERROR_SUCCESS; });
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.lpVerb = u"runas";
        info.lpFile = u"C:\\Windows\\System32\\reg.exe";
        info.lpParameters = u"DELETE HKLM\\X /v Y /f";
        info.nShow = SW_HIDE;
        ASSERT_TRUE(ShellExecuteExW(&info)) << "the test's answer for a program the machine does not hold";
        // Success is a hInstApp above 32, and no process handle is ever given.
        EXPECT_GT((INT_PTR)info.hInstApp, 32);
        EXPECT_EQ(info.hProcess, nullptr);

        // An answer of ERROR_CANCELLED makes ShellExecuteExW fail with that error and hInstApp
        // SE_ERR_ACCESSDENIED. The record keeps the verb cleared and the directory set here.
        win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return (DWORD)ERROR_CANCELLED; });
        info.lpVerb = nullptr;
        info.lpDirectory = u"C:\\";
        info.nShow = SW_SHOWNORMAL;
        EXPECT_FALSE(ShellExecuteExW(&info));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANCELLED);
        EXPECT_EQ((INT_PTR)info.hInstApp, SE_ERR_ACCESSDENIED);
        // Clearing the answer makes later executions be resolved against the machine's files.
        win32sim::SetShellExecuteResult(nullptr);

        // A wrong cbSize is refused before recording, so only two executions are seen below.
        info.cbSize = sizeof(info) - 8;
        EXPECT_FALSE(ShellExecuteExW(&info));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        std::vector<win32sim::ShellExecution> seen = win32sim::ShellExecutions();
        ASSERT_EQ(seen.size(), 2u) << "a malformed record is no execution";
        EXPECT_TRUE(seen[0].HasVerb);
        EXPECT_EQ(seen[0].Verb, u"runas");
        EXPECT_EQ(seen[0].File, u"C:\\Windows\\System32\\reg.exe");
        EXPECT_EQ(seen[0].Parameters, u"DELETE HKLM\\X /v Y /f");
        EXPECT_FALSE(seen[0].HasDirectory);
        EXPECT_EQ(seen[0].Show, SW_HIDE);
        EXPECT_FALSE(seen[1].HasVerb);
        EXPECT_TRUE(seen[1].HasDirectory);
        EXPECT_EQ(seen[1].Directory, u"C:\\");
        win32sim::ClearShellExecutions();

        // Without a test's answer: what is there opens, what is not fails with the shell's codes.
        struct Case {
            const char16_t* File;
            const char16_t* Directory;
            DWORD Error;
            INT_PTR Instance;
            bool Recorded;
        } const cases[] = {
            {u"C:\\Docs\\notes.txt", nullptr, ERROR_SUCCESS, 42, true},
            {u"notes.txt", u"C:\\Docs", ERROR_SUCCESS, 42, true},
            {u"C:\\Docs", nullptr, ERROR_SUCCESS, 42, true},
            {u"https://example.org/", nullptr, ERROR_SUCCESS, 42, true},
            {u"C:\\Docs\\missing.txt", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF, true},
            {u"C:\\Nowhere\\missing.txt", nullptr, ERROR_PATH_NOT_FOUND, SE_ERR_PNF, true},
            {u"", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF, true},
            {u"C:\\Docs\\program", nullptr, ERROR_NOT_SUPPORTED, SE_ERR_ACCESSDENIED, false},
            // Names without a drive, searched for.
            {u"nosuchapp", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF, true},
            {u"nosuchapp.exe", u"C:\\Docs", ERROR_FILE_NOT_FOUND, SE_ERR_FNF, true},
            {u"tool", nullptr, ERROR_SUCCESS, 42, true},
            {u"TOOL.EXE", nullptr, ERROR_SUCCESS, 42, true},
            {u"onpath.txt", nullptr, ERROR_SUCCESS, 42, true},
            {u"onpath", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF, true},
            {u"program", nullptr, ERROR_NOT_SUPPORTED, SE_ERR_ACCESSDENIED, false},
            {u"Docs", u"C:\\", ERROR_SUCCESS, 42, true},
        };
        // The user's PATH follows the system's.
        SetText(HKEY_CURRENT_USER, u"Environment", u"Path", u"C:\\Bin;;\"C:\\Docs\";relative");
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::u16string(c.File)));
            // Records are cleared before each case, so Recorded counts this case's execution
            // alone.
            win32sim::ClearShellExecutions();
            SHELLEXECUTEINFOW one{};
            one.cbSize = sizeof(one);
            // SEE_MASK_NOCLOSEPROCESS asks for a process handle, yet hProcess must stay null.
            one.fMask = SEE_MASK_NOCLOSEPROCESS;
            one.lpFile = c.File;
            one.lpDirectory = c.Directory;
            SetLastError(777);
            EXPECT_EQ(ShellExecuteExW(&one), c.Error == ERROR_SUCCESS);
            if (c.Error != ERROR_SUCCESS) {
                EXPECT_EQ(GetLastError(), c.Error);
            }
            EXPECT_EQ((INT_PTR)one.hInstApp, c.Instance);
            EXPECT_EQ(one.hProcess, nullptr) << "nothing the caller could wait for";
            EXPECT_EQ(win32sim::ShellExecutions().size(), c.Recorded ? 1u : 0u);
        }
        win32sim::ClearShellExecutions();

        char16_t folder[MAX_PATH];
        // "C:\Windows\System32" is 19 units. A 5-unit buffer gets back 20, the size with the
        // terminator, and a large enough one gets 19.
        EXPECT_EQ(GetSystemDirectoryW(folder, 5), 20u) << "the size needed, its terminator included";
        EXPECT_EQ(GetSystemDirectoryW(folder, MAX_PATH), 19u);
        EXPECT_EQ(std::u16string(folder), u"C:\\Windows\\System32");
    });
}

TEST_F(Win32Calls, CharactersUpperCaseAndLetters) {
    struct Case {
        WCHAR In, Upper;
        bool Letter;
    };
    // ÿ (0x00FF) upper-cases to Ÿ at 0x0178, outside Latin-1. ÷ has no case and is no letter, and
    // 0x4E00 is expected not to count as a letter.
    const Case cases[] = {{u'r', u'R', true},      {u'R', u'R', true},     {u'1', u'1', false},
                          {u':', u':', false},     {0x00E9, 0x00C9, true}, {0x00FF, 0x0178, true},
                          {0x0101, 0x0100, true},  {0x03B1, 0x0391, true}, {0x0451, 0x0401, true},
                          {0x00F7, 0x00F7, false}, {0x4E00, 0x4E00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.In);
        // A pointer whose high bits are zero is taken as one character, and its upper case comes
        // back in the low word.
        EXPECT_EQ((WCHAR)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)c.In), c.Upper);
        EXPECT_EQ(IsCharAlphaW(c.In) != FALSE, c.Letter);
    }
    WCHAR text[] = u"r:\\abc";
    // Given a real string, CharUpperW converts it in place and returns the same pointer.
    EXPECT_EQ(CharUpperW(text), text);
    EXPECT_EQ(std::u16string(text), u"R:\\ABC");
}

// Names in Explorer's order: without case, numbers by value, letters after punctuation and digits.
TEST_F(Win32Calls, LogicalNameOrder) {
    struct Case {
        const char16_t* A;
        const char16_t* B;
        int Order;
    };
    // Leading zeros do not count, so "file010" equals "file10", and "file10" sorts after "file9a"
    // because 10 > 9. Punctuation and digits come before letters, a prefix comes before the longer
    // name, and the empty name comes first.
    const Case cases[] = {
        {u"a.img", u"A.IMG", 0},
        {u"file9", u"file10", -1},
        {u"file010", u"file10", 0},
        {u"file10", u"file9a", 1},
        {u"b", u"a", 1},
        {u"B", u"a", 1},
        {u"_x", u"ax", -1},
        {u"a1", u"ab", -1},
        {u"abc", u"ab", 1},
        {u"", u"a", -1},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
        {u"disk 2.img", u"disk 12.img", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.A, c.A + std::char_traits<char16_t>::length(c.A)) + " / " +
                     std::string(c.B, c.B + std::char_traits<char16_t>::length(c.B)));
        // Both orders are compared so that the comparison is shown to be antisymmetric.
        const int order = StrCmpLogicalW(c.A, c.B), reverse = StrCmpLogicalW(c.B, c.A);
        // (x > 0) - (x < 0) reduces any result to -1, 0 or 1 before comparing it with Order.
        EXPECT_EQ((order > 0) - (order < 0), c.Order);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.Order);
    }
}

// The program's own file as the machine names it, whatever the program was started as; cut to the
// buffer with a NUL; none for a program whose file the machine does not know.
TEST_F(Win32Calls, TheModuleFileNameIsTheProgramsMachinePath) {
    sim::UserProcess program("memctl", kAlice);
    // The image path is set after creation, so GetModuleFileNameW reports "C:\Tools\memctl" and
    // not the start name "memctl".
    sim::SetProcessImagePath(program.Process(), u"C:\\Tools\\memctl");
    program.Run([] {
        WCHAR path[MAX_PATH];
        // "C:\Tools\memctl" is 15 units, and the return excludes the NUL.
        ASSERT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 15u);
        EXPECT_EQ(std::u16string(path), u"C:\\Tools\\memctl");
        SetLastError(0);
        // With 9 units, 8 characters plus a NUL fit, giving "C:\Tools". The call returns 9 and
        // sets ERROR_INSUFFICIENT_BUFFER.
        EXPECT_EQ(GetModuleFileNameW(nullptr, path, 9), 9u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(std::u16string(path), u"C:\\Tools");
        // ntdll has no file name in the machine, so GetModuleFileNameW fails with
        // ERROR_MOD_NOT_FOUND.
        EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(u"ntdll.dll"), path, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    });
    AsAlice([] {
        // The buffer starts as "x" so that a failure leaving it untouched can be told apart.
        // app.exe was given no image path, so the call fails with ERROR_FILE_NOT_FOUND.
        WCHAR path[MAX_PATH] = {u'x', 0};
        EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

// The ANSI code page is Windows-1252 for the Win32 layer and the kernel alike: 0x80-0x9F are its own
// characters (Latin-1 would give C1 controls), the five it leaves free stand for themselves.
TEST_F(Win32Calls, TheAnsiCodePageIsWindows1252OnBothSides) {
    EXPECT_EQ(GetACP(), 1252u);
    const std::string ansi = "A\x80\x81\x8A\x9F\xC4\xFF";
    // Each unit pairs with the byte at the same place in ansi. 0x81 is among the bytes
    // Windows-1252 leaves free and maps to U+0081.
    const std::u16string wide = u"A\u20AC\u0081\u0160\u0178\u00C4\u00FF";
    WCHAR out[16] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi.data(), (int)ansi.size(), out, 16), (int)wide.size());
    EXPECT_EQ(std::u16string(out, wide.size()), wide);
    char back[16] = {};
    // usedDefault starts TRUE so that the call has to clear it, showing that every character had a
    // byte of its own.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), back, 16, nullptr, &usedDefault),
              (int)ansi.size());
    EXPECT_EQ(std::string(back, ansi.size()), ansi);
    EXPECT_FALSE(usedDefault);

    ANSI_STRING kernelAnsi;
    RtlInitAnsiString(&kernelAnsi, ansi.c_str());
    UNICODE_STRING kernelWide{};
    // TRUE makes the kernel routines allocate their buffers, which RtlFree* releases below. Both
    // directions must match the Win32 results.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&kernelWide, &kernelAnsi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(kernelWide.Buffer, kernelWide.Length / 2), wide);
    ANSI_STRING kernelBack{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&kernelBack, &kernelWide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(kernelBack.Buffer, kernelBack.Length), ansi);
    RtlFreeAnsiString(&kernelBack);
    RtlFreeUnicodeString(&kernelWide);

    // A character the code page lacks is the default one; a size is asked with 0; -1 takes the NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u78C1\u00E4", -1, nullptr, 0, nullptr, nullptr), 3);
    // The caller's default "_" replaces the missing character, and usedDefault reports it.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u78C1\u00E4", -1, back, 16, "_", &usedDefault), 3);
    EXPECT_STREQ(back, "_\xE4");
    EXPECT_TRUE(usedDefault);
    SetLastError(0);
    // Three characters do not fit in two bytes. The call returns 0 with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, back, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // UTF-8 both ways, ill-formed input as U+FFFD; other code pages are refused.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\x84\xC0\x80", 4, out, 16), 3);
    EXPECT_EQ(std::u16string(out, 3), u"\u00C4\uFFFD\uFFFD");
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, back, 16, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(back, 3), "\xE2\x82\xAC");
    SetLastError(0);
    // Code page 437 is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MultiByteToWideChar(437, 0, "a", 1, out, 16), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Win32Calls, MessagesToEveryWindowAreRecordedWithTheBroadcasts) {
    // Broadcasts are recorded across calls, so the list is cleared before counting.
    win32sim::ClearBroadcasts();
    DWORD_PTR answer = 7;
    // With no result function a broadcast returns 1 and writes 0 as the answer, replacing the
    // preset 7.
    EXPECT_EQ(SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, (LPARAM)u"Environment", SMTO_ABORTIFHUNG, 5000,
                                  &answer),
              1);
    EXPECT_EQ(answer, 0u);
    // A window that does not answer in time.
    win32sim::SetBroadcastResult([](const win32sim::Broadcast&) { return 0L; });
    EXPECT_EQ(SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    win32sim::SetBroadcastResult({});
    // The machine's windows take no messages this way.
    EXPECT_EQ(SendMessageTimeoutW((HWND)(LONG_PTR)0x1234, WM_SETTINGCHANGE, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    const std::vector<win32sim::Broadcast> seen = win32sim::Broadcasts();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].Sent);
    EXPECT_EQ(seen[0].Flags, (DWORD)SMTO_ABORTIFHUNG);
    EXPECT_EQ(seen[0].Message, (UINT)WM_SETTINGCHANGE);
    EXPECT_EQ(seen[0].TimeoutMs, 5000u);
    EXPECT_EQ(seen[0].Text, u"Environment");
    // The second broadcast passed lParam 0, so its recorded text is empty.
    EXPECT_EQ(seen[1].Text, u"") << "no text given";
}

} // namespace
