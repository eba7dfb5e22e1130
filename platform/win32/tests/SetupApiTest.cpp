// SetupAPI against the machine's PnP manager: the bus package installed on a root-enumerated "Root\MEMD"
// made as the control library makes it (the bus driver loads on demand and its bus device starts), found
// again by a second installation, its properties, its removal with the store's package, and the refusal
// of all of it to a standard user.
#include "SetupTestSupport.h"

#include <sim/BootDrivers.h>
#include <sim/PlugPlay.h>

#include <cstring>

namespace setuptest {
namespace {

// Class GUID for every device these tests make or list. The package's class must equal it, and its
// string form is what SPDRP_CLASSGUID returns after installation.
const GUID kScsiAdapter = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The package path as the machine sees it. SetUp copies the INF and the driver binary into the
// host folder that maps to this path.
constexpr const char16_t* kPackage = u"C:\\Program Files\\Quillbarrow\\memdbus.inf";
// Set on each bus device as a single string with its one terminating zero. BusDevices compares it
// against the first hardware id read back from each device.
const char16_t kHardwareId[] = u"Root\\MEMD";

// Tells whether the bus driver is loaded by opening its control device by name. The file object is
// released at once, so the check keeps no reference. Any failure status counts as absent, not only
// a missing name.
bool ControlDeviceExists() {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\QuillbarrowDisk");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device))) return false;
    ObDereferenceObject(file);
    return true;
}

// Lists the file names in the host's Windows/INF folder, which serves as the driver store here. A
// missing folder yields an empty list, because the iterator reports errors through the ignored
// code instead of throwing.
std::vector<std::string> StoreFiles() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(HostC("Windows/INF"), ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// The first hardware id of a device, read as the control library reads it (200 bytes); empty when none.
std::u16string FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    // The buffer size matches the library's read. An id list longer than 200 bytes makes the call
    // fail, and the device is then treated as having no id.
    BYTE buffer[200];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, &type, buffer, sizeof(buffer), nullptr))
        return {};
    // Building a u16string from the multi-string stops at its first zero, so only the first id is
    // kept, e.g. "Root\\MEMD".
    return reinterpret_cast<const char16_t*>(buffer);
}

// Reads a string property into a zeroed 256-character buffer. On failure it returns a marker
// holding the error number, so a failed read shows in the comparison message instead of passing as
// an empty string.
std::u16string StringProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    WCHAR buffer[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, reinterpret_cast<PBYTE>(buffer),
                                           sizeof(buffer), nullptr))
        return u"<error " + U16(std::to_string(GetLastError())) + u">";
    return buffer;
}

