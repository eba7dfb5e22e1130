// Paths, object names, DOS names and file access of the support library on a started library: system paths,
// wildcards, long names, letter links and drive-letter paths, opens and direct reads against host files.
#include "SupportTest.h"

#include "DevicePaths.h"
#include "DosNames.h"
#include "FileAccess.h"
#include "HelperLibrary.h"
#include "LetterLinks.h"
#include "LongNames.h"
#include "ModuleList.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "Paths.h"
#include "PoolTags.h"
#include "SystemPaths.h"
#include "Wildcard.h"

#include <sim/Process.h>
#include <sim/User.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Same counted view as in the other tests: Length equals MaximumLength and no terminator is
// counted. Characters is initialised before the body points String into it.
struct View {
    explicit View(std::u16string text) : Characters(std::move(text)) {
        String = {(USHORT)(Characters.size() * 2), (USHORT)(Characters.size() * 2), Characters.data()};
    }
    std::u16string Characters;
    UNICODE_STRING String;
};

// A started library on a booted machine with a loaded driver.
class StartedTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Reset before each start, so that nothing set by an earlier test in the same process is
        // seen.
        DriverObject = nullptr;
        KernelCodeAddress = nullptr;
        ASSERT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, u"SystemNames"), STATUS_SUCCESS);
        // The start runs against the loaded driver and builds the system paths and module records
        // the first test reads back.
        ASSERT_EQ(InitHelperLibrary(Machine().Driver(u"SystemNames"), nullptr), STATUS_SUCCESS);
        // C is the host folder behind drive C:. Files made under it appear on the volume the tests
        // reach as \\Device\\HarddiskVolume1.
        C = sim::HostDriveFolder('C');
    }
    // The library is shut down before TearDown checks for leftover 'X'-tagged pool.
    void Release() override { ShutdownHelperLibrary(); }

    // Runs a routine that returns an owned string, gives back its text (or the failure).
    template <typename F>
    static std::u16string Result(F call, NTSTATUS* status = nullptr) {
        OwnedUnicodeString* result = nullptr;
        // The routine is called with the address of a NULL pointer, so a failure that stores
        // nothing is visible below.
        NTSTATUS s = call(&result);
        if (status) *status = s;
        // On failure the text is the placeholder u"<failed>", so a comparison against an expected
        // path fails with a readable value. Callers check status where they need it.
        std::u16string text = NT_SUCCESS(s) ? Text(&result->String) : u"<" + std::u16string(u"failed") + u">";
        // On success the string is freed here, so callers never own it.
        if (NT_SUCCESS(s))
            FreeOwnedString(&result);
        else
            EXPECT_EQ(result, nullptr) << "nothing is returned on failure";
        return text;
    }

    fs::path C;
};

