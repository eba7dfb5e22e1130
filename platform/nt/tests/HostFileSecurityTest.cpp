// The security of host files: user-mode opens (and forced checks) meet the descriptor of the folder that
// holds the file, as a fresh Windows installation sets it up; what users create is theirs, kept across boots.
#include <sim/HostDrives.h>
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>
#include <nt/fileinfo.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Opens the file, closes the handle at once and returns only the status, so a case is judged by
// whether the open is allowed. Extra object attributes from the caller are ORed onto
// OBJ_CASE_INSENSITIVE. SYNCHRONIZE is always added because the open asks for synchronous I/O.
// Name lengths are in bytes, two per char16_t; the path is copied into text because UNICODE_STRING
// needs a writable buffer.
NTSTATUS OpenFile(const std::u16string& path, ACCESS_MASK access, ULONG disposition, ULONG attributes = 0) {
    std::u16string text = path;
    UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle;
    NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // The handle is set only on success, so it is closed only then.
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

// Leaves the handle open for the caller, who must close it. Sharing includes FILE_SHARE_DELETE, so
// a later DELETE open of the same file is not refused while this one stays open.
// FILE_SYNCHRONOUS_IO_NONALERT is ORed into every call's options, and SYNCHRONIZE into its access
// to match.
NTSTATUS OpenHandle(const std::u16string& path, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* handle) {
    std::u16string text = path;
    UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return NtCreateFile(handle, access | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// FILE_CREATE fails with a name collision if the folder already exists. FILE_DIRECTORY_FILE makes
// the new object a folder.
NTSTATUS MakeFolder(const std::u16string& path) {
    HANDLE handle;
    NTSTATUS status = OpenHandle(path, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, &handle);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

// A new file with a few bytes, as a program writes its file.
NTSTATUS WriteFile(const std::u16string& path, const char* text, ULONG disposition = FILE_CREATE) {
    HANDLE handle;
    NTSTATUS status = OpenHandle(path, GENERIC_WRITE, disposition, FILE_NON_DIRECTORY_FILE, &handle);
    // An open failure such as STATUS_ACCESS_DENIED goes back unchanged, so callers can tell a
    // refused open from a failed write.
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK iosb{};
    // With no offset, the write starts at the file position, which is 0 on a file just created or
    // overwritten. strlen leaves the terminating null out. The status returned is the write's; the
    // close's result is not checked.
    status = NtWriteFile(handle, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(text), (ULONG)std::strlen(text),
                         nullptr, nullptr);
    NtClose(handle);
    return status;
}

// A move over an existing file, as MoveFileExW with MOVEFILE_REPLACE_EXISTING does.
NTSTATUS ReplaceByMove(const std::u16string& from, const std::u16string& to) {
    HANDLE handle;
    // A rename needs only DELETE on the source, so a failure to move shows up here as a refused
    // open.
    NTSTATUS status = OpenHandle(from, DELETE, FILE_OPEN, 0, &handle);
    if (!NT_SUCCESS(status)) return status;
    // The size is the fixed header up to FileName, plus the name's bytes with no terminator. A
    // 30-character target adds 60 bytes. The vector zero-fills, so RootDirectory is null and the
    // target must be a full NT path.
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + to.size() * sizeof(WCHAR));
    auto* rename = reinterpret_cast<PFILE_RENAME_INFORMATION>(buffer.data());
    // Without ReplaceIfExists the move would fail on an existing target, and the Replace and
    // rename cases depend on overwriting.
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = (ULONG)(to.size() * sizeof(WCHAR));
    std::memcpy(rename->FileName, to.data(), rename->FileNameLength);
    IO_STATUS_BLOCK iosb{};
    status = NtSetInformationFile(handle, &iosb, rename, (ULONG)buffer.size(), FileRenameInformation);
    NtClose(handle);
    return status;
}

NTSTATUS Delete(const std::u16string& path) {
    HANDLE handle;
    // The delete is asked for at open and happens when this handle closes. A refusal therefore
    // shows in the open's status.
    NTSTATUS status = OpenHandle(path, DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE, &handle);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

// Reads the whole host file. A missing file yields an empty string, not an error.
std::string Contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Widens byte by byte, which is right only for ASCII text.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The account domain's "None" group, every local user's primary group.
const std::u16string kNone = u"S-1-5-21-1170223601-2281651287-3482178893-513";

// Each case opens the path in a fresh process running as the case's user, and compares the status
// exactly, not just success or failure.
TEST(HostFileSecurity, UserModeOpensMeetTheFolderDescriptors) {
    sim::Machine machine;
    fs::path C = sim::HostDriveFolder('C');
    fs::create_directories(C / "Users" / "bob");
    fs::create_directories(C / "Users" / "Public");
    std::ofstream(C / "Windows" / "System32" / "drivers" / "disk.sys") << "x";
    std::ofstream(C / "Users" / "bob" / "notes.txt") << "x";
    std::ofstream(C / "rootfile.txt") << "x";
    const sim::UserIdentity bob{"bob", false, 1, {}}, carol{"carol", false, 1, {}}, admin{"alice", true, 1, {}},
        fyz2{"fyz2", false, 1, {}}; // a name whose hash meets bob's
    struct Case {
        const char* What;
        const sim::UserIdentity* As;
        std::u16string Path;
        ACCESS_MASK Access;
        ULONG Disposition;
        NTSTATUS Expected;
    };
    const std::u16string drivers = u"\\??\\C:\\Windows\\System32\\drivers\\";
    const Case cases[] = {
        {"users read system files", &bob, drivers + u"disk.sys", GENERIC_READ, FILE_OPEN, STATUS_SUCCESS},
        {"but do not change them", &bob, drivers + u"disk.sys", GENERIC_WRITE, FILE_OPEN, STATUS_ACCESS_DENIED},
        {"nor add to them", &bob, drivers + u"new.sys", GENERIC_WRITE, FILE_CREATE, STATUS_ACCESS_DENIED},
        {"administrators change them", &admin, drivers + u"disk.sys", GENERIC_WRITE, FILE_OPEN, STATUS_SUCCESS},
        {"the system too", nullptr, drivers + u"other.sys", GENERIC_ALL, FILE_CREATE, STATUS_SUCCESS},
        {"users write in ProgramData", &bob, u"\\??\\C:\\ProgramData\\shared.txt", GENERIC_WRITE, FILE_CREATE,
         STATUS_SUCCESS},
        {"and in their own profile", &bob, u"\\??\\C:\\Users\\bob\\notes.txt", GENERIC_ALL, FILE_OPEN, STATUS_SUCCESS},
        {"in any letter case", &bob, u"\\??\\C:\\USERS\\BOB\\NOTES.TXT", GENERIC_WRITE, FILE_OPEN, STATUS_SUCCESS},
        {"not in another user's profile", &carol, u"\\??\\C:\\Users\\bob\\notes.txt", GENERIC_READ, FILE_OPEN,
         STATUS_ACCESS_DENIED},
        {"whatever their names", &fyz2, u"\\??\\C:\\Users\\bob\\notes.txt", GENERIC_READ, FILE_OPEN,
         STATUS_ACCESS_DENIED},
        {"which an administrator may", &admin, u"\\??\\C:\\Users\\bob\\notes.txt", GENERIC_ALL, FILE_OPEN,
         STATUS_SUCCESS},
        {"the public profile is everyone's", &carol, u"\\??\\C:\\Users\\Public\\p.txt", GENERIC_WRITE, FILE_CREATE,
         STATUS_SUCCESS},
        {"the drive's root is read-only to users", &bob, u"\\??\\C:\\rootfile.txt", GENERIC_WRITE, FILE_OPEN,
         STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // A null As runs the case as sim::SystemUser().
        sim::UserProcess process("app.exe", c.As ? *c.As : sim::SystemUser());
        // Starts at a failure code, so a body that never runs cannot pass a STATUS_SUCCESS case.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        process.Run([&] { status = OpenFile(c.Path, c.Access, c.Disposition); });
        EXPECT_EQ(status, c.Expected);
    }
    // Checked on the host side: the refused FILE_CREATE of new.sys must leave no file behind.
    EXPECT_FALSE(fs::exists(C / "Windows" / "System32" / "drivers" / "new.sys")) << "a refused create makes nothing";
}

// Runs kernel-mode ZwCreateFile calls on the test thread while it impersonates bob. The same write
// open then differs only in OBJ_FORCE_ACCESS_CHECK.
TEST(HostFileSecurity, KernelOpensAreCheckedOnlyWhenForced) {
    sim::Machine machine;
    fs::path C = sim::HostDriveFolder('C');
    std::ofstream(C / "Windows" / "kernel.dat") << "x";
    const std::u16string path = u"\\??\\C:\\Windows\\kernel.dat";
    // Impersonation takes effect only in the opens that ask for the check. Without that flag the
    // caller's identity is not consulted, so open(0) succeeds even for bob.
    sim::Impersonate(sim::UserIdentity{"bob", false, 1, {}}, SecurityImpersonation);
    auto open = [&](ULONG attributes) {
        std::u16string text = path;
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        // OBJ_KERNEL_HANDLE makes the handle a kernel one. The caller's extra attributes are ORed
        // in, which is how the forced check is passed.
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        // Share access is 0. This works because each handle is closed before the next open.
        NTSTATUS status = ZwCreateFile(&handle, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    };
    EXPECT_EQ(open(0), STATUS_SUCCESS) << "a kernel caller is trusted";
    EXPECT_EQ(open(OBJ_FORCE_ACCESS_CHECK), STATUS_ACCESS_DENIED) << "unless it asks for the check";
    // Drops the impersonation, so the forced check now meets the thread's own identity.
    sim::RevertToSelf();
    EXPECT_EQ(open(OBJ_FORCE_ACCESS_CHECK), STATUS_SUCCESS) << "the test's own thread acts as the system";
}

// Runs body in a new process as who. Each call gets its own process, so one call's results reach
// the next only through the files.
void As(const sim::UserIdentity& who, const std::function<void()>& body) {
    sim::UserProcess process("app.exe", who);
    process.Run(body);
}

const sim::UserIdentity kBob{"bob", false, 1, {}}, kCarol{"carol", false, 1, {}}, kAlice{"alice", true, 1, {}};

// Users may add files and folders to ProgramData; what one makes is his to change, replace and delete,
// others may only read it; administrators may do anything; the owner of a folder may delete what others
// put in it.
TEST(HostFileSecurity, WhatAUserMakesInProgramDataIsHis) {
    sim::Machine machine;
    const fs::path X = fs::path(sim::HostDriveFolder('C')) / "ProgramData" / "X";
    const std::u16string folder = u"\\??\\C:\\ProgramData\\X\\";
    // Reused for every file a maker writes; each case asserts its maker's write succeeded.
    NTSTATUS made = STATUS_UNSUCCESSFUL;
    // Bob makes the folder, so bob is the folder owner in every case below.
    As(kBob, [&] { made = MakeFolder(u"\\??\\C:\\ProgramData\\X"); });
    ASSERT_EQ(made, STATUS_SUCCESS);
    enum class Op { Create, Read, Overwrite, Replace, Delete };
    struct Case {
        // Every case first has Maker write a fresh file with "first", then has As try the
        // operation on it.
        const sim::UserIdentity* Maker; // of the file the case works on
        const sim::UserIdentity* As;
        Op What;
        bool Allowed;
    };
    const Case cases[] = {
        {&kBob, &kBob, Op::Create, true},       {&kBob, &kBob, Op::Read, true},
        {&kBob, &kBob, Op::Overwrite, true},    {&kBob, &kBob, Op::Replace, true},
        {&kBob, &kBob, Op::Delete, true},       {&kBob, &kCarol, Op::Create, true},
        {&kBob, &kCarol, Op::Read, true},       {&kBob, &kCarol, Op::Overwrite, false},
        {&kBob, &kCarol, Op::Replace, false},   {&kBob, &kCarol, Op::Delete, false},
        {&kBob, &kAlice, Op::Create, true},     {&kBob, &kAlice, Op::Read, true},
        {&kBob, &kAlice, Op::Overwrite, true},  {&kBob, &kAlice, Op::Replace, true},
        {&kBob, &kAlice, Op::Delete, true},     {&kCarol, &kBob, Op::Overwrite, false},
        {&kCarol, &kBob, Op::Replace, true}, // bob may delete in his folder: FILE_DELETE_CHILD
        {&kCarol, &kBob, Op::Delete, true},     {&kCarol, &kCarol, Op::Delete, true},
        {&kAlice, &kBob, Op::Overwrite, false}, {&kAlice, &kCarol, Op::Delete, false},
    };
    // Indexed by (int)Op, so its order must follow the enum's: Create, Read, Overwrite, Replace,
    // Delete.
    const char* kOps[] = {"create", "read", "overwrite", "replace by move", "delete"};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file, f<n>.txt, so an earlier case's delete or replace does not
        // change a later case. Case 7, for example, works on f7.txt, its Create writes own7.txt
        // and its Replace uses t7.tmp.
        const std::string id = std::to_string(n++);
        SCOPED_TRACE(c.Maker->UserName + "'s file, " + c.As->UserName + ": " + kOps[(int)c.What] + " (" + id + ")");
        const std::u16string file = folder + u"f" + Wide(id) + u".txt";
        // The maker's file is written before the acting user's process runs, so its descriptor
        // names the maker as owner.
        As(*c.Maker, [&] { made = WriteFile(file, "first"); });
        ASSERT_EQ(made, STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        As(*c.As, [&] {
            HANDLE handle;
            switch (c.What) {
            // Create writes a different file, own<id>.txt. It tests adding to the folder, not
            // touching the maker's file.
            case Op::Create: status = WriteFile(folder + u"own" + Wide(id) + u".txt", "own"); break;
            case Op::Read:
                status = OpenHandle(file, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &handle);
                if (NT_SUCCESS(status)) NtClose(handle);
                break;
            // FILE_OVERWRITE_IF on an existing file truncates it and needs write access to it.
            case Op::Overwrite: status = WriteFile(file, "second", FILE_OVERWRITE_IF); break;
            case Op::Replace:
                // The temporary file is the acting user's own. If writing it fails, that status is
                // reported; otherwise the result is the move's.
                status = WriteFile(folder + u"t" + Wide(id) + u".tmp", "second");
                if (NT_SUCCESS(status)) status = ReplaceByMove(folder + u"t" + Wide(id) + u".tmp", file);
                break;
            case Op::Delete: status = Delete(file); break;
            }
        });
        // A refusal must be exactly STATUS_ACCESS_DENIED; any other failure fails the case.
        EXPECT_EQ(status, c.Allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        const fs::path host = X / ("f" + id + ".txt");
        // On the host, an allowed delete leaves no file and a refused one leaves it in place.
        if (c.What == Op::Delete) {
            EXPECT_EQ(fs::exists(host), !c.Allowed);
        } else if (c.What == Op::Overwrite || c.What == Op::Replace) {
            // An allowed overwrite or replace leaves "second"; a refused one leaves the maker's
            // "first". Read and Create are checked only by status.
            EXPECT_EQ(Contents(host), c.Allowed ? "second" : "first");
        }
    }
}

// The descriptors Windows gives: ProgramData's own, and by inheritance those of what users, an administrator
// and the system make in it (CREATOR OWNER becomes the maker's owner; the folder passes it on, inherit-only).
TEST(HostFileSecurity, WhatIsMadeInheritsItsFolderWithItsMakerAsOwner) {
    sim::Machine machine;
    // One status per step, asserted after all four steps. status[3] is written on the test thread,
    // which acts as the system.
    NTSTATUS status[4];
    As(kBob, [&] {
        status[0] = MakeFolder(u"\\??\\C:\\ProgramData\\X");
        status[1] = WriteFile(u"\\??\\C:\\ProgramData\\X\\bob.txt", "b");
    });
    As(kAlice, [&] { status[2] = WriteFile(u"\\??\\C:\\ProgramData\\X\\alice.txt", "a"); });
    status[3] = WriteFile(u"\\??\\C:\\ProgramData\\X\\system.txt", "s");
    for (NTSTATUS s : status) ASSERT_EQ(s, STATUS_SUCCESS);
    // Bob's SID as text, since the expected SDDL names him by SID, not by alias.
    const std::u16string bob = Wide(sim::UserSidText(kBob));
    // The ACEs every file made in X gets from ProgramData through X, each marked ID for inherited.
    // The CI-only BU entry does not appear here, because it passes only to folders.
    const std::u16string inherited = u"(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
    // ProgramData is protected (P), so it keeps its own ACEs. The CO entry there is inherit-only
    // (IO) and applies only to what is made below.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData"), u"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                                     u"(A;OICI;0x1200a9;;;BU)(A;CI;0x100116;;;BU)(A;OICIIO;FA;;;CO)");
    // Bob's folder: the CO entry becomes an inherited full-access entry for bob, the owner. The CO
    // entry is kept, still inherit-only, for what is made in X.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X"),
              u"O:" + bob + u"G:" + kNone + u"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)" +
                  u"(A;CIID;0x100116;;;BU)(A;ID;FA;;;" + bob + u")(A;OICIIOID;FA;;;CO)");
    // Looked up as x\BOB.TXT on purpose: the host lookup matches names without case. Here the CO
    // entry becomes bob's full access.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\x\\BOB.TXT"),
              u"O:" + bob + u"G:" + kNone + u"D:AI" + inherited + u"(A;ID;FA;;;" + bob + u")");
    // The administrator's file is owned by BA, not by alice's SID, so the CO entry becomes a BA
    // entry.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X\\alice.txt"),
              u"O:BAG:" + kNone + u"D:AI" + inherited + u"(A;ID;FA;;;BA)");
    // A file made on the test thread is owned by SY, and its CO entry becomes SY.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X\\system.txt"), u"O:SYG:SYD:AI" + inherited + u"(A;ID;FA;;;SY)");
    // A missing file gives an empty string, not an error.
    EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X\\none.txt"), u"") << "no such file";
}

// Owners and inherited DACLs are the files': kept across a reboot and through a move, and not given to a
// file the host put in a record's place.
TEST(HostFileSecurity, OwnersOutliveARebootAndMoveWithTheFile) {
    // A folder unique to this process, so two runs at once do not share saved state. Both machines
    // below are built on it, and that is what carries descriptors across the reboot.
    const std::string folder = (fs::temp_directory_path() / ("filesecurity-" + std::to_string(::getpid()))).string();
    // Clears what a run that stopped early may have left, so the first boot starts empty.
    fs::remove_all(folder);
    const std::u16string X = u"\\??\\C:\\ProgramData\\X\\";
    std::u16string before[3];
    {
        sim::Machine machine({folder});
        NTSTATUS status[5];
        As(kBob, [&] {
            status[0] = MakeFolder(u"\\??\\C:\\ProgramData\\X");
            status[1] = WriteFile(X + u"kept.txt", "kept");
            // Renames kept.txt to moved.txt, so moved.txt's descriptor must have come with the
            // file from kept.txt.
            status[2] = ReplaceByMove(X + u"kept.txt", X + u"moved.txt");
            status[3] = WriteFile(X + u"replaced.txt", "bob's");
        });
        As(kAlice, [&] { status[4] = WriteFile(X + u"admin.txt", "a"); });
        for (NTSTATUS s : status) ASSERT_EQ(s, STATUS_SUCCESS);
        before[0] = sim::HostFileSddl(u"C:\\ProgramData\\X");
        before[1] = sim::HostFileSddl(u"C:\\ProgramData\\X\\moved.txt");
        before[2] = sim::HostFileSddl(u"C:\\ProgramData\\X\\admin.txt");
        // Bob's SID in the moved file's descriptor shows the owner followed the move.
        EXPECT_NE(before[1].find(Wide(sim::UserSidText(kBob))), std::u16string::npos);
        // The host replaces bob's file behind the machine's back.
        const fs::path replaced = fs::path(sim::HostDriveFolder('C')) / "ProgramData" / "X" / "replaced.txt";
        // The file is removed and written anew directly on the host, so the machine has made no
        // record for this new file.
        fs::remove(replaced);
        std::ofstream(replaced) << "host's";
        // The first machine shuts down before the second boots on the same folder.
        machine.Shutdown();
    }
    {
        sim::Machine machine({folder});
        // Each descriptor is compared whole with its value before the reboot.
        EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X"), before[0]);
        EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X\\moved.txt"), before[1]);
        EXPECT_EQ(sim::HostFileSddl(u"C:\\ProgramData\\X\\admin.txt"), before[2]);
        // A file the machine did not make gets system owner and group, not bob's, though it has
        // bob's old name.
        EXPECT_TRUE(sim::HostFileSddl(u"C:\\ProgramData\\X\\replaced.txt").starts_with(u"O:SYG:SY"))
            << "the host's file is no one's but the system's";
        NTSTATUS status[3];
        As(kCarol, [&] {
            // After the reboot, carol may still not delete bob's moved file, nor overwrite
            // alice's. Bob, its owner, may delete it.
            status[0] = Delete(X + u"moved.txt");
            status[1] = WriteFile(X + u"admin.txt", "c", FILE_OVERWRITE_IF);
        });
        As(kBob, [&] { status[2] = Delete(X + u"moved.txt"); });
        EXPECT_EQ(status[0], STATUS_ACCESS_DENIED);
        EXPECT_EQ(status[1], STATUS_ACCESS_DENIED);
        EXPECT_EQ(status[2], STATUS_SUCCESS);
        machine.Shutdown();
    }
    // Removes the per-process folder.
    fs::remove_all(folder);
}

} // namespace
