// Driver installation through the library on a machine without the product's drivers: who may install,
// the steps that fail and what each leaves behind, and the engine's start through its service.
#include "VolkitTestSupport.h"

#include <sim/Shutdown.h>
#include <sim/Verifier.h>

#include <newdev.h>
#include <setupapi.h>
#include <shlwapi.h>

#include <fstream>

namespace {

const char16_t kEngineKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MEMVEngine";
const char16_t kEngineSource[] = u"C:\\Users\\ann\\memve.sys";
const char16_t kBusPackage[] = u"C:\\Users\\ann\\memdbus.inf";

class VolkitInstallation : public VolkitTest {
protected:
    VolkitInstallation() : VolkitTest(false) {}
    void SetUp() override {
        VolkitTest::SetUp();
        fs::path source = fs::path(sim::HostDriveFolder('C')) / "Users" / "ann";
        fs::create_directories(source);
        fs::copy_file(ENGINE_DRIVER, source / "memve.sys");
        fs::copy_file(BUS_DRIVER, source / "memdbus.sys");
        fs::copy_file(BUS_PACKAGE, source / "memdbus.inf");
    }
    static fs::path SourceFolder() { return fs::path(sim::HostDriveFolder('C')) / "Users" / "ann"; }
    // The devices of the bus package's class whose first hardware id is the bus's.
    static int BusDevices() {
        int count = 0;
        AsProgram(kAdmin, [&count] {
            GUID cls{};
            WCHAR name[MAX_CLASS_NAME_LEN];
            ASSERT_TRUE(SetupDiGetINFClassW(kBusPackage, &cls, name, MAX_CLASS_NAME_LEN, nullptr));
            HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, 0);
            ASSERT_NE(set, INVALID_HANDLE_VALUE);
            SP_DEVINFO_DATA device{sizeof(device), {}, 0, 0};
            for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
                WCHAR ids[64] = {};
                if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                                      reinterpret_cast<PBYTE>(ids), sizeof(ids) - 4, nullptr) &&
                    std::u16string(ids) == u"Root\\MEMD")
                    count++;
            }
            SetupDiDestroyDeviceInfoList(set);
        });
        return count;
    }
    // A device of the bus package's class without hardware ids, listed before any device made later.
    static void MakeDeviceWithoutIds() {
        AsProgram(kAdmin, [] {
            GUID cls{};
            WCHAR name[MAX_CLASS_NAME_LEN];
            ASSERT_TRUE(SetupDiGetINFClassW(kBusPackage, &cls, name, MAX_CLASS_NAME_LEN, nullptr));
            HDEVINFO set = SetupDiCreateDeviceInfoList(&cls, nullptr);
            SP_DEVINFO_DATA device{sizeof(device), {}, 0, 0};
            ASSERT_TRUE(SetupDiCreateDeviceInfoW(set, name, &cls, nullptr, nullptr, DICD_GENERATE_ID, &device));
            ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) << GetLastError();
            SetupDiDestroyDeviceInfoList(set);
        });
    }
    // The files the next boot deletes (the Session Manager's PendingFileRenameOperations), upper case.
    static std::u16string PendingDeletions() {
        UNICODE_STRING key =
            RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &key, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(ZwOpenKey(&handle, KEY_READ, &attributes))) return {};
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"PendingFileRenameOperations");
        std::vector<UCHAR> buffer(16384);
        ULONG length = 0;
        NTSTATUS status =
            ZwQueryValueKey(handle, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
        ZwClose(handle);
        if (!NT_SUCCESS(status)) return {};
        auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        std::u16string text(reinterpret_cast<const char16_t*>(value->Data), value->DataLength / 2);
        for (char16_t& c : text) c = (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : (c ? c : u'|');
        return text;
    }
    static fs::path InstalledEngine() {
        return fs::path(sim::HostDriveFolder('C')) / "Windows" / "System32" / "drivers" / "memve.sys";
    }
    static bool EngineServiceExists() {
        UNICODE_STRING name = RTL_CONSTANT_STRING(kEngineKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
        ZwClose(key);
        return true;
    }
    // The engine's service as an installation makes it, created by hand.
    static void CreateEngineService(DWORD start = SERVICE_DEMAND_START) {
        AsProgram(kAdmin, [start] {
            ASSERT_TRUE(CopyFileW(kEngineSource, u"C:\\Windows\\System32\\Drivers\\memve.sys", FALSE));
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
            SC_HANDLE service = CreateServiceW(
                manager, u"MEMVEngine", u"Quillbarrow RAM Disk", 0, SERVICE_KERNEL_DRIVER, start, SERVICE_ERROR_NORMAL,
                u"C:\\Windows\\System32\\Drivers\\memve.sys", u"SCSI Class", nullptr, u"MEMDPort\0", nullptr, nullptr);
            ASSERT_TRUE(service) << GetLastError();
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
        });
    }
};

// A standard user's installation fails at its first step, the copy into the system's Drivers folder,
// and changes nothing.
TEST_F(VolkitInstallation, WithoutAdministratorRightsNothingChanges) {
    uint8_t restart = 7;
    InApp([&] {
        EXPECT_EQ(
            VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, u"C:\\Users\\alice\\memve.sys", kBusPackage, 1, &restart),
            0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_FILE_NOT_FOUND) << "alice has no engine file";
        fs::copy_file(ENGINE_DRIVER, Images / "memve.sys");
        EXPECT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, u"C:\\Users\\alice\\images\\memve.sys", kBusPackage,
                                      1, &restart),
                  0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ACCESS_DENIED);
        EXPECT_EQ(VolkitStartEngine(), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_SERVICE_DOES_NOT_EXIST);
    });
    EXPECT_FALSE(fs::exists(InstalledEngine()));
    EXPECT_FALSE(EngineServiceExists());
    EXPECT_EQ(restart, 7) << "not reached";
}