TEST_F(StartedTest, TheStartBuildsTheSystemPathsAndModuleRecords) {
    EXPECT_EQ(Text(&SystemVolumeName->String), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(Text(&SystemVolumeDosName->String), u"C:");
    EXPECT_EQ(Text(&SystemRootPath->String), u"\\Device\\HarddiskVolume1\\Windows");
    EXPECT_EQ(Text(&System32Path->String), u"\\Device\\HarddiskVolume1\\Windows\\System32");
    EXPECT_EQ(Text(&DriversPath->String), u"\\Device\\HarddiskVolume1\\Windows\\System32\\Drivers");
    std::string file = fs::path(SUPPORT_TEST_DRIVER).filename().string();
    EXPECT_EQ(Text(&DriverImagePath->String),
              u"\\Device\\HarddiskVolume1\\Windows\\System32\\drivers\\" + std::u16string(file.begin(), file.end()));
    auto* ntdll = static_cast<NtdllImage*>(NtdllImageRecord);
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(Text(&ntdll->FileName), u"ntdll.dll");
    // The offset is checked, not an absolute address, because the image base is wherever the image
    // was mapped.
    EXPECT_EQ(static_cast<PUCHAR>(ntdll->EntryPoint) - static_cast<PUCHAR>(ntdll->ImageBase), 0x1010)
        << "the entry point comes from the image's PE header";
    auto* kernel = static_cast<ModuleRecord*>(KernelModuleName);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(Text(kernel->FileName), u"ntoskrnl.exe");
    // An address inside no module gives STATUS_DLL_NOT_FOUND, while a NULL address is refused as a
    // parameter.
    EXPECT_EQ(FindModuleByAddress(nullptr, reinterpret_cast<PVOID>(0x10)), STATUS_DLL_NOT_FOUND);
    EXPECT_EQ(FindModuleByAddress(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(StartedTest, WildcardsMatchWholeNames) {
    struct Case {
        std::u16string String, Pattern;
        ULONG Flags;
        BOOLEAN Match;
    };
    // A match covers the whole string. '?' matches one character, but nothing at the string's end,
    // and '>' behaves the same in the case shown. Case is ignored only with MATCH_IGNORE_CASE. A
    // '*' may span backslashes, as the "\\SystemRoot" prefix shows.
    const Case cases[] = {
        {u"C:", u"?:", 0, TRUE},
        {u"CC:", u"?:", 0, FALSE},
        {u"C", u"?:", 0, FALSE},
        {u"\\SystemRoot\\SYSTEM32\\NTDLL.DLL", u"*\\System32\\ntdll.dll", MATCH_IGNORE_CASE, TRUE},
        {u"\\SystemRoot\\SYSTEM32\\NTDLL.DLL", u"*\\System32\\ntdll.dll", 0, FALSE},
        {u"x\\System32\\ntdll.dll.bak", u"*\\System32\\ntdll.dll", MATCH_IGNORE_CASE, FALSE},
        {u"A", u"A?", 0, TRUE}, // at the end of the string '?' matches nothing
        {u"AB", u"A>", 0, TRUE},
        {u"abcabd", u"*abd", 0, TRUE}, // the '*' backtracks
        {u"Z", u"Z", 0, TRUE},         // a one-character pattern is accepted
    };
    for (const Case& c : cases) {
        View s(c.String), p(c.Pattern);
        EXPECT_EQ(MatchWildcard(&s.String, &p.String, c.Flags), c.Match)
            << std::string(c.String.begin(), c.String.end()) << " / "
            << std::string(c.Pattern.begin(), c.Pattern.end());
    }
    View s(u"abc"), odd(u"a*");
    // A 3-byte length is not a whole number of WCHARs, so the pattern is rejected rather than read
    // half a character.
    odd.String.Length = 3;
    EXPECT_FALSE(MatchWildcard(&s.String, &odd.String, 0)) << "odd pattern length";
    EXPECT_FALSE(MatchWildcard(nullptr, &s.String, 0));
    // A counted string without a terminator is not read past its length.
    View longer(u"abcdef");
    // Six bytes are three characters, so only "abc" is compared and the pattern must match exactly
    // those.
    longer.String.Length = 6;
    View pattern(u"abc");
    EXPECT_TRUE(MatchWildcard(&longer.String, &pattern.String, 0));
    // A name far longer than a kernel stack would allow recursion over.
    View many(std::u16string(20000, u'a') + u"b"), star(u"*a*b");
    EXPECT_TRUE(MatchWildcard(&many.String, &star.String, 0));
}

TEST_F(StartedTest, ImagePathsOfEveryFormBecomeLongDevicePaths) {
    fs::create_directories(C / "Program Files" / "Quill Tools");
    // The long folder names are made on the host, so the short forms PROGRA~1 and QUILLT~1 used
    // below resolve to them.
    std::ofstream(C / "Program Files" / "Quill Tools" / "memve.sys") << "driver";
    struct Case {
        std::u16string Path;
        NTSTATUS Status;
        std::u16string Expected;
    };
    const std::u16string volume = u"\\Device\\HarddiskVolume1";
    // Bare names and "System32" relative paths land below the Windows directory. Link forms swap
    // the drive letter for the volume device. A device path that opens gets its long names back. A
    // rooted path that does not open is tried below the system volume, and fails with
    // STATUS_OBJECT_PATH_NOT_FOUND when that misses too.
    const Case cases[] = {
        {u"memve", STATUS_SUCCESS, volume + u"\\Windows\\System32\\Drivers\\memve.sys"},
        {u"memve.bin", STATUS_SUCCESS, volume + u"\\Windows\\System32\\Drivers\\memve.bin"},
        {u"\\SystemRoot\\System32\\x.sys", STATUS_SUCCESS, volume + u"\\Windows\\System32\\x.sys"},
        {u"System32\\x.sys", STATUS_SUCCESS, volume + u"\\Windows\\System32\\x.sys"},
        {u"\\??\\C:\\Windows\\x.sys", STATUS_SUCCESS, volume + u"\\Windows\\x.sys"},
        {u"\\DosDevices\\c:\\x.sys", STATUS_SUCCESS, volume + u"\\x.sys"},
        // An absolute path that opens: its storage device's name and the long names of every component.
        {u"\\Device\\HarddiskVolume1\\PROGRA~1\\QUILLT~1\\memve.sys", STATUS_SUCCESS,
         volume + u"\\Program Files\\Quill Tools\\memve.sys"},
        // The link form only replaces the letter.
        {u"\\??\\C:\\PROGRA~1\\memve.sys", STATUS_SUCCESS, volume + u"\\PROGRA~1\\memve.sys"},
        // One that does not open is taken below the system volume, unless that misses too.
        {u"\\Program Files\\Quill Tools\\memve.sys", STATUS_SUCCESS,
         volume + u"\\Program Files\\Quill Tools\\memve.sys"},
        {u"\\NoSuchFolder\\memve.sys", STATUS_OBJECT_PATH_NOT_FOUND, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
        View path(c.Path);
        NTSTATUS status;
        std::u16string text =
            Result([&](OwnedUnicodeString** r) { return CanonicalizeImagePath(&path.String, r); }, &status);
        EXPECT_EQ(status, c.Status);
        // The text is compared only for successes; for the failing case Result has already checked
        // that no string came back.
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(text, c.Expected);
        }
    }
}

TEST_F(StartedTest, ShortNamesExpandAndTheRebuildKeepsWhatItCannotFind) {
    fs::create_directories(C / "Long Directory Name");
    View root(u"\\Device\\HarddiskVolume1\\"), shortName(u"LONGDI~1"), plain(u"Users"), empty(u"");
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) {
                  // The root ends in a backslash and the component is looked up in that directory,
                  // so the short name comes back as its long name.
                  return ExpandShortNameComponent(&root.String, &shortName.String, nullptr, r);
              }),
              u"Long Directory Name");
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) {
                  // A component with no other name comes back unchanged.
                  return ExpandShortNameComponent(&root.String, &plain.String, nullptr, r);
              }),
              u"Users");
    OwnedUnicodeString* out = nullptr;
    // An empty component is refused with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(ExpandShortNameComponent(&root.String, &empty.String, nullptr, &out), STATUS_UNSUCCESSFUL);
    struct Case {
        std::u16string Path, Expected;
    };
    // A trailing backslash is kept. A component that cannot be found is copied as written while
    // the ones before it are still expanded. A relative path is returned untouched.
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume1\\LONGDI~1\\", u"\\Device\\HarddiskVolume1\\Long Directory Name\\"},
        {u"\\Device\\HarddiskVolume1\\LONGDI~1\\NOTTHERE~1",
         u"\\Device\\HarddiskVolume1\\Long Directory Name\\NOTTHERE~1"},
        {u"relative\\LONGDI~1", u"relative\\LONGDI~1"},
    };
    for (const Case& c : cases) {
        View path(c.Path);
        EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return RebuildLongPath(&path.String, nullptr, r); }),
                  c.Expected);
    }
}