// The instance paths of the class's devices that carry the bus's hardware id.
std::vector<std::u16string> BusDevices() {
    std::vector<std::u16string> found;
    // Flags of zero list every device of the class, present or not, so a registered device with no
    // driver is still found.
    HDEVINFO set = SetupDiGetClassDevsW(&kScsiAdapter, nullptr, nullptr, 0);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    // cbSize must be set before enumerating; PropertySizesAndErrors shows a wrong size is rejected
    // with ERROR_INVALID_USER_BUFFER.
    SP_DEVINFO_DATA device{sizeof(device)};
    // The loop ends when enumeration fails. The last-error check after it confirms the loop ended
    // for lack of items and not for another failure.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
        // Devices whose first id differs are skipped, such as the "Root\\Plain" device of the
        // removal test or one without any id.
        if (FirstHardwareId(set, &device) != kHardwareId) continue;
        WCHAR id[MAX_DEVICE_ID_LEN];
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, nullptr));
        found.push_back(id);
    }
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// A root device of the class with the bus's hardware id, made and registered as the library does.
BOOL CreateBusDevice(std::u16string* instance = nullptr, const char16_t* hardwareId = kHardwareId) {
    // The set is bound to the class, so the device created in it takes that class.
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kScsiAdapter, nullptr);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    SP_DEVINFO_DATA device{sizeof(device)};
    // DICD_GENERATE_ID builds the instance id from the name under the root enumerator; the first
    // one is ROOT\\SCSIADAPTER\\0000. Each later step runs only while ok holds, so ok carries the
    // first failure.
    BOOL ok = SetupDiCreateDeviceInfoW(set, u"SCSIAdapter", &kScsiAdapter, nullptr, nullptr, DICD_GENERATE_ID, &device);
    // For "Root\\MEMD", 9 characters plus one zero give 20 bytes. Reading it back as a
    // multi-string adds the second zero, which gives the 22 bytes PropertySizesAndErrors expects.
    size_t bytes =
        (std::char_traits<char16_t>::length(hardwareId) + 1) * 2; // the id and one zero, as the library sets it
    ok = ok && SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(hardwareId), (DWORD)bytes);
    // Registration makes the device outlive its set. Without it the device is a phantom that goes
    // when the set is destroyed, as UnregisteredDevicesGoWithTheirSet shows.
    ok = ok && SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    // Saved before the cleanup calls, which may overwrite it, and restored at the end. Callers
    // such as the standard-user test then see the error of the step that failed.
    DWORD error = GetLastError();
    if (ok && instance) {
        WCHAR id[MAX_DEVICE_ID_LEN];
        SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, nullptr);
        *instance = id;
    }
    // Drops the element from the set before the set is destroyed. A registered device stays, as
    // the later BusDevices listings show.
    if (device.DevInst) SetupDiDeleteDeviceInfo(set, &device);
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(error);
    return ok;
}

// The fixture for the SetupAPI tests. Before each test it places the package and the driver binary
// in the folder kPackage names.
class SetupApi : public SetupTest {
protected:
    void SetUp() override {
        fs::path folder = HostC("Program Files/Quillbarrow");
        fs::create_directories(folder);
        // copy_file without options throws when the target already exists.
        fs::copy_file(MEMDBUS_DRIVER, folder / "memdbus.sys");
        fs::copy_file(MEMDBUS_INF, folder / "memdbus.inf");
    }

    // Reads one value of the MEMDPort service key. A DWORD comes back through number, when given,
    // along with an empty string; other types come back as text. A missing key gives "<no
    // service>" and a missing value gives "<no value>", which tests compare to show nothing was
    // created.
    static std::u16string ServiceValue(const char16_t* name, DWORD* number = nullptr) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\MEMDPort", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return u"<no service>";
        // Zeroed, so a string value stored without a terminator still ends inside the buffer
        // unless it fills all 512 bytes.
        BYTE data[512] = {};
        DWORD size = sizeof(data), type = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data, &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return u"<no value>";
        // Copies the first four bytes only for a DWORD. For other types number keeps what the
        // caller put there, which is why callers seed it.
        if (type == REG_DWORD && number) std::memcpy(number, data, 4);
        return type == REG_DWORD ? u"" : std::u16string(reinterpret_cast<const char16_t*>(data));
    }

    // The flag is seeded with 99, neither TRUE nor FALSE, so a check afterwards shows whether the
    // call wrote it. An ASSERT failure inside this helper returns only from Install, not from the
    // test.
    void Install(BOOL* restart) {
        *restart = 99;
        // INSTALLFLAG_FORCE lets the second install in the first test apply the same package to a
        // device that already has it.
        ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, kPackage, INSTALLFLAG_FORCE, restart))
            << std::hex << GetLastError();
    }
};