// The steps before the bus: a missing argument, a copy that fails, a service that cannot be made (its name
// still marked for deletion while the engine runs) end the installation with their error; the copy stays.
TEST_F(VolkitInstallation, AFailedStepEndsTheInstallationWithItsError) {
    InApp([] {
        EXPECT_EQ(VolkitInstallEngine(nullptr, 1, kEngineSource, kBusPackage, 1, nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, nullptr, kBusPackage, 1, nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
    });
    AsProgram(kAdmin, [] {
        EXPECT_EQ(
            VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, u"C:\\Users\\ann\\missing.sys", kBusPackage, 1, nullptr),
            0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_FILE_NOT_FOUND);
    });
    EXPECT_FALSE(EngineServiceExists());
    ASSERT_EQ(LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), STATUS_SUCCESS);
    CreateEngineService();
    AsProgram(kAdmin, [] {
        ASSERT_EQ(VolkitStartEngine(), 1) << VolkitGetErrorCode();
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, u"MEMVEngine", DELETE);
        EXPECT_TRUE(DeleteService(service));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        fs::remove(InstalledEngine());
        EXPECT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, kEngineSource, kBusPackage, 1, nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_SERVICE_MARKED_FOR_DELETE);
    });
    EXPECT_TRUE(fs::exists(InstalledEngine())) << "the copy stays";
}

// The engine's start through its service: once by the caller, then already running; a standard user may
// not start it.
TEST_F(VolkitInstallation, StartEngineStartsTheServiceOnce) {
    ASSERT_EQ(LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), STATUS_SUCCESS);
    CreateEngineService();
    InApp([] {
        EXPECT_EQ(VolkitStartEngine(), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ACCESS_DENIED);
    });
    EXPECT_EQ(Machine().Driver(u"MEMVEngine"), nullptr);
    AsProgram(kAdmin, [] {
        SetLastError(99);
        EXPECT_EQ(VolkitStartEngine(), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_SUCCESS);
        EXPECT_EQ(VolkitStartEngine(), 1);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_SERVICE_ALREADY_RUNNING) << "the start's own error";
    });
    EXPECT_NE(Machine().Driver(u"MEMVEngine"), nullptr);
    // The engine serves the library as when the boot started it.
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        uint64_t volume = CreateVolume();
        EXPECT_EQ(VolkitUnmount(volume, 1), 1);
    });
    Settle();
}