TEST_F(StartedTest, SymbolicLinkTargetsLongerThanTheFirstBufferTakeOneRetry) {
    // The target is 708 characters, 1416 bytes, long enough that reading it takes more than the
    // first buffer.
    std::u16string target = u"\\Device\\" + std::u16string(700, u'T');
    View link(u"\\GLOBAL??\\LongLink"), to(target);
    ASSERT_EQ(IoCreateSymbolicLink(&link.String, &to.String), STATUS_SUCCESS);
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return QuerySymbolicLink(&link.String, r); }), target);
    View missing(u"\\GLOBAL??\\NoLink");
    NTSTATUS status;
    // The status is taken from Result; besides the status, Result checks that a missing link
    // returns no string.
    Result([&](OwnedUnicodeString** r) { return QuerySymbolicLink(&missing.String, r); }, &status);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(StartedTest, OpensInTheSystemAndFileDetails) {
    // The file holds 10 bytes, which EndOfFile must report below.
    std::ofstream(C / "ProgramData" / "present.txt") << "0123456789";
    View present(u"\\??\\C:\\ProgramData\\present.txt"), created(u"C:\\ProgramData\\created.txt"),
        noLink(u"Q:\\file.txt"), dir(u"\\??\\C:\\ProgramData");
    HANDLE h;
    // FILE_OPEN without a place for the handle is refused, while FILE_CREATE below is allowed
    // without one.
    EXPECT_EQ(OpenFileInSystem(&present.String, nullptr, FILE_OPEN, nullptr, nullptr, FILE_READ_DATA, 0, 0, 0, 0,
                               nullptr, nullptr),
              STATUS_INVALID_PARAMETER)
        << "FILE_OPEN needs the out handle";
    EXPECT_EQ(OpenFileInSystem(&created.String, nullptr, FILE_CREATE, nullptr, nullptr, FILE_ALL_ACCESS, 0, 0, 0, 0,
                               nullptr, nullptr),
              STATUS_SUCCESS)
        << "a drive-form path through its letter, the handle closed at once";
    EXPECT_TRUE(fs::exists(C / "ProgramData" / "created.txt"));
    // Q: has no link, so the drive-form path cannot be turned into an object name.
    EXPECT_EQ(OpenFileInSystem(&noLink.String, nullptr, FILE_OPEN_IF, nullptr, nullptr, FILE_ALL_ACCESS, 0, 0, 0, 0, &h,
                               nullptr),
              STATUS_OBJECT_NAME_INVALID);
    // OpenFileByName opens files only and refuses a directory.
    EXPECT_EQ(OpenFileByName(&dir.String, nullptr, FALSE, FILE_SHARE_READ, &h, nullptr), STATUS_FILE_IS_A_DIRECTORY);

    // The same directory opens through OpenFileInSystem when FILE_DIRECTORY_FILE is asked for.
    ASSERT_EQ(OpenFileInSystem(&dir.String, nullptr, FILE_OPEN, nullptr, nullptr,
                               FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, 0, 0, &h, nullptr),
              STATUS_SUCCESS);
    FileDetails details{};
    ASSERT_EQ(QueryFileDetails(h, &details), STATUS_SUCCESS);
    EXPECT_EQ(details.Flags & FILE_DETAILS_DIRECTORY, FILE_DETAILS_DIRECTORY);
    ZwClose(h);
    ASSERT_EQ(OpenFileByName(&present.String, nullptr, FALSE, FILE_SHARE_READ, &h, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(QueryFileDetails(h, &details), STATUS_SUCCESS);
    // A plain file has no detail flag set, in particular not FILE_DETAILS_DIRECTORY.
    EXPECT_EQ(details.Flags, 0u);
    EXPECT_EQ(details.EndOfFile, 10u);
    ZwClose(h);
}

TEST_F(StartedTest, ForcedAccessChecksActForTheCallingThread) {
    std::ofstream(C / "Windows" / "System32" / "drivers" / "probe.sys") << "driver";
    View path(u"\\??\\C:\\Windows\\System32\\drivers\\probe.sys");
    // Two test identities, the second with the administrator flag set, each with its own
    // identifier, so the two access checks differ.
    const sim::UserIdentity user{"dora", false, 1, {0x51001, 0}}, admin{"erin", true, 1, {0x51002, 0}};
    struct Case {
        const char* What;
        const sim::UserIdentity* As; // impersonated; NULL: the thread's own (system) token
        ULONG IoOptions;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    };
    // Without IO_FORCE_ACCESS_CHECK even the impersonated user may open for all access. With it
    // the user may only read, while an administrator or the system token may write.
    const Case cases[] = {
        {"a kernel open is not checked", &user, 0, FILE_ALL_ACCESS, STATUS_SUCCESS},
        {"a forced check refuses a user writing", &user, IO_FORCE_ACCESS_CHECK, FILE_ALL_ACCESS, STATUS_ACCESS_DENIED},
        {"and lets the user read", &user, IO_FORCE_ACCESS_CHECK, FILE_READ_DATA | SYNCHRONIZE, STATUS_SUCCESS},
        {"an administrator may write", &admin, IO_FORCE_ACCESS_CHECK, FILE_ALL_ACCESS, STATUS_SUCCESS},
        {"the system may write", nullptr, IO_FORCE_ACCESS_CHECK, FILE_ALL_ACCESS, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case impersonates and reverts on its own, so the next case starts from the thread's
        // own token.
        if (c.As) sim::Impersonate(*c.As, SecurityImpersonation);
        HANDLE h = nullptr;
        // h starts NULL, so a refused open that stores nothing closes nothing.
        EXPECT_EQ(OpenFileInSystem(&path.String, nullptr, FILE_OPEN, nullptr, nullptr, c.Access, FILE_SHARE_READ, 0,
                                   c.IoOptions, 0, &h, nullptr),
                  c.Expected);
        if (h) ZwClose(h);
        if (c.As) sim::RevertToSelf();
    }
    // On a thread that came from user mode the checked open still yields a kernel handle: the program
    // cannot use or close it, and it stays valid in any process context.
    sim::UserProcess program("app.exe", user);
    program.Run([&] {
        HANDLE h = nullptr;
        ASSERT_EQ(OpenFileInSystem(&path.String, nullptr, FILE_OPEN, nullptr, nullptr, FILE_READ_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ, 0, IO_FORCE_ACCESS_CHECK, 0, &h, nullptr),
                  STATUS_SUCCESS);
        PVOID file = nullptr;
        // A UserMode lookup fails because the handle lives in the kernel handle table, not in the
        // program's.
        EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &file, nullptr), STATUS_INVALID_HANDLE);
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &file, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(file);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    });
    // OpenFileByName opens for writing without a forced check: a kernel caller's right.
    sim::Impersonate(user, SecurityImpersonation);
    HANDLE h = nullptr;
    EXPECT_EQ(OpenFileByName(&path.String, nullptr, TRUE, FILE_SHARE_READ, &h, nullptr), STATUS_SUCCESS);
    if (h) ZwClose(h);
    sim::RevertToSelf();
}

// Each read starts from a count of 7, so a count the routine wrote can be told from one it left
// alone.
TEST_F(StartedTest, DirectReadsCountAndRefuseUnalignedUnbufferedTransfers) {
    std::ofstream(C / "ProgramData" / "image.bin") << std::string(1024, 'i');
    View path(u"\\??\\C:\\ProgramData\\image.bin");
    for (bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered ? "without intermediate buffering" : "buffered");
        HANDLE h;
        ASSERT_EQ(OpenFileInSystem(&path.String, nullptr, FILE_OPEN, nullptr, nullptr, FILE_READ_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ, unbuffered ? FILE_NO_INTERMEDIATE_BUFFERING : 0, 0, 0, &h, nullptr),
                  STATUS_SUCCESS);
        PVOID file;
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &file, nullptr), STATUS_SUCCESS);
        std::vector<char> buffer(2048);
        ULONG read = 7;
        // Offset 512, length 512: the file's second half, aligned, so both open modes read it all.
        EXPECT_EQ(ReadFileDirect(static_cast<PFILE_OBJECT>(file), nullptr, nullptr, 512, buffer.data(), 512, &read),
                  STATUS_SUCCESS);
        EXPECT_EQ(read, 512u);
        read = 7;
        // Offset 100 is not sector-aligned. Without intermediate buffering the read is refused
        // before it is sent; buffered, it reads bytes 100 to 611 of the 1024.
        EXPECT_EQ(ReadFileDirect(static_cast<PFILE_OBJECT>(file), nullptr, nullptr, 100, buffer.data(), 512, &read),
                  unbuffered ? STATUS_INVALID_PARAMETER_MIX : STATUS_SUCCESS);
        EXPECT_EQ(read, unbuffered ? 7u : 512u) << "a refused read sends nothing";
        read = 7;
        // Offset 4096 lies past the 1024-byte file, so the read ends with STATUS_END_OF_FILE and a
        // count of 0.
        EXPECT_EQ(ReadFileDirect(static_cast<PFILE_OBJECT>(file), nullptr, nullptr, 4096, buffer.data(), 512, &read),
                  STATUS_END_OF_FILE);
        EXPECT_EQ(read, 0u) << "the count is stored on failure too";
        ObfDereferenceObject(file);
        ZwClose(h);
    }
}