// Creates the root device and installs the package on it. Then it checks the loaded driver, the
// device node, the store copy, the service values and the properties, and finally runs a second
// install that needs a restart.
TEST_F(SetupApi, InstallsTheBusOnItsRootDeviceAndFindsItAgain) {
    std::u16string instance;
    As(kAdmin, [&] {
        GUID guid{};
        WCHAR name[MAX_CLASS_NAME_LEN];
        ASSERT_TRUE(SetupDiGetINFClassW(kPackage, &guid, name, MAX_CLASS_NAME_LEN, nullptr));
        // The package's class must be the class the device is created in.
        EXPECT_EQ(std::memcmp(&guid, &kScsiAdapter, sizeof(GUID)), 0);
        EXPECT_TRUE(BusDevices().empty());
        ASSERT_TRUE(CreateBusDevice(&instance)) << std::hex << GetLastError();
        // The first id generated for the class under the root enumerator.
        EXPECT_EQ(Narrow(instance), "ROOT\\SCSIADAPTER\\0000");
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{instance});
        EXPECT_FALSE(ControlDeviceExists()) << "no driver yet";
        BOOL restart;
        Install(&restart);
        // The driver started on the existing device, so no restart is asked for.
        EXPECT_FALSE(restart);
    });
    // The bus driver was loaded on demand from the drivers folder and its bus device runs.
    EXPECT_TRUE(ControlDeviceExists());
    EXPECT_TRUE(fs::exists(HostC("Windows/System32/drivers/memdbus.sys")));
    PDEVICE_OBJECT pdo = sim::RootDevice(instance);
    ASSERT_NE(pdo, nullptr);
    sim::DeviceNodeInfo node;
    ASSERT_TRUE(sim::QueryDeviceNode(pdo, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Started);
    EXPECT_EQ(Narrow(node.Service), "MEMDPort");
    // The bus driver's device sits directly on the root device and belongs to the MEMDPort driver.
    ASSERT_NE(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(pdo->AttachedDevice->DriverObject, Machine().Driver(u"MEMDPort"));
    // The package in the store, byte for byte.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"oem0.inf"});
    std::ifstream a(MEMDBUS_INF, std::ios::binary), b(HostC("Windows/INF/oem0.inf"), std::ios::binary);
    // Both files are read whole through stream iterators and compared as byte strings.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

    As(kAdmin, [&] {
        // One service value to check. Entries with a non-null Text compare as strings; the others
        // compare Number.
        struct Value {
            const char16_t* Name;
            DWORD Number;
            const char* Text;
        };
        const Value values[] = {
            {u"Type", 1, nullptr},          {u"Start", 0, nullptr},
            {u"ErrorControl", 1, nullptr},  {u"ImagePath", 0, "\\SystemRoot\\System32\\drivers\\memdbus.sys"},
            {u"Group", 0, "SCSI miniport"}, {u"DisplayName", 0, "Quillbarrow Virtual Disk Bus"},
        };
        for (const Value& v : values) {
            SCOPED_TRACE(Narrow(v.Name));
            // Seeded so a DWORD that was never written shows as 0xFFFF instead of matching an
            // expected 0.
            DWORD number = 0xFFFF;
            std::u16string text = ServiceValue(v.Name, &number);
            if (v.Text) {
                EXPECT_EQ(Narrow(text), v.Text);
            } else {
                EXPECT_EQ(number, v.Number);
            }
        }
        // DIGCF_PRESENT lists only present devices. Index 0 relies on the bus device being the
        // class's only present device here.
        HDEVINFO set = SetupDiGetClassDevsW(&kScsiAdapter, nullptr, nullptr, DIGCF_PRESENT);
        SP_DEVINFO_DATA device{sizeof(device)};
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
        EXPECT_EQ(Narrow(StringProperty(set, &device, SPDRP_SERVICE)), "MEMDPort");
        EXPECT_EQ(Narrow(StringProperty(set, &device, SPDRP_CLASS)), "SCSIAdapter");
        EXPECT_EQ(Narrow(StringProperty(set, &device, SPDRP_CLASSGUID)), "{4d36e97b-e325-11ce-bfc1-08002be10318}");
        // The driver key name is the class GUID followed by a four-digit index.
        EXPECT_EQ(Narrow(StringProperty(set, &device, SPDRP_DRIVER)), "{4d36e97b-e325-11ce-bfc1-08002be10318}\\0000");
        EXPECT_EQ(Narrow(StringProperty(set, &device, SPDRP_DEVICEDESC)), "Quillbarrow Virtual Disk Bus");
        SetupDiDestroyDeviceInfoList(set);

        // Again: the device is found, the same package is used, and since the bus refuses to stop the
        // new driver takes over only at the next start.
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{instance});
        BOOL restart;
        Install(&restart);
        // TRUE here, where the first install gave FALSE.
        EXPECT_TRUE(restart);
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{instance});
    });
    // Reinstalling the same package adds no second copy to the store.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"oem0.inf"});
    EXPECT_TRUE(sim::QueryDeviceNode(pdo, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Started);
}

