// The boot's start of the configured kernel drivers: start types, the group order, dependencies, the forms
// of ImagePath, and the services it leaves alone.
#include <sim/BootDrivers.h>
#include <sim/Machine.h>
#include <sim/Process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// One service key to write; each null or empty member leaves that value out of the key.
struct Service {
    const char16_t* Name;
    ULONG Type;
    ULONG Start;
    const char16_t* Group;                // nullptr: no Group value
    std::vector<std::u16string> DependOn; // empty: no DependOnService value
    const char16_t* ImagePath;            // nullptr: no ImagePath value
};

// The ASSERT inside this void helper only returns from the helper, so a failed write does not end
// the calling test by itself.
void SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, size_t size) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), (ULONG)size), STATUS_SUCCESS);
}

// Appends the terminating null and sizes the data in bytes, two per char16_t: "abc" becomes 4
// units, 8 bytes.
void SetString(HANDLE key, const char16_t* name, const std::u16string& text, ULONG type = REG_SZ) {
    std::u16string data = text + u'\0';
    SetValue(key, name, type, data.data(), data.size() * 2);
}

// Creates or opens the key named after the service under Services, then writes Type and Start,
// plus Group, DependOnService and ImagePath when given.
void WriteService(const Service& s) {
    std::u16string path = std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + s.Name;
    // UNICODE_STRING lengths are in bytes and count no terminating null.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    SetValue(key, u"Type", REG_DWORD, &s.Type, sizeof(s.Type));
    SetValue(key, u"Start", REG_DWORD, &s.Start, sizeof(s.Start));
    if (s.Group) SetString(key, u"Group", s.Group);
    if (!s.DependOn.empty()) {
        std::u16string list;
        // Each name gets its own null and SetString adds one more, so {Port, OnDemand} becomes
        // "Port\0OnDemand\0\0", the REG_MULTI_SZ layout.
        for (const std::u16string& name : s.DependOn) list += name + u'\0';
        SetString(key, u"DependOnService", list, REG_MULTI_SZ);
    }
    if (s.ImagePath) SetString(key, u"ImagePath", s.ImagePath, REG_EXPAND_SZ);
    ZwClose(key);
}

class BootDrivers : public ::testing::Test {
protected:
    // Copies of the do-nothing driver in the machine's drivers folder.
    void InstallDriverFiles(std::initializer_list<const char*> names) {
        // Each name becomes a copy of PLAIN_DRIVER_PATH in the host folder behind the machine's C:
        // drive.
        std::string drivers = sim::HostDriveFolder('C') + "/Windows/System32/drivers/";
        for (const char* name : names) std::filesystem::copy_file(PLAIN_DRIVER_PATH, drivers + name);
    }
    sim::Machine machine_;
};

// One expected start record: the service, its status, and the dependency that failed (empty when
// none did).
struct Expected {
    const char16_t* Service;
    NTSTATUS Status;
    const char16_t* FailedDependency = u"";
};