TEST_F(StartedTest, LetterLinkNames) {
    // The global link upper-cases the letter: 'r' becomes "R:".
    EXPECT_EQ(Result([](OwnedUnicodeString** r) { return BuildGlobalLetterLink(u'r', r); }), u"\\DosDevices\\R:");
    sim::UserIdentity user = sim::DefaultUser(2);
    // LUID is {LowPart, HighPart}, and the name shows HighPart then LowPart as eight hex digits
    // each: {0xABCDE, 0x12} becomes "00000012-000ABCDE".
    user.LogonId = LUID{0xABCDE, 0x12};
    sim::UserIdentity other = sim::DefaultUser(3);
    other.LogonId = LUID{0x777, 0};
    sim::UserProcess process("app.exe", user);
    struct Case {
        const char* What;
        bool Impersonate;
        SECURITY_IMPERSONATION_LEVEL Level;
        std::u16string Expected;
    };
    // Per-logon links keep the letter as given. Impersonation at SecurityImpersonation uses the
    // impersonated logon, but at SecurityIdentification the process's own logon is used.
    const Case cases[] = {
        {"the process's logon", false, SecurityAnonymous, u"\\Sessions\\0\\DosDevices\\00000012-000ABCDE\\r:"},
        {"an impersonated logon", true, SecurityImpersonation, u"\\Sessions\\0\\DosDevices\\00000000-00000777\\r:"},
        {"identification only: the process's logon", true, SecurityIdentification,
         u"\\Sessions\\0\\DosDevices\\00000012-000ABCDE\\r:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::u16string name;
        // The body runs on the program's thread, so the process logon applies, and impersonation
        // is undone there before the thread is left.
        process.Run([&] {
            if (c.Impersonate) sim::Impersonate(other, c.Level);
            name = Result([](OwnedUnicodeString** r) { return BuildLogonLetterLink(0, u'r', r); });
            if (c.Impersonate) sim::RevertToSelf();
        });
        EXPECT_EQ(name, c.Expected);
    }
}

TEST_F(StartedTest, DosNamesOfDevicesAndPaths) {
    // A letter whose target is below the device's name still names the device; the first letter wins.
    View d(u"\\GLOBAL??\\D:"), dTarget(u"\\Device\\HarddiskVolume1\\Users");
    ASSERT_EQ(IoCreateSymbolicLink(&d.String, &dTarget.String), STATUS_SUCCESS);
    View volumeName(u"\\Device\\HarddiskVolume1");
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    ASSERT_EQ(IoGetDeviceObjectPointer(&volumeName.String, FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = file->DeviceObject;
    // C: is reported: the first letter naming the device wins, and D: is not taken.
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return FindDosLetterOfDevice(volume, r); }), u"C:");
    // TRUE asks for the letter; FALSE gives the volume's device name instead.
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return GetVolumeDosName(volume, TRUE, r); }), u"C:");
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return GetVolumeDosName(volume, FALSE, r); }),
              u"\\Device\\HarddiskVolume1");
    // Releases the file object reference taken by IoGetDeviceObjectPointer.
    ObfDereferenceObject(file);

    View relative(u"images\\a.img"), dosPrefixed(u"\\??\\C:\\images\\a.img");
    // A relative path has no device to name, so it is returned as given.
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return PathToDosPath(&relative.String, r); }), u"images\\a.img");
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return DevicePathToDosPath(&dosPrefixed.String, r); }),
              u"C:\\images\\a.img");
    fs::create_directories(C / "Image Folder");
    std::ofstream(C / "Image Folder" / "disk.img") << "x";
    // The short name of the folder is expanded, and the volume's device part is replaced by its
    // letter.
    View device(u"\\Device\\HarddiskVolume1\\IMAGEF~1\\disk.img");
    EXPECT_EQ(Result([&](OwnedUnicodeString** r) { return PathToDosPath(&device.String, r); }),
              u"C:\\Image Folder\\disk.img");

    // A private letter of the caller's logon, made under session 0, is found from a process of session 1.
    sim::UserIdentity user = sim::DefaultUser(1);
    user.LogonId = LUID{0x4242, 0};
    sim::UserProcess process("app.exe", user);
    std::u16string result;
    process.Run([&] {
        OwnedUnicodeString* link = nullptr;
        ASSERT_EQ(BuildLogonLetterLink(0, u'P', &link), STATUS_SUCCESS);
        View target(u"\\Device\\HarddiskVolume1\\Image Folder");
        // The logon's DOS device directory exists once the logon has looked a name up in "\??".
        View dosProbe(u"\\??\\P:");
        OBJECT_ATTRIBUTES a;
        InitializeObjectAttributes(&a, &dosProbe.String, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h;
        EXPECT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &a), STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(IoCreateSymbolicLink(&link->String, &target.String), STATUS_SUCCESS);
        // The link's name is freed once the link exists; the link itself stays until the session
        // ends.
        FreeOwnedString(&link);
        View imagePath(u"\\Device\\HarddiskVolume1\\Image Folder\\disk.img");
        result = Result([&](OwnedUnicodeString** r) { return DevicePathToDosPath(&imagePath.String, r); });
    });
    // The path is inside the folder P: links to, so it is named through P: rather than through the
    // volume's C:.
    EXPECT_EQ(result, u"P:\\disk.img");
}