// Checks the size and error answers of SetupDiGetDeviceRegistryPropertyW on a bus device that has
// no driver installed.
TEST_F(SetupApi, PropertySizesAndErrors) {
    As(kAdmin, [] {
        ASSERT_TRUE(CreateBusDevice());
        HDEVINFO set = SetupDiGetClassDevsW(&kScsiAdapter, nullptr, nullptr, 0);
        SP_DEVINFO_DATA device{sizeof(device)};
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
        // A fresh listing holds only the one device made above.
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &device));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
        // The id as set (its one zero) comes back as a multi-string with both of its zeros: 22 bytes.
        struct Case {
            DWORD Property;
            DWORD BufferSize;
            BOOL Ok;
            DWORD Error;
            DWORD Required;
        };
        const Case cases[] = {
            {SPDRP_HARDWAREID, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, 22},
            {SPDRP_HARDWAREID, 21, FALSE, ERROR_INSUFFICIENT_BUFFER, 22},
            {SPDRP_HARDWAREID, 22, TRUE, ERROR_SUCCESS, 22},
            {SPDRP_HARDWAREID, 200, TRUE, ERROR_SUCCESS, 22},
            {SPDRP_SERVICE, 200, FALSE, ERROR_INVALID_DATA, 0xFFFF}, // no driver: no service
            {SPDRP_FRIENDLYNAME, 200, FALSE, ERROR_INVALID_DATA, 0xFFFF},
            {0x30, 200, FALSE, (DWORD)ERROR_INVALID_REG_PROPERTY, 0xFFFF},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.Property << "/" << c.BufferSize);
            BYTE buffer[200];
            // Filled with 0xEE so bytes the call does not write stay visible.
            std::memset(buffer, 0xEE, sizeof(buffer));
            DWORD type = 0, required = 0xFFFF;
            BOOL ok = SetupDiGetDeviceRegistryPropertyW(set, &device, c.Property, &type,
                                                        c.BufferSize ? buffer : nullptr, c.BufferSize, &required);
            EXPECT_EQ(ok, c.Ok);
            // Cases that succeed expect ERROR_SUCCESS, so a successful call must also clear the
            // last error.
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_EQ(required, c.Required);
            if (ok) {
                EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
                // 11 characters: "Root\\MEMD" (9) plus its two zeros, which makes the 22 bytes.
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer), 11),
                          std::u16string(u"Root\\MEMD\0\0", 11));
                if (c.BufferSize > 22) {
                    // Byte 22 is the first one past the value; it is checked only when the buffer
                    // reaches it.
                    EXPECT_EQ(buffer[22], 0xEE) << "nothing beyond the value";
                }
            }
        }
        // What only installation sets cannot be written.
        const char16_t service[] = u"Other";
        EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE,
                                                       reinterpret_cast<const BYTE*>(service), sizeof(service)));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_REG_PROPERTY);
        SP_DEVINFO_DATA wrong = device;
        // 8 is not the structure's size, so the call rejects the structure before it looks at the
        // property.
        wrong.cbSize = 8;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &wrong, SPDRP_HARDWAREID, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
        SetupDiDestroyDeviceInfoList(set);
        // After the set is destroyed its handle is no longer valid, and using it fails with
        // ERROR_INVALID_HANDLE.
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// A device made in a set and never registered goes with the set; one registered stays.
TEST_F(SetupApi, UnregisteredDevicesGoWithTheirSet) {
    As(kAdmin, [] {
        HDEVINFO set = SetupDiCreateDeviceInfoList(&kScsiAdapter, nullptr);
        SP_DEVINFO_DATA device{sizeof(device)};
        ASSERT_TRUE(
            SetupDiCreateDeviceInfoW(set, u"SCSIAdapter", &kScsiAdapter, nullptr, nullptr, DICD_GENERATE_ID, &device));
        EXPECT_TRUE(BusDevices().empty()) << "a phantom is not listed";
        // A class that differs from the set's own. A set made for one class refuses devices of
        // another.
        const GUID other = {1, 2, 3, {4}};
        SP_DEVINFO_DATA second{sizeof(second)};
        EXPECT_FALSE(SetupDiCreateDeviceInfoW(set, u"X", &other, nullptr, nullptr, DICD_GENERATE_ID, &second));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_MISMATCH);
        // Destroying the set takes the unregistered device with it.
        SetupDiDestroyDeviceInfoList(set);
        ASSERT_TRUE(CreateBusDevice());
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{u"ROOT\\SCSIADAPTER\\0000"})
            << "the phantom's id was freed";
    });
}

