// Driver installation through the library on a machine without the product's drivers: who may install,
// the steps that fail and what each leaves behind, and the engine's start through its service.
#include "VolkitTestSupport.h"

#include <shlwapi.h>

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

} // namespace