// The whole installation with the bus package: the engine's service, the bus device with the package's
// driver, the engine started; a second run finds both (a device of the class whose ids cannot be read,
// listed first, does not hide the bus device, so no second one is made); removal takes the bus device and
// the service and leaves the driver files to the next boot.
TEST_F(VolkitInstallation, InstallsReinstallsAndRemovesWithTheBusPackage) {
    MakeDeviceWithoutIds();
    AsProgram(kAdmin, [] {
        uint8_t restart = 7;
        ASSERT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, kEngineSource, kBusPackage, 1, &restart), 1)
            << VolkitGetErrorCode();
        EXPECT_EQ(restart, 0);
    });
    EXPECT_NE(Machine().Driver(u"MEMDPort"), nullptr);
    EXPECT_NE(Machine().Driver(u"MEMVEngine"), nullptr);
    EXPECT_EQ(BusDevices(), 1);
    EXPECT_TRUE(fs::exists(InstalledEngine()));
    EXPECT_TRUE(fs::exists(InstalledEngine().parent_path() / "memdbus.sys"));
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        uint64_t volume = CreateVolume();
        EXPECT_EQ(VolkitUnmount(volume, 1), 1);
    });
    Settle();

    AsProgram(kAdmin, [] {
        uint8_t restart = 7;
        ASSERT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, kEngineSource, kBusPackage, 1, &restart), 1)
            << VolkitGetErrorCode();
        EXPECT_EQ(restart, 1) << "the running bus takes its driver at the next boot";
    });
    EXPECT_EQ(BusDevices(), 1) << "the second run found the bus device";
    EXPECT_TRUE(EngineServiceExists());

    AsProgram(kAdmin, [] { ASSERT_EQ(VolkitUninstallEngine(kEngineSource, kBusPackage), 1) << VolkitGetErrorCode(); });
    EXPECT_EQ(BusDevices(), 0);
    std::u16string pending = PendingDeletions();
    EXPECT_NE(pending.find(u"\\DRIVERS\\MEMVE.SYS"), std::u16string::npos);
    EXPECT_NE(pending.find(u"\\DRIVERS\\MEMDBUS.SYS"), std::u16string::npos);
    EXPECT_NE(Machine().Driver(u"MEMVEngine"), nullptr) << "the drivers run until the restart";
}

// A failed bus step or engine start takes the engine's service and the bus devices away again and
// reports the step's own error.
TEST_F(VolkitInstallation, AFailedBusOrStartStepUndoesTheService) {
    // A package whose file would be copied outside its folder is refused whole.
    fs::path bad = SourceFolder() / "bad.inf";
    {
        std::ifstream in(BUS_PACKAGE);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t at = text.find("memdbus.sys = ");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 11, "..\\memdbus.sys");
        std::ofstream(bad) << text;
    }
    // An engine file that is no driver fails its start after the bus is installed.
    fs::copy_file(BUS_PACKAGE, SourceFolder() / "broken.sys");
    const struct {
        const char16_t* Engine;
        const char16_t* Package;
        DWORD Error;
        bool BusLoaded;
    } cases[] = {
        {kEngineSource, u"C:\\Users\\ann\\missing.inf", ERROR_FILE_NOT_FOUND, false},
        {kEngineSource, u"C:\\Users\\ann\\bad.inf", ERROR_INSTALL_PACKAGE_INVALID, false},
        {u"C:\\Users\\ann\\broken.sys", kBusPackage, 0, true},
    };
    // The machine reports the engine file it could not load; those reports are this test's to read.
    std::vector<std::string> reports;
    sim::SetReportHandler([&reports](const std::string& text) { reports.push_back(text); });
    for (const auto& c : cases) {
        DWORD error = 0;
        AsProgram(kAdmin, [&] {
            EXPECT_EQ(VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, c.Engine, c.Package, 1, nullptr), 0);
            error = VolkitGetErrorCode();
        });
        if (c.Error) {
            EXPECT_EQ(error, c.Error);
        } else {
            EXPECT_NE(error, (DWORD)ERROR_SUCCESS);
        }
        EXPECT_FALSE(EngineServiceExists()) << error;
        EXPECT_EQ(BusDevices(), 0) << error;
        EXPECT_EQ(Machine().Driver(u"MEMDPort") != nullptr, c.BusLoaded) << error;
        EXPECT_EQ(Machine().Driver(u"MEMVEngine"), nullptr);
    }
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("broken.sys"), std::string::npos) << reports[0];
}