// A per-logon letter of a user of session 1, made under session 0 as the engine makes them.
class LogonLetterTest : public StartedTest {
protected:
    void SetUp() override {
        StartedTest::SetUp();
        user_ = sim::DefaultUser(1);
        user_.LogonId = LUID{0x4242, 0};
        // One program process of session 1 for the whole test; each test body runs inside it
        // through Run.
        process_ = std::make_unique<sim::UserProcess>("app.exe", user_);
        // The logon's DOS device directory exists once the logon has looked a name up in "\??".
        Run([] {
            View dosProbe(u"\\??\\P:");
            OBJECT_ATTRIBUTES a;
            InitializeObjectAttributes(&a, &dosProbe.String, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            HANDLE h;
            EXPECT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &a), STATUS_OBJECT_NAME_NOT_FOUND);
        });
    }
    void Release() override {
        // The process goes first, then the library is shut down, and only then does TearDown check
        // the pool.
        process_.reset();
        StartedTest::Release();
    }
    void Run(const std::function<void()>& body) { process_->Run(body); }

    // Links the letter in the caller's logon (inside Run), replacing an earlier link of it.
    static void LinkLogonLetter(WCHAR letter, const std::u16string& target) {
        OwnedUnicodeString* link = nullptr;
        ASSERT_EQ(BuildLogonLetterLink(0, letter, &link), STATUS_SUCCESS);
        // The result is ignored, because on first use the letter has no link to delete.
        IoDeleteSymbolicLink(&link->String);
        View text(target);
        EXPECT_EQ(IoCreateSymbolicLink(&link->String, &text.String), STATUS_SUCCESS);
        FreeOwnedString(&link);
    }

    sim::UserIdentity user_;
    std::unique_ptr<sim::UserProcess> process_;
};

