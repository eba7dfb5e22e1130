// The Service Control Manager through advapi32's calls, and the file calls driver installation uses: who
// may do what, the manager's error codes, a driver service's start with its dependencies, deletion while
// the driver runs, the deletions scheduled for the next boot, and the copy into the drivers folder.
#include <sim/BootDrivers.h>
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>

#include "EchoControl.h"

#include <shlwapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The tests read Administrator to choose the expected code and UserName for traces; one identity
// of each kind is used throughout.
const sim::UserIdentity kAdministrator{"admin", true, 1, {0x5101, 0}};
const sim::UserIdentity kStandardUser{"user", false, 1, {0x5102, 0}};

// NT path of the services key. ServiceKeyExists appends a service's name, so each service is a
// subkey named after it.
const char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, giving each test a fresh folder for its machine's
        // state, so files and services never carry over between tests.
        char pattern[] = "/tmp/services-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_Options.Folder = pattern;
        m_Machine = std::make_unique<sim::Machine>(m_Options);
    }
    void TearDown() override {
        // The machine is shut down and released before its folder is removed.
        m_Machine->Shutdown();
        m_Machine.reset();
        std::error_code ignored;
        fs::remove_all(m_Options.Folder, ignored);
    }

    // Shuts the machine down and boots it again from its folder, starting the drivers its registry names.
    std::vector<sim::DriverStart> Reboot() {
        // The old machine must be gone before the new one opens the same folder. The result lists
        // the drivers the boot tried to start, each with its status.
        m_Machine->Shutdown();
        m_Machine.reset();
        m_Machine = std::make_unique<sim::Machine>(m_Options);
        return sim::StartBootDrivers(*m_Machine);
    }

    static void As(const sim::UserIdentity& identity, const std::function<void()>& body) {
        // Each body runs in a process of its own under the identity, so every call inside it is
        // made as that user.
        sim::UserProcess process("setup.exe", identity);
        process.Run(body);
    }

    static std::string DriversFolder() { return sim::HostDriveFolder('C') + "/Windows/System32/drivers/"; }
    static void InstallDriverFile(const char* name) {
        // Every installed file is a copy of the plain driver under a different name; an existing
        // file is overwritten.
        fs::copy_file(PLAIN_DRIVER_PATH, DriversFolder() + name, fs::copy_options::overwrite_existing);
    }
    static bool ServiceKeyExists(const std::u16string& name) {
        std::u16string path = kServicesKey + name;
        // UNICODE_STRING lengths are in bytes, two per char16_t. For example, the 52-unit prefix
        // plus "Idle" makes 56 units, or 112 bytes.
        UNICODE_STRING keyName{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
        OBJECT_ATTRIBUTES attributes;
        // The open ignores case, so "ENGINE" finds the key created as "Engine".
        InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        // Any failure to open is taken as absence.
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
        ZwClose(key);
        return true;
    }
    // A service counts as running when the machine holds a driver under its name.
    bool Running(const std::u16string& service) const { return m_Machine->Driver(service) != nullptr; }

    // Creates a demand-start driver service as an administrator; the last error of the creation.
    static DWORD Create(const char16_t* name, const char16_t* image, const char16_t* dependencies = nullptr,
                        DWORD start = SERVICE_DEMAND_START) {
        DWORD error = 0;
        As(kAdministrator, [&] {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
            ASSERT_TRUE(manager);
            // The display name is left null and the load-order group is "Base"; the configuration
            // test reads both back. Dependencies is a double-null-terminated list or null.
            SC_HANDLE service =
                CreateServiceW(manager, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                               SERVICE_ERROR_NORMAL, image, u"Base", nullptr, dependencies, nullptr, nullptr);
            error = service ? ERROR_SUCCESS : GetLastError();
            if (service) CloseServiceHandle(service);
            CloseServiceHandle(manager);
        });
        return error;
    }

    // Opens the service as the identity with the rights and starts it; the last error (0: started).
    static DWORD Start(const sim::UserIdentity& identity, const char16_t* name) {
        DWORD error = 0;
        As(identity, [&] {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            ASSERT_TRUE(manager);
            SC_HANDLE service = OpenServiceW(manager, name, SERVICE_START);
            // A failed open and a failed start both land in the same code. The open asks for
            // SERVICE_START, so the rights check can already refuse it there.
            error = !service ? GetLastError() : StartServiceW(service, 0, nullptr) ? ERROR_SUCCESS : GetLastError();
            if (service) CloseServiceHandle(service);
            CloseServiceHandle(manager);
        });
        return error;
    }

    sim::MachineOptions m_Options;
    std::unique_ptr<sim::Machine> m_Machine;
};