// Phantoms the last run left go at boot, before any program runs; one a program makes right after the boot
// is its own and stays, whenever the boot's enumeration of the root devices comes. Many phantoms of an
// enumerator listed before the program's keep that enumeration long at work.
TEST_F(SetupApi, PhantomsOfTheLastRunGoAtBootAndNewOnesStay) {
    // Builds an Enum key path under Root with a four-digit, zero-padded instance: enumerator
    // AAPHANTOM and instance 7 give ...\\Root\\AAPHANTOM\\0007.
    auto instancePath = [](const char16_t* enumerator, unsigned instance) {
        char16_t digits[8];
        // Fills the digits from right to left, dividing by 10 each time. Numbers above 9999 lose
        // their high digits.
        for (int i = 3; i >= 0; i--, instance /= 10) digits[i] = (char16_t)(u'0' + instance % 10);
        digits[4] = 0;
        return std::u16string(u"System\\CurrentControlSet\\Enum\\Root\\") + enumerator + u"\\" + digits;
    };
    // Creates or opens the instance key and marks it with a Phantom DWORD of 1.
    auto makePhantom = [](const std::u16string& path) {
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        DWORD phantom = 1;
        EXPECT_EQ(
            RegSetValueExW(key, u"Phantom", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&phantom), sizeof(phantom)),
            ERROR_SUCCESS);
        RegCloseKey(key);
    };
    // True when the key opens for reading.
    auto exists = [](const std::u16string& path) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    };
    // Many phantoms under an enumerator listed before SCSIADAPTER, so the boot's root enumeration
    // is still busy when the test makes its new phantom.
    constexpr unsigned kLeft = 2000;
    As(kAdmin, [&] {
        for (unsigned n = 0; n < kLeft; n++) makePhantom(instancePath(u"AAPHANTOM", n));
        // The last run's phantom under the class's own enumerator, which boot must remove.
        makePhantom(instancePath(u"SCSIADAPTER", 7));
    });
    PowerOff();
    Boot();
    As(kAdmin, [&] {
        // Checked right after boot, before waiting for Plug and Play. The removal of old phantoms
        // must already be done by the time a program runs.
        EXPECT_FALSE(exists(instancePath(u"SCSIADAPTER", 7))) << "the last run's phantom is still there";
        EXPECT_FALSE(exists(instancePath(u"AAPHANTOM", kLeft - 1)));
        // Made while the boot's enumeration may still be walking the AAPHANTOM keys; it must
        // survive that enumeration.
        makePhantom(instancePath(u"SCSIADAPTER", 3));
    });
    // Waits for the enumeration to finish, so the final check sees what it left behind.
    sim::WaitForPlugPlay();
    As(kAdmin, [&] {
        EXPECT_TRUE(exists(instancePath(u"SCSIADAPTER", 3))) << "the boot's enumeration took a phantom made after it";
    });
}