// Removal reads the package's [SourceDisksFiles] itself to schedule the files it installed: a package
// without files there, or with a line that names no plain file, fails the removal with its code, and no
// file outside the package's target folder is ever scheduled.
TEST_F(VolkitInstallation, RemovalReadsThePackagesFilesByItsOwnRules) {
    std::string package;
    {
        std::ifstream in(BUS_PACKAGE);
        package.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string section = "[SourceDisksFiles]\nmemdbus.sys = 1\n";
    const size_t at = package.find(section);
    ASSERT_NE(at, std::string::npos) << package;
    const fs::path system = fs::path(sim::HostDriveFolder('C')) / "Windows" / "System32";
    fs::create_directories(system / "drivers");
    std::ofstream(system / "keep.sys") << "not the package's";
    std::ofstream(system / "drivers" / "memdbus.sys") << "installed";
    std::ofstream(system / "drivers" / "extra.sys") << "installed";
    const struct {
        const char* Name;
        std::string Section;
        DWORD Error;
    } cases[] = {
        {"no section", "", ERROR_INSTALL_SOURCE_ABSENT},
        {"an empty section", "[SourceDisksFiles]\n", ERROR_INSTALL_SOURCE_ABSENT},
        {"a line without an equals sign", "[SourceDisksFiles]\nmemdbus.sys\n", ERROR_INSTALL_PACKAGE_INVALID},
        {"an empty name", "[SourceDisksFiles]\nmemdbus.sys = 1\n   = 1\n", ERROR_INSTALL_PACKAGE_INVALID},
        {"a name outside the folder", "[SourceDisksFiles]\n..\\keep.sys = 1\n", ERROR_INSTALL_PACKAGE_INVALID},
        {"a name with a drive", "[SourceDisksFiles]\nC:keep.sys = 1\n", ERROR_INSTALL_PACKAGE_INVALID},
        {"names with blanks around them", "[SourceDisksFiles]\n  memdbus.sys\t= 1\nextra.sys=1,,\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text = package;
        text.replace(at, section.size(), c.Section);
        std::ofstream(SourceFolder() / "variant.inf") << text;
        DWORD error = 0;
        uint8_t result = 0;
        AsProgram(kAdmin, [&] {
            result = VolkitUninstallEngine(kEngineSource, u"C:\\Users\\ann\\variant.inf");
            error = VolkitGetErrorCode();
        });
        std::u16string pending = PendingDeletions();
        EXPECT_EQ(pending.find(u"\\SYSTEM32\\KEEP.SYS"), std::u16string::npos);
        if (c.Error) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(error, c.Error);
            EXPECT_EQ(pending.find(u"\\DRIVERS\\MEMDBUS.SYS"), std::u16string::npos);
        } else {
            EXPECT_EQ(result, 1) << error;
            EXPECT_NE(pending.find(u"\\DRIVERS\\MEMDBUS.SYS"), std::u16string::npos);
            EXPECT_NE(pending.find(u"\\DRIVERS\\EXTRA.SYS"), std::u16string::npos);
        }
    }
}

// The restart: a standard user's token lacks the shutdown privilege, so nothing is asked of the machine; an
// administrator's holds it disabled, and the library enables it and asks for a planned restart, forced when
// the caller says so.
TEST_F(VolkitInstallation, RebootNeedsTheShutdownPrivilege) {
    struct RebootCase {
        const char* Name;
        const sim::UserIdentity& User;
        uint8_t Force;
        uint8_t Result;
        DWORD Error; // after a refusal
        UINT Flags;  // of the restart asked for
    };
    const RebootCase cases[] = {
        {"standard user", kAlice, 0, 0, ERROR_NOT_ALL_ASSIGNED, 0},
        {"standard user, forced", kAlice, 1, 0, ERROR_NOT_ALL_ASSIGNED, 0},
        {"administrator", kAdmin, 0, 1, 0, EWX_REBOOT},
        {"administrator, forced", kAdmin, 2, 1, 0, EWX_REBOOT | EWX_FORCE},
    };
    for (const RebootCase& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::ClearShutdownRequests();
        win32sim::ClearExitRequests();
        AsProgram(c.User, [&] {
            SetLastError(99);
            EXPECT_EQ(VolkitReboot(c.Force), c.Result);
            if (!c.Result) {
                EXPECT_EQ(VolkitGetErrorCode(), c.Error);
            }
        });
        auto requests = sim::ShutdownRequests();
        auto exits = win32sim::ExitRequests();
        if (!c.Result) {
            EXPECT_TRUE(requests.empty()) << "no restart without the privilege";
            EXPECT_TRUE(exits.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], ShutdownReboot);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].Flags, c.Flags);
        EXPECT_EQ(exits[0].Reason, 0x80020003u) << "planned, operating system, upgrade";
    }
    // The machine's own account holds the privilege as administrators do.
    sim::ClearShutdownRequests();
    AsProgram(sim::SystemUser(), [] { EXPECT_EQ(VolkitReboot(0), 1) << VolkitGetErrorCode(); });
    EXPECT_EQ(sim::ShutdownRequests().size(), 1u);
}

} // namespace