// Anyone connects and reads a service's configuration; only administrators create, start and delete.
TEST_F(Services, RightsFollowTheCallersToken) {
    InstallDriverFile("plain.sys");
    ASSERT_EQ(Create(u"Plain", u"System32\\drivers\\plain.sys"), (DWORD)ERROR_SUCCESS);
    struct Case {
        const char* What;
        DWORD ManagerAccess;
        DWORD ServiceAccess; // 0: the manager's open alone
        // Expected codes for the standard user and for the administrator. They come from the
        // manager's open, or from the service's open when ServiceAccess is set.
        DWORD StandardError, AdministratorError;
    };
    const Case cases[] = {
        {"connect", SC_MANAGER_CONNECT, 0, ERROR_SUCCESS, ERROR_SUCCESS},
        {"create services", SC_MANAGER_CREATE_SERVICE, 0, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"everything", SC_MANAGER_ALL_ACCESS, 0, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"query config", SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, ERROR_SUCCESS, ERROR_SUCCESS},
        {"start", SC_MANAGER_CONNECT, SERVICE_START, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"delete", SC_MANAGER_CONNECT, DELETE, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"generic all", SC_MANAGER_CONNECT, GENERIC_ALL, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        for (const sim::UserIdentity* who : {&kStandardUser, &kAdministrator}) {
            SCOPED_TRACE(std::string(c.What) + " as " + who->UserName);
            As(*who, [&] {
                // No call here sets this value, so a failure that leaves the last error untouched
                // shows up as 12345 instead of passing.
                SetLastError(12345);
                SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, c.ManagerAccess);
                DWORD error = manager ? ERROR_SUCCESS : GetLastError();
                if (manager && c.ServiceAccess) {
                    // The lower-case name is matched against the service created as "Plain", so
                    // this open also relies on names being compared without case.
                    SC_HANDLE service = OpenServiceW(manager, u"plain", c.ServiceAccess);
                    error = service ? ERROR_SUCCESS : GetLastError();
                    if (service) {
                        EXPECT_TRUE(CloseServiceHandle(service));
                    }
                }
                EXPECT_EQ(error, who->Administrator ? c.AdministratorError : c.StandardError);
                if (manager) {
                    EXPECT_TRUE(CloseServiceHandle(manager));
                }
            });
        }
    }
    // A handle without the right to create cannot create, whoever holds it.
    As(kAdministrator, [] {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        // Even an administrator's connect-only handle is refused creation, and the key check after
        // this block confirms no key was made.
        EXPECT_FALSE(CreateServiceW(manager, u"Other", nullptr, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // A service's handle is no manager's.
        SC_HANDLE service = OpenServiceW(manager, u"Plain", SERVICE_QUERY_STATUS);
        // Passing a service handle where a manager's is expected fails with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(OpenServiceW(service, u"Plain", SERVICE_QUERY_STATUS));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
    EXPECT_FALSE(ServiceKeyExists(u"Other"));
    // A standard user's start is denied and the driver stays unloaded.
    EXPECT_EQ(Start(kStandardUser, u"Plain"), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Running(u"Plain"));
}

// A created service is its key; its configuration reads back as written, a DOS image path of a driver as
// the NT path; the manager's codes for names it has or has not.
TEST_F(Services, CreateOpenAndQueryConfig) {
    // The dependency literal's own terminator gives the list its closing double null.
    ASSERT_EQ(Create(u"Engine", u"C:\\Windows\\System32\\drivers\\engine.sys", u"Port\0Other\0", SERVICE_SYSTEM_START),
              (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(ServiceKeyExists(u"ENGINE"));
    EXPECT_EQ(Create(u"engine", u"x.sys"), (DWORD)ERROR_SERVICE_EXISTS) << "names are compared without case";
    // A backslash makes the name invalid.
    EXPECT_EQ(Create(u"Bad\\Name", u"x.sys"), (DWORD)ERROR_INVALID_NAME);
    As(kStandardUser, [] {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_TRUE(manager);
        EXPECT_FALSE(OpenServiceW(manager, u"Missing", SERVICE_QUERY_CONFIG));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
        SC_HANDLE service = OpenServiceW(manager, u"engine", SERVICE_QUERY_CONFIG);
        ASSERT_TRUE(service);
        DWORD needed = 0;
        // A null buffer of size 0 only asks for the size, which comes back in needed.
        EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        // Whole uint64_t elements keep the buffer aligned for the structure and its pointers. For
        // example, needed 300 gives 38 elements, 304 bytes, which is at least needed.
        std::vector<uint64_t> buffer(needed / 8 + 1);
        auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
        // One byte short still fails, so needed is the smallest size that succeeds.
        EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
        ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
        EXPECT_EQ(config->dwServiceType, (DWORD)SERVICE_KERNEL_DRIVER);
        EXPECT_EQ(config->dwStartType, (DWORD)SERVICE_SYSTEM_START);
        EXPECT_EQ(config->dwErrorControl, (DWORD)SERVICE_ERROR_NORMAL);
        EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\\??\\C:\\Windows\\System32\\drivers\\engine.sys");
        EXPECT_EQ(std::u16string(config->lpLoadOrderGroup), u"Base");
        // Twelve units: "Port", a null, "Other", a null and the closing null, compared with the
        // embedded nulls.
        EXPECT_EQ(std::u16string(config->lpDependencies, 12), std::u16string(u"Port\0Other\0\0", 12));
        // No display name was given at creation, so the service's name reads back in its place.
        EXPECT_EQ(std::u16string(config->lpDisplayName), u"Engine");
        // The status asks for a right this handle was not given.
        SERVICE_STATUS status{};
        EXPECT_FALSE(QueryServiceStatus(service, &status));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        // A machine name other than the local one is refused as an invalid name.
        EXPECT_FALSE(OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        // A database name the manager does not have fails with ERROR_DATABASE_DOES_NOT_EXIST.
        EXPECT_FALSE(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DATABASE_DOES_NOT_EXIST);
    });
}

// A start loads the driver, its demand-start dependencies first; each way a start fails has its code.
TEST_F(Services, StartLoadsTheDriverAfterItsDependencies) {
    // All four files are copies of the plain driver; NoFile's image is never installed.
    for (const char* file : {"port.sys", "engine.sys", "lonely.sys", "off.sys"}) InstallDriverFile(file);
    ASSERT_EQ(Create(u"Port", u"System32\\drivers\\port.sys"), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Create(u"Engine", u"System32\\drivers\\engine.sys", u"Port\0"), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Create(u"Lonely", u"System32\\drivers\\lonely.sys", u"Missing\0"), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Create(u"Off", u"System32\\drivers\\off.sys", nullptr, SERVICE_DISABLED), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Create(u"NoFile", u"System32\\drivers\\nofile.sys"), (DWORD)ERROR_SUCCESS);

    // Engine depends on Port, so starting Engine loads Port first.
    EXPECT_EQ(Start(kAdministrator, u"Engine"), (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(Running(u"Port")) << "the dependency started first";
    EXPECT_TRUE(Running(u"Engine"));
    struct Case {
        const char16_t* Service;
        DWORD Error;
    };
    // Port already runs because Engine's start loaded it. Lonely names a dependency that has no
    // service, Off is disabled, and NoFile's image path has no file.
    const Case cases[] = {
        {u"Engine", ERROR_SERVICE_ALREADY_RUNNING}, {u"Port", ERROR_SERVICE_ALREADY_RUNNING},
        {u"Lonely", ERROR_SERVICE_DEPENDENCY_FAIL}, {u"Off", ERROR_SERVICE_DISABLED},
        {u"NoFile", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Service, c.Service + std::char_traits<char16_t>::length(c.Service)));
        EXPECT_EQ(Start(kAdministrator, c.Service), c.Error);
    }
    // The failed dependency kept Lonely from loading.
    EXPECT_FALSE(Running(u"Lonely"));
    // A standard user may query status even though it may not start a service.
    As(kStandardUser, [] {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, u"Engine", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING);
        CloseServiceHandle(service);
        service = OpenServiceW(manager, u"Off", SERVICE_QUERY_STATUS);
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        // Off was never started, so it reads as stopped.
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
}

// A service marked for deletion refuses a second deletion, a start and a new creation of its name; it goes
// with its last handle when its driver does not run, else at the next boot, before the drivers start.
TEST_F(Services, DeletionWaitsForTheLastHandleAndTheDriver) {
    InstallDriverFile("idle.sys");
    InstallDriverFile("busy.sys");
    ASSERT_EQ(Create(u"Idle", u"System32\\drivers\\idle.sys"), (DWORD)ERROR_SUCCESS);
    // Busy is system-start, so a reboot would start it if its key were still there.
    ASSERT_EQ(Create(u"Busy", u"System32\\drivers\\busy.sys", nullptr, SERVICE_SYSTEM_START), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Start(kAdministrator, u"Busy"), (DWORD)ERROR_SUCCESS);
    for (const char16_t* name : {u"Idle", u"Busy"}) {
        As(kAdministrator, [&] {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            // The second handle stays open after the first is closed, which shows the key
            // outliving the deleting handle.
            SC_HANDLE service = OpenServiceW(manager, name, DELETE | SERVICE_START);
            SC_HANDLE second = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
            ASSERT_TRUE(service && second);
            EXPECT_TRUE(DeleteService(service));
            // The first delete sets the mark. A second delete, or a start through the same handle,
            // then gets ERROR_SERVICE_MARKED_FOR_DELETE.
            EXPECT_FALSE(DeleteService(service));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
            EXPECT_FALSE(StartServiceW(service, 0, nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
            CloseServiceHandle(service);
            EXPECT_TRUE(ServiceKeyExists(name)) << "a handle is still open";
            CloseServiceHandle(second);
            CloseServiceHandle(manager);
        });
    }
    // Idle's driver never ran, so closing its last handle removed its key.
    EXPECT_FALSE(ServiceKeyExists(u"Idle"));
    EXPECT_EQ(Create(u"Idle", u"System32\\drivers\\idle.sys"), (DWORD)ERROR_SUCCESS) << "the name is free again";
    EXPECT_TRUE(ServiceKeyExists(u"Busy")) << "its driver runs";
    // While Busy waits for the reboot, its name cannot be created again.
    EXPECT_EQ(Create(u"Busy", u"System32\\drivers\\busy.sys"), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    std::vector<sim::DriverStart> starts = Reboot();
    EXPECT_FALSE(ServiceKeyExists(u"Busy"));
    EXPECT_FALSE(Running(u"Busy")) << "a system-start service deleted before the boot starts nothing";
    // The recreated Idle is demand-start and Busy's key is gone, so the boot starts nothing.
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(ServiceKeyExists(u"Idle"));
}

// The installed driver file can be rewritten and deleted while its driver runs: the driver runs from a copy
// of its own, and the next boot loads the file as it then is.
TEST_F(Services, TheDriverFileCanBeReplacedWhileItRuns) {
    // No overwrite option is needed because each test's folder is fresh.
    fs::copy_file(ECHO_DRIVER_PATH, DriversFolder() + "echo.sys");
    ASSERT_EQ(Create(u"Echo", u"System32\\drivers\\echo.sys", nullptr, SERVICE_SYSTEM_START), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(Start(kAdministrator, u"Echo"), (DWORD)ERROR_SUCCESS);
    auto echoes = [] {
        bool answered = false;
        As(kStandardUser, [&] {
            // The device is opened as a standard user; a failed open counts as no answer.
            HANDLE echo =
                CreateFileW(u"\\\\.\\Echo", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (echo == INVALID_HANDLE_VALUE) return;
            char in[3] = {'a', 'b', 'c'}, out[3] = {};
            DWORD returned = 0;
            // The echo driver answers with its input reversed, so "abc" must come back as "cba" in
            // 3 bytes.
            answered = DeviceIoControl(echo, IOCTL_ECHO_REVERSE, in, 3, out, 3, &returned, nullptr) &&
                       std::string(out, returned) == "cba";
            CloseHandle(echo);
        });
        return answered;
    };
    // Rewritten in place with another driver, as an installation's copy over it does.
    {
        // Truncating and rewriting keeps the same file instead of replacing it with a new one.
        std::ifstream plain(PLAIN_DRIVER_PATH, std::ios::binary);
        std::ofstream installed(DriversFolder() + "echo.sys", std::ios::binary | std::ios::trunc);
        installed << plain.rdbuf();
    }
    EXPECT_TRUE(echoes()) << "the running driver is not the file";
    std::vector<sim::DriverStart> starts = Reboot();
    // Echo is the only system-start service, so the boot tried one driver and it loaded.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Status, STATUS_SUCCESS);
    EXPECT_FALSE(echoes()) << "the boot loaded the new file, which makes no device";
    // The file is removed while the driver keeps running from its own copy.
    fs::remove(DriversFolder() + "echo.sys");
    EXPECT_TRUE(Running(u"Echo"));
    starts = Reboot();
    ASSERT_EQ(starts.size(), 1u);
    // The next boot finds no image and reports STATUS_OBJECT_NAME_NOT_FOUND for the one start.
    EXPECT_EQ(starts[0].Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// Deletions at the next boot: only administrators schedule them; the boot carries them out before its
// drivers start and drops the list; moves are not offered.
TEST_F(Services, DeletionsScheduledForTheNextBoot) {
    InstallDriverFile("old.sys");
    InstallDriverFile("kept.sys");
    // Old is system-start, so the reboot's start status shows whether its file was deleted first.
    ASSERT_EQ(Create(u"Old", u"System32\\drivers\\old.sys", nullptr, SERVICE_SYSTEM_START), (DWORD)ERROR_SUCCESS);
    As(kStandardUser, [] {
        // A null new name with MOVEFILE_DELAY_UNTIL_REBOOT schedules a deletion, which a standard
        // user may not do.
        EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\System32\\drivers\\kept.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    As(kAdministrator, [] {
        EXPECT_TRUE(MoveFileExW(u"C:\\Windows\\System32\\drivers\\old.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_TRUE(MoveFileExW(u"C:\\Windows\\System32\\drivers\\gone.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
            << "a file that is not there may be scheduled";
        // A real rename at boot is refused with ERROR_NOT_SUPPORTED.
        EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\System32\\drivers\\kept.sys", u"C:\\elsewhere.sys",
                                 MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        // No new name is a deletion, which only a move at the next boot may be.
        EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\System32\\drivers\\kept.sys", nullptr, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                                &key),
                  ERROR_SUCCESS);
        // size goes in as the buffer's byte count and comes back as the value's byte count.
        WCHAR data[256] = {};
        DWORD type = 0, size = sizeof(data);
        ASSERT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, (LPBYTE)data, &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        // Each scheduled deletion is a pair: the file's NT path, then an empty new name, each
        // null-terminated. The list ends with one more null, so gone.sys is followed by three
        // nulls.
        std::u16string expected = u"\\??\\C:\\Windows\\System32\\drivers\\old.sys";
        expected += u'\0';
        expected += u'\0';
        expected += u"\\??\\C:\\Windows\\System32\\drivers\\gone.sys";
        expected += std::u16string(3, u'\0');
        // size is in bytes, so the value holds size / 2 characters.
        EXPECT_EQ(std::u16string(data, size / 2), expected);
    });
    std::vector<sim::DriverStart> starts = Reboot();
    EXPECT_FALSE(fs::exists(DriversFolder() + "old.sys"));
    EXPECT_TRUE(fs::exists(DriversFolder() + "kept.sys"));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Status, STATUS_OBJECT_NAME_NOT_FOUND) << "the deletion came before the driver's start";
    As(kAdministrator, [] {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                                &key),
                  ERROR_SUCCESS);
        // After the boot carried out the list, the value is removed rather than left empty.
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size),
                  ERROR_FILE_NOT_FOUND);
        RegCloseKey(key);
    });
}

// The machine's keys are the administrators': a standard user reads them and changes nothing there.
TEST_F(Services, StandardUsersOnlyReadTheSystemKeys) {
    struct Case {
        const char16_t* Key;
        REGSAM Access;
        LSTATUS Standard;
    };
    // RegCreateKeyExW opens a key that exists and creates one that does not. A standard user may
    // read an existing key, but creating a missing one fails even when only KEY_READ is asked.
    const Case cases[] = {
        {u"System\\CurrentControlSet\\Services", KEY_READ, ERROR_SUCCESS},
        {u"System\\CurrentControlSet\\Services", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {u"System\\CurrentControlSet\\Services\\Made", KEY_READ, ERROR_ACCESS_DENIED}, // a new key
        {u"System\\CurrentControlSet\\Services", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {u"Software", KEY_READ, ERROR_SUCCESS},
        {u"Software", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {u"Software\\Made", KEY_READ, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        for (const sim::UserIdentity* who : {&kStandardUser, &kAdministrator}) {
            SCOPED_TRACE(std::string(c.Key, c.Key + std::char_traits<char16_t>::length(c.Key)) + " as " +
                         who->UserName);
            As(*who, [&] {
                HKEY key = nullptr;
                LSTATUS result =
                    RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.Key, 0, nullptr, 0, c.Access, nullptr, &key, nullptr);
                // Administrators succeed in every case, so their pass creates both "Made" keys.
                EXPECT_EQ(result, who->Administrator ? ERROR_SUCCESS : c.Standard);
                if (result == ERROR_SUCCESS) RegCloseKey(key);
            });
        }
    }
    // Only the administrator's pass could have created this key.
    EXPECT_TRUE(ServiceKeyExists(u"Made")) << "the administrator's";
}

// CopyFileW into the drivers folder: administrators only; a copy over an existing file or refused by it.
TEST_F(Services, CopyFileIntoTheDriversFolder) {
    // The source is made from the host side of drive C: 600000 bytes of 'x'.
    fs::create_directories(sim::HostDriveFolder('C') + "/Users/admin");
    { std::ofstream(sim::HostDriveFolder('C') + "/Users/admin/new.sys") << std::string(600000, 'x'); }
    const char16_t* source = u"C:\\Users\\admin\\new.sys";
    const char16_t* target = u"C:\\Windows\\System32\\drivers\\new.sys";
    // The standard user's copy is denied and leaves no file, which the host-side check right after
    // confirms.
    As(kStandardUser, [&] {
        EXPECT_FALSE(CopyFileW(source, target, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    EXPECT_FALSE(fs::exists(DriversFolder() + "new.sys"));
    As(kAdministrator, [&] {
        EXPECT_TRUE(CopyFileW(source, target, FALSE));
        // With bFailIfExists FALSE, the copy overwrites the file already there.
        EXPECT_TRUE(CopyFileW(source, target, FALSE)) << "over the file there";
        EXPECT_FALSE(CopyFileW(source, target, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
        EXPECT_FALSE(CopyFileW(u"C:\\Users\\admin\\missing.sys", u"C:\\Users\\admin\\copy.sys", FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(PathFileExistsW(target));
        // Deleting the source leaves the copy in place. The host-side size check after the process
        // ends shows the full 600000 bytes arrived.
        EXPECT_TRUE(DeleteFileW(u"C:\\Users\\admin\\new.sys"));
        EXPECT_FALSE(PathFileExistsW(source));
    });
    EXPECT_EQ(fs::file_size(DriversFolder() + "new.sys"), 600000u);
}

// The path routines as the installer joins its paths.
TEST(PathRoutines, CombineAppendAndFindTheFileName) {
    struct Combine {
        const char16_t *Dir, *File, *Result; // Result null: the call fails
    };
    // ".." steps stop at the root, so three steps up from C:\Windows leave C:\. A file part with
    // its own drive replaces the directory, and a leading backslash goes to the directory's drive
    // root. A UNC path cannot climb above \\server\share.
    const Combine combines[] = {
        {u"C:\\Windows\\System32", u"Drivers", u"C:\\Windows\\System32\\Drivers"},
        {u"C:\\Windows\\", u"inf\\x.inf", u"C:\\Windows\\inf\\x.inf"},
        {u"C:\\Windows", u"..\\..\\..\\boot.ini", u"C:\\boot.ini"},
        {u"C:\\Windows", u".\\a\\.\\b", u"C:\\Windows\\a\\b"},
        {u"C:\\Windows", u"D:\\other\\file", u"D:\\other\\file"},
        {u"C:\\Windows\\inf", u"\\root.txt", u"C:\\root.txt"},
        {u"\\\\server\\share\\dir", u"..\\..\\x", u"\\\\server\\share\\x"},
        {u"C:\\Windows", nullptr, u"C:\\Windows"},
        {nullptr, nullptr, nullptr},
    };
    for (const Combine& c : combines) {
        // The buffer starts with text, so a success must have written its result.
        WCHAR out[MAX_PATH] = u"unchanged";
        LPWSTR result = PathCombineW(out, c.Dir, c.File);
        if (!c.Result) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        ASSERT_EQ(result, out);
        EXPECT_EQ(std::u16string(out), c.Result);
    }
    // MAX_PATH characters plus "C:\" exceed MAX_PATH, so the combine fails.
    std::u16string longName(MAX_PATH, u'a');
    WCHAR out[MAX_PATH];
    EXPECT_EQ(PathCombineW(out, u"C:\\", longName.c_str()), nullptr);

    WCHAR path[MAX_PATH] = u"C:\\Windows\\System32";
    // The leading backslash of the appended part does not double the separator.
    EXPECT_TRUE(PathAppendW(path, u"\\Drivers"));
    EXPECT_TRUE(PathAppendW(path, u"memve.sys"));
    EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\Drivers\\memve.sys");

    struct FileName {
        const char16_t *Path, *Name;
    };
    // The name starts after the last backslash, slash or drive colon. A trailing backslash makes
    // the last component, "dir\", the name.
    const FileName names[] = {
        {u"C:\\build\\memve.sys", u"memve.sys"},
        {u"memve.sys", u"memve.sys"},
        {u"C:memve.sys", u"memve.sys"},
        {u"C:\\dir\\", u"dir\\"},
        {u"a/b/c.inf", u"c.inf"},
    };
    for (const FileName& n : names) EXPECT_EQ(std::u16string(PathFindFileNameW(n.Path)), n.Name);
    // StrStrIW matches without case and returns a pointer into its first argument.
    const char16_t* id = u"ROOT\\MEMD\\0000";
    EXPECT_EQ(StrStrIW(id, u"root\\memd"), id);
    const char16_t* other = u"ACPI\\Root\\Memd";
    // "ACPI\" is five characters, so the match starts at other + 5.
    EXPECT_EQ(StrStrIW(other, u"ROOT\\MEMD"), other + 5);
    EXPECT_EQ(StrStrIW(u"PCI\\VEN_1", u"Root\\MEMD"), nullptr);
}

} // namespace