TEST_F(LogonLetterTest, ATargetNamesOnlyPathsThatContinueAtASeparator) {
    struct Case {
        std::u16string Target, Path, Expected; // empty: no letter
    };
    // The target must match up to a separator or the path's end: "Images2" does not continue
    // "Image", and neither does "HarddiskVolume10" continue "HarddiskVolume1". Case is ignored,
    // and a path equal to the target names just the letter.
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume1\\Image", u"\\Device\\HarddiskVolume1\\Image\\disk.img", u"P:\\disk.img"},
        {u"\\Device\\HarddiskVolume1\\Image", u"\\Device\\HarddiskVolume1\\Images2\\disk.img", u""},
        {u"\\Device\\HarddiskVolume1\\Image", u"\\Device\\HarddiskVolume1\\IMAGE", u"P:"},
        {u"\\Device\\HarddiskVolume1\\Image", u"\\Device\\HarddiskVolume1\\IMAGE\\", u"P:\\"},
        {u"\\Device\\HarddiskVolume1\\Image\\disk.img", u"\\Device\\HarddiskVolume1\\Image\\disk.img", u"P:"},
        {u"\\Device\\HarddiskVolume1\\Image\\", u"\\Device\\HarddiskVolume1\\Image\\disk.img", u"P:\\disk.img"},
        {u"\\Device\\HarddiskVolume1", u"\\Device\\HarddiskVolume10\\disk.img", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
        std::u16string result;
        NTSTATUS status = STATUS_SUCCESS;
        Run([&] {
            LinkLogonLetter(u'P', c.Target);
            View path(c.Path);
            result = Result([&](OwnedUnicodeString** r) { return DevicePathToDosPath(&path.String, r); }, &status);
        });
        // An empty expectation means no letter may name the path, so the call must report
        // STATUS_OBJECT_NAME_NOT_FOUND.
        if (c.Expected.empty()) {
            EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND) << std::string(result.begin(), result.end());
        } else {
            EXPECT_EQ(result, c.Expected);
        }
    }
}