TEST_F(BootDrivers, StartsByStartTypeGroupAndDependencies) {
    // lost.sys is not installed, so Lost fails with not found; file names differ in case from the
    // ImagePath values that point at them.
    InstallDriverFiles({"boot.sys", "class.sys", "port.sys", "free.sys", "auto.sys", "ondemand.sys", "Late.sys"});
    const Service services[] = {
        // Listed in the enumeration order the registry keeps (names without regard to case).
        {u"Auto",
         SERVICE_KERNEL_DRIVER,
         SERVICE_AUTO_START,
         u"Boot Bus Extender",
         {},
         u"\\SystemRoot\\System32\\drivers\\auto.sys"},
        {u"Boot", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, nullptr, {}, u"System32\\DRIVERS\\BOOT.SYS"},
        {u"Class",
         SERVICE_KERNEL_DRIVER,
         SERVICE_SYSTEM_START,
         u"SCSI Class",
         {u"Port", u"OnDemand"},
         u"\\??\\C:\\Windows\\System32\\drivers\\class.sys"},
        {u"Disabled", SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, nullptr, {}, u"System32\\drivers\\free.sys"},
        {u"Free", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, nullptr, {}, u"System32\\drivers\\free.sys"},
        {u"Idle", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, {}, u"System32\\drivers\\free.sys"},
        {u"Late", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, u"Unlisted Group", {}, nullptr},
        {u"Lost",
         SERVICE_KERNEL_DRIVER,
         SERVICE_SYSTEM_START,
         u"SCSI Class",
         {},
         u"\\SystemRoot\\System32\\drivers\\lost.sys"},
        {u"NeedsDisabled", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, nullptr, {u"Disabled"}, nullptr},
        {u"NeedsLost", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, u"SCSI miniport", {u"Lost"}, nullptr},
        {u"NeedsNobody", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, nullptr, {u"Nobody"}, nullptr},
        {u"NeedsProgram", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr, {u"Program"}, nullptr},
        {u"OnDemand", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, {}, u"System32\\drivers\\ondemand.sys"},
        {u"Port",
         SERVICE_KERNEL_DRIVER,
         SERVICE_SYSTEM_START,
         u"scsi MINIPORT",
         {},
         u"\\SystemRoot\\System32\\drivers\\port.sys"},
        {u"Program", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, nullptr, {}, u"\\??\\C:\\program.exe"},
        {u"RingA", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr, {u"RingB"}, nullptr},
        {u"RingB", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr, {u"RingA"}, nullptr},
    };
    for (const Service& s : services) WriteService(s);

    // One entry per service the boot tried, in order: boot start first, then system start by
    // group, then auto start. Disabled, Idle and Program are never tried.
    const Expected expected[] = {
        {u"Boot", STATUS_SUCCESS}, // boot start before system start, whatever its group
        {u"NeedsNobody", STATUS_DRIVER_UNABLE_TO_LOAD, u"Nobody"},
        // "SCSI miniport" before "SCSI Class", group names without regard to case; a dependency first.
        {u"Lost", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"NeedsLost", STATUS_DRIVER_UNABLE_TO_LOAD, u"Lost"},
        {u"Port", STATUS_SUCCESS},
        {u"OnDemand", STATUS_SUCCESS}, // a demand-start dependency is started for the service that needs it
        {u"Class", STATUS_SUCCESS},
        {u"Free", STATUS_SUCCESS}, // no group, or a group the order does not list: after the listed groups
        {u"Late", STATUS_SUCCESS}, // no ImagePath: System32\drivers\<service>.sys
        {u"NeedsDisabled", STATUS_DRIVER_UNABLE_TO_LOAD, u"Disabled"},
        {u"Auto", STATUS_SUCCESS},
        {u"NeedsProgram", STATUS_DRIVER_UNABLE_TO_LOAD, u"Program"}, // not a driver the kernel can start
        {u"RingB", STATUS_DRIVER_UNABLE_TO_LOAD, u"RingA"},          // a dependency circle starts neither
        {u"RingA", STATUS_DRIVER_UNABLE_TO_LOAD, u"RingB"},
    };
    std::vector<sim::DriverStart> started = sim::StartBootDrivers(machine_);
    // Sizes must match before the loop indexes expected.
    ASSERT_EQ(started.size(), std::size(expected));
    for (size_t i = 0; i < started.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(started[i].Service, expected[i].Service);
        EXPECT_EQ(started[i].Status, expected[i].Status);
        EXPECT_EQ(started[i].FailedDependency, expected[i].FailedDependency);
        // A driver object exists exactly for the services whose start succeeded.
        EXPECT_EQ(machine_.Driver(expected[i].Service) != nullptr, NT_SUCCESS(expected[i].Status));
    }
    for (const char16_t* left : {u"Disabled", u"Idle", u"Program"}) {
        EXPECT_EQ(machine_.Driver(left), nullptr) << "not started at boot";
    }
    // The ImagePath System32\DRIVERS\BOOT.SYS resolved to the installed lowercase boot.sys.
    EXPECT_EQ(started[0].ImageFile, sim::HostDriveFolder('C') + "/Windows/System32/drivers/boot.sys")
        << "each component of the path found without regard to case";
}

TEST_F(BootDrivers, ADriverLoadedBeforeIsNotLoadedAgain) {
    InstallDriverFiles({"one.sys"});
    WriteService({u"One", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, nullptr, {}, u"System32\\drivers\\one.sys"});
    std::vector<sim::DriverStart> first = sim::StartBootDrivers(machine_);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Status, STATUS_SUCCESS);
    PDRIVER_OBJECT driver = machine_.Driver(u"One");
    // A second boot pass reports success for the loaded One again and keeps the same driver
    // object.
    std::vector<sim::DriverStart> second = sim::StartBootDrivers(machine_);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(machine_.Driver(u"One"), driver);
}

} // namespace

namespace {

// A service's driver loaded on demand: by its key's name, from its ImagePath, once.
TEST_F(BootDrivers, LoadsAServiceOnDemand) {
    InstallDriverFiles({"ondemand.sys"});
    WriteService(
        {u"OnDemand", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, {}, u"System32\\drivers\\ondemand.sys"});
    WriteService({u"Off", SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, nullptr, {}, u"System32\\drivers\\ondemand.sys"});
    WriteService({u"NoFile", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, {}, u"System32\\drivers\\none.sys"});
    WriteService({u"Program", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, {}, u"C:\\x.exe"});
    // ZwLoadDriver takes the full registry path of the service key.
    const std::u16string services = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    struct Case {
        std::u16string Key;
        NTSTATUS Status;
    };
    // The lowercase key loads the driver; the same key in the registry's case then reports it
    // already loaded, so key names match without regard to case and a driver loads once. The
    // remaining cases cover a disabled service, a missing image file, a non-driver service, a
    // missing key, and names that are not a direct key under Services.
    const Case cases[] = {
        {services + u"ondemand", STATUS_SUCCESS},
        {services + u"OnDemand", STATUS_IMAGE_ALREADY_LOADED},
        {services + u"Off", STATUS_DRIVER_UNABLE_TO_LOAD},
        {services + u"NoFile", STATUS_OBJECT_NAME_NOT_FOUND},
        {services + u"Program", STATUS_INVALID_IMAGE_FORMAT},
        {services + u"Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {services + u"OnDemand\\Sub", STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\Software\\OnDemand", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Key.begin(), c.Key.end()));
        // Lengths in bytes; the buffer needs no terminating null.
        UNICODE_STRING name{(USHORT)(c.Key.size() * 2), (USHORT)(c.Key.size() * 2), const_cast<PWSTR>(c.Key.data())};
        EXPECT_EQ(ZwLoadDriver(&name), c.Status);
    }
    EXPECT_NE(machine_.Driver(u"OnDemand"), nullptr);
    EXPECT_EQ(machine_.Driver(u"Off"), nullptr);
}

} // namespace