TEST_F(SetupApi, RemovalTakesTheDeviceAndThePackage) {
    std::u16string bus, plain;
    As(kAdmin, [&] {
        // The bus device gets the driver.
        ASSERT_TRUE(CreateBusDevice(&bus));
        BOOL restart;
        Install(&restart);
        // A second device of the class without a driver, which lets itself be removed at once.
        ASSERT_TRUE(CreateBusDevice(&plain, u"Root\\Plain"));
    });
    PDEVICE_OBJECT plainPdo = sim::RootDevice(plain);
    ASSERT_NE(plainPdo, nullptr);
    As(kAdmin, [&] {
        HDEVINFO set = SetupDiGetClassDevsW(&kScsiAdapter, nullptr, nullptr, 0);
        SP_DEVINFO_DATA device{sizeof(device)};
        // One entry per device: its instance id and its install flags after DIF_REMOVE.
        std::vector<std::pair<std::u16string, DWORD>> removed; // instance, install flags after DIF_REMOVE
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
            // DI_REMOVEDEVICE_GLOBAL asks for removal from every hardware profile. The header
            // names DIF_REMOVE so the class installer uses these parameters.
            SP_REMOVEDEVICE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
            ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader, sizeof(params)));
            // The checks in the inner loop expect only the package's driver. For the plain device
            // the loop runs zero times.
            ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
            SP_DRVINFO_DATA_W driver{sizeof(driver)};
            DWORD d = 0;
            for (; SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, d, &driver); d++) {
                EXPECT_EQ(Narrow(driver.Description), "Quillbarrow Virtual Disk Bus");
                EXPECT_EQ(Narrow(driver.ProviderName), "Quillbarrow");
                SP_DRVINFO_DETAIL_DATA_W detail{sizeof(detail)};
                DWORD required = 0;
                // The fixed part comes with ERROR_INSUFFICIENT_BUFFER when the id list does not fit.
                EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &driver, &detail, sizeof(detail), &required));
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
                // The fixed part up to HardwareID, plus 11 characters: "Root\\MEMD", its zero and
                // the list's closing zero.
                EXPECT_EQ(required, FIELD_OFFSET(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + 11 * 2);
                EXPECT_EQ(Narrow(detail.InfFileName), "C:\\Windows\\INF\\oem0.inf");
                EXPECT_EQ(Narrow(detail.SectionName), "MemdBus_Install.NT");
                EXPECT_FALSE(SetupUninstallOEMInfW(u"oem0.inf", 0, nullptr)) << "in use without force";
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_INF_IN_USE_BY_DEVICES);
                // The force flag deletes the stored package even though the bus device uses it.
                // The running driver is unaffected, as the checks after the loop show.
                EXPECT_TRUE(SetupUninstallOEMInfW(u"oem0.inf", SUOI_FORCEDELETE, nullptr)) << GetLastError();
            }
            // The inner loop ended for lack of drivers, not for another failure.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
            EXPECT_TRUE(SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
            ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) << std::hex << GetLastError();
            SP_DEVINSTALL_PARAMS_W install{sizeof(install)};
            ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &device, &install));
            WCHAR id[MAX_DEVICE_ID_LEN];
            SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, nullptr);
            // Only the DI_NEEDREBOOT bit is kept, so each flag value is either DI_NEEDREBOOT or 0.
            removed.push_back({id, install.Flags & DI_NEEDREBOOT});
        }
        SetupDiDestroyDeviceInfoList(set);
        // The bus refuses to stop: it goes at the next start; the plain device went at once.
        std::sort(removed.begin(), removed.end());
        ASSERT_EQ(removed.size(), 2u);
        EXPECT_EQ(removed[0], std::make_pair(bus, (DWORD)DI_NEEDREBOOT));
        EXPECT_EQ(removed[1], std::make_pair(plain, (DWORD)0));
        EXPECT_TRUE(BusDevices().empty());
        // The store copy is already gone, so another forced removal finds no file.
        EXPECT_FALSE(SetupUninstallOEMInfW(u"oem0.inf", SUOI_FORCEDELETE, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
    EXPECT_TRUE(StoreFiles().empty());
    EXPECT_EQ(sim::RootDevice(plain), nullptr);
    EXPECT_NE(sim::RootDevice(bus), nullptr) << "the bus runs until the restart";
    EXPECT_TRUE(ControlDeviceExists());

    // At the next start the bus's device is gone; its service (the library's to remove) still loads.
    PowerOff();
    Boot();
    // After the restart only MEMDPort starts as a boot driver, and it succeeds although its device
    // is gone.
    std::vector<sim::DriverStart> starts = sim::StartBootDrivers(Machine());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Narrow(starts[0].Service), "MEMDPort");
    EXPECT_EQ(starts[0].Status, STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    EXPECT_EQ(sim::RootDevice(bus), nullptr);
    // The control device exists because the service loaded, even with no bus device.
    EXPECT_TRUE(ControlDeviceExists());
    As(kAdmin, [] { EXPECT_TRUE(BusDevices().empty()); });
}

// A standard user may read, but every change fails with access denied and leaves the machine as it
// was.
TEST_F(SetupApi, StandardUserIsRefusedAndNothingChanges) {
    std::u16string bus;
    // The device is made as administrator first, so the user's reads have something to find.
    As(kAdmin, [&] { ASSERT_TRUE(CreateBusDevice(&bus)); });
    As(kUser, [&] {
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{bus}) << "reading is for everyone";
        // CreateBusDevice restores the error of the failing step, so access denied reaches this
        // check.
        EXPECT_FALSE(CreateBusDevice());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // Seeded with 7 to show that the refused call still writes FALSE.
        BOOL restart = 7;
        EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, kPackage, INSTALLFLAG_FORCE, &restart));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(restart);
        HDEVINFO set = SetupDiGetClassDevsW(&kScsiAdapter, nullptr, nullptr, 0);
        SP_DEVINFO_DATA device{sizeof(device)};
        // Read access is enough to enumerate the class.
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
        EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &device));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // sizeof includes the literal's own terminator after the explicit one, so both zeros of
        // the multi-string are passed.
        const char16_t id[] = u"Other\0";
        EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                       reinterpret_cast<const BYTE*>(id), sizeof(id)));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        SetupDiDestroyDeviceInfoList(set);
        EXPECT_FALSE(SetupUninstallOEMInfW(u"oem0.inf", SUOI_FORCEDELETE, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(BusDevices(), std::vector<std::u16string>{bus});
    });
    // Nothing the refused calls could have made exists: no store copy, no driver file, no loaded
    // driver, no service key.
    EXPECT_TRUE(StoreFiles().empty());
    EXPECT_FALSE(fs::exists(HostC("Windows/System32/drivers/memdbus.sys")));
    EXPECT_FALSE(ControlDeviceExists());
    As(kAdmin, [] { EXPECT_EQ(ServiceValue(u"ImagePath"), u"<no service>"); });
}