// Each allocation of a call failed in turn: the answer is the first letter or a failure, never a letter
// further on whose link happened to be read.
template <typename F>
void ExpectFirstLetterOrFailure(F call, const std::u16string& first) {
    // Tag 0 is passed to count every allocation, so count is how many one clean call makes.
    uint64_t before = sim::PoolAllocationCount(0);
    NTSTATUS status;
    ASSERT_EQ(call(&status), first);
    uint64_t count = sim::PoolAllocationCount(0) - before;
    size_t failed = 0;
    for (uint64_t nth = 1; nth <= count; nth++) {
        SCOPED_TRACE(nth);
        // Only the nth allocation of the next call fails. Each one in turn must give either a
        // failure or the same first letter.
        sim::FailPoolAllocation(0, nth);
        std::u16string result = call(&status);
        // The failure is cleared at once, so it cannot reach the next iteration or TearDown.
        sim::ClearPoolFaults();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(result, first);
        } else {
            failed++;
        }
    }
    // At least one of the failed allocations must surface as a failed call, or the loop proved
    // nothing.
    EXPECT_GT(failed, 0u);
}

TEST_F(LogonLetterTest, AFailedLinkReadEndsTheLetterScans) {
    // Two global letters on the system volume, two per-logon letters on one folder.
    View d(u"\\GLOBAL??\\D:"), volumeName(u"\\Device\\HarddiskVolume1");
    // D: also names the whole volume, so there are two global letters for it, with C: expected
    // first.
    ASSERT_EQ(IoCreateSymbolicLink(&d.String, &volumeName.String), STATUS_SUCCESS);
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    ASSERT_EQ(IoGetDeviceObjectPointer(&volumeName.String, FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = file->DeviceObject;
    ExpectFirstLetterOrFailure(
        [&](NTSTATUS* status) {
            return Result([&](OwnedUnicodeString** r) { return FindDosLetterOfDevice(volume, r); }, status);
        },
        u"C:");
    ObfDereferenceObject(file);

    Run([&] {
        LinkLogonLetter(u'P', u"\\Device\\HarddiskVolume1\\Image Folder");
        // Both letters target the same folder; P: is expected, never Q:, whatever allocation
        // failed.
        LinkLogonLetter(u'Q', u"\\Device\\HarddiskVolume1\\Image Folder");
        View path(u"\\Device\\HarddiskVolume1\\Image Folder\\disk.img");
        ExpectFirstLetterOrFailure(
            [&](NTSTATUS* status) {
                return Result([&](OwnedUnicodeString** r) { return DevicePathToDosPath(&path.String, r); }, status);
            },
            u"P:\\disk.img");
    });
}

TEST_F(StartedTest, AFolderLetterNamesOnlyItsFolder) {
    View a(u"\\GLOBAL??\\A:"), users(u"\\Device\\HarddiskVolume1\\Users");
    // A: names only the Users folder, not the volume.
    ASSERT_EQ(IoCreateSymbolicLink(&a.String, &users.String), STATUS_SUCCESS);
    std::ofstream(C / "Users" / "disk.img") << "x";
    View volumeName(u"\\Device\\HarddiskVolume1"), image(u"\\Device\\HarddiskVolume1\\Users\\disk.img");
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    ASSERT_EQ(IoGetDeviceObjectPointer(&volumeName.String, FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = file->DeviceObject;
    auto letter = [&](NTSTATUS* status) {
        return Result([&](OwnedUnicodeString** r) { return FindDosLetterOfDevice(volume, r); }, status);
    };
    auto dosPath = [&] { return Result([&](OwnedUnicodeString** r) { return PathToDosPath(&image.String, r); }); };
    NTSTATUS status;
    EXPECT_EQ(letter(&status), u"C:") << "the letter of the volume itself, not the folder's";
    EXPECT_EQ(dosPath(), u"C:\\Users\\disk.img");

    // Without C:, the folder's letter stands for the folder, and names no other file of the volume.
    View c(u"\\GLOBAL??\\C:");
    ASSERT_EQ(IoDeleteSymbolicLink(&c.String), STATUS_SUCCESS);
    // Only the status matters here: with C: gone, no letter names the volume itself, because A:
    // names a folder.
    letter(&status);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The file lies in the folder A: names, so it is still reached through A:.
    EXPECT_EQ(dosPath(), u"A:\\disk.img");
    ObfDereferenceObject(file);
}

TEST_F(StartedTest, TheSystemRootPathKeepsTheStatusOfALinkThatCouldNotBeRead) {
    // The root path is freed and cleared, so the next call builds it anew.
    FreeOwnedString(&SystemRootPath);
    sim::FailPoolAllocation(TAG_OBJECT_NAME, 1); // the block the link's target is read into
    EXPECT_EQ(InitSystemRootPath(), STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearPoolFaults();
    // A failed build must leave the path NULL, and the retry below must still succeed.
    EXPECT_EQ(SystemRootPath, nullptr);
    ASSERT_EQ(InitSystemRootPath(), STATUS_SUCCESS);
    EXPECT_EQ(Text(&SystemRootPath->String), u"\\Device\\HarddiskVolume1\\Windows");
}

} // namespace
