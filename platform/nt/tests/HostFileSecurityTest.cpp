// The security of host files: user-mode opens (and forced checks) meet the descriptor of the folder that
// holds the file, as a fresh Windows installation sets it up.
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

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
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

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
        sim::UserProcess process("app.exe", c.As ? *c.As : sim::SystemUser());
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        process.Run([&] { status = OpenFile(c.Path, c.Access, c.Disposition); });
        EXPECT_EQ(status, c.Expected);
    }
    EXPECT_FALSE(fs::exists(C / "Windows" / "System32" / "drivers" / "new.sys")) << "a refused create makes nothing";
}

TEST(HostFileSecurity, KernelOpensAreCheckedOnlyWhenForced) {
    sim::Machine machine;
    fs::path C = sim::HostDriveFolder('C');
    std::ofstream(C / "Windows" / "kernel.dat") << "x";
    const std::u16string path = u"\\??\\C:\\Windows\\kernel.dat";
    sim::Impersonate(sim::UserIdentity{"bob", false, 1, {}}, SecurityImpersonation);
    auto open = [&](ULONG attributes) {
        std::u16string text = path;
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        NTSTATUS status = ZwCreateFile(&handle, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    };
    EXPECT_EQ(open(0), STATUS_SUCCESS) << "a kernel caller is trusted";
    EXPECT_EQ(open(OBJ_FORCE_ACCESS_CHECK), STATUS_ACCESS_DENIED) << "unless it asks for the check";
    sim::RevertToSelf();
    EXPECT_EQ(open(OBJ_FORCE_ACCESS_CHECK), STATUS_SUCCESS) << "the test's own thread acts as the system";
}

} // namespace