// Packages whose names would lead out of their folders, or that lack what an installation needs, are
// refused whole: nothing reaches the store, the drivers folder or the services.
TEST_F(SetupApi, FaultyPackagesAreRefusedWhole) {
    // Reads the good package whole; each case changes one piece of it.
    std::ifstream in(MEMDBUS_INF, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // Replaces the first occurrence of from with to. When from is missing, the expectation fails
    // and the unchanged text is returned.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // A trace name, the package text, the hardware id to install for and the expected error.
    struct Case {
        const char* Name;
        std::string Text;
        const char16_t* HardwareId;
        DWORD Error;
    };
    const Case cases[] = {
        {"parent folder", replaced("memdbus.sys = 1", "..\\memdbus.sys = 1"), kHardwareId,
         ERROR_INSTALL_PACKAGE_INVALID},
        {"absolute path", replaced("memdbus.sys = 1", "C:\\Windows\\win.ini = 1"), kHardwareId,
         ERROR_INSTALL_PACKAGE_INVALID},
        {"subfolder", replaced("memdbus.sys = 1", "sub/memdbus.sys = 1"), kHardwareId, ERROR_INSTALL_PACKAGE_INVALID},
        {"binary elsewhere", replaced("%12%\\memdbus.sys", "%12%\\..\\..\\memdbus.sys"), kHardwareId,
         ERROR_INSTALL_PACKAGE_INVALID},
        {"destination below", replaced("DefaultDestDir = 12", "DefaultDestDir = 12,..\\.."), kHardwareId,
         ERROR_INSTALL_PACKAGE_INVALID},
        {"file missing", replaced("memdbus.sys = 1", "memdbus.sys = 1\nabsent.sys = 1"), kHardwareId,
         ERROR_FILE_NOT_FOUND},
        {"no signature", replaced("Signature   = \"$Windows NT$\"", ""), kHardwareId, ERROR_WRONG_INF_STYLE},
        {"no class guid", replaced("ClassGUID", "ClassGUIX"), kHardwareId, (DWORD)ERROR_INVALID_CLASS},
        {"no model for the id", good, u"Root\\Other", (DWORD)ERROR_NO_COMPAT_DRIVERS},
        {"no service", replaced("AddService", "AddNothing"), kHardwareId, (DWORD)ERROR_NO_ASSOCIATED_SERVICE},
    };
    // One bus device exists for every case, so only the package decides the outcome.
    As(kAdmin, [] { ASSERT_TRUE(CreateBusDevice()); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case overwrites the same case.inf.
        WriteHostFile(HostC("Program Files/Quillbarrow/case.inf"), c.Text);
        As(kAdmin, [&] {
            BOOL restart = 7;
            EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(
                nullptr, c.HardwareId, u"C:\\Program Files\\Quillbarrow\\case.inf", INSTALLFLAG_FORCE, &restart));
            EXPECT_EQ(GetLastError(), c.Error);
            EXPECT_FALSE(restart);
            // No service key appears for any refused package.
            EXPECT_EQ(ServiceValue(u"ImagePath"), u"<no service>");
        });
        // Each case leaves no store copy and no driver file.
        EXPECT_TRUE(StoreFiles().empty());
        EXPECT_FALSE(fs::exists(HostC("Windows/System32/drivers/memdbus.sys")));
    }
    As(kAdmin, [] {
        // A package for an id no device has.
        BOOL restart = 7;
        // The package is good, but no device carries this id.
        EXPECT_FALSE(
            UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\Nobody", kPackage, INSTALLFLAG_FORCE, &restart));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_COMPAT_DRIVERS);
        // Store names only: a path, or any other file, is refused before anything is asked.
        for (const char16_t* name : {u"..\\oem0.inf", u"C:\\Windows\\INF\\oem0.inf", u"INF/oem0.inf", u"memdbus.inf",
                                     u"oem.inf", u"oem1.inf:stream"}) {
            // The refused names are relative and absolute paths, a slash, a name that is not an
            // oem name, and oem names without a number or with a stream suffix.
            EXPECT_FALSE(SetupUninstallOEMInfW(name, SUOI_FORCEDELETE, nullptr)) << Narrow(name);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME) << Narrow(name);
        }
        // A well-formed store name that is not in the store gives ERROR_FILE_NOT_FOUND instead.
        EXPECT_FALSE(SetupUninstallOEMInfW(u"oem7.inf", SUOI_FORCEDELETE, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

} // namespace
} // namespace setuptest
