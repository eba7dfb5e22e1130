/*
 * Sets up a new machine's registry and drivers folder through the Zw registry calls. For a machine
 * with drivers, SetUpMachine copies each driver file and then writes its service key, bus before
 * engine. It then creates the bus's root device and, last, writes SystemSetupInProgress as 0.
 * IsSetUp reads that value back. Because the mark comes last, a step that fails leaves it
 * unwritten and IsSetUp false.
 */
#include "MachineSetup.h"

#include <sim/PlugPlay.h>
#include <sim/Process.h>

#include <filesystem>
#include <vector>

namespace machine {
namespace {

// Ends in a backslash, so kServices + name is the service's key path.
const char16_t kServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
const char16_t kSetup[] = u"\\Registry\\Machine\\System\\Setup";

struct Service {
    std::u16string Name;
    std::u16string Group;
    std::u16string DependOn; // empty: none
    std::string File;        // the driver file's name in the drivers folder
};

NTSTATUS OpenKey(const std::u16string& path, HANDLE* key, bool create) {
    // UNICODE_STRING lengths count bytes, two per char16_t, with no terminating zero.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Creating asks for full access and a non-volatile key; opening only reads.
    return create ? ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                  : ZwOpenKey(key, KEY_READ, &attributes);
}

NTSTATUS SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, size_t size) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), (ULONG)size);
}

NTSTATUS SetDword(HANDLE key, const char16_t* name, ULONG value) {
    return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

// A string with its terminating zero; a multi-string of one string has a second one.
NTSTATUS SetString(HANDLE key, const char16_t* name, ULONG type, const std::u16string& text) {
    // "MEMDPort" (8 units) is written as 9 units or 18 bytes as REG_SZ, and as 10 units or 20
    // bytes as REG_MULTI_SZ.
    std::u16string data = text + u'\0';
    if (type == REG_MULTI_SZ) data += u'\0';
    return SetValue(key, name, type, data.data(), data.size() * 2);
}

NTSTATUS WriteService(const Service& s) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(kServices + s.Name, &key, true);
    if (!NT_SUCCESS(status)) return status;
    std::u16string image = u"\\SystemRoot\\System32\\drivers\\" + std::u16string(s.File.begin(), s.File.end());
    // Every value is attempted before the key is closed; the first failure, in this order, is what
    // the caller gets.
    NTSTATUS results[] = {
        SetDword(key, u"Type", SERVICE_KERNEL_DRIVER),
        SetDword(key, u"Start", SERVICE_SYSTEM_START),
        SetDword(key, u"ErrorControl", 1), // SERVICE_ERROR_NORMAL
        SetString(key, u"Group", REG_SZ, s.Group),
        SetString(key, u"ImagePath", REG_EXPAND_SZ, image),
        s.DependOn.empty() ? STATUS_SUCCESS : SetString(key, u"DependOnService", REG_MULTI_SZ, s.DependOn),
    };
    ZwClose(key);
    for (NTSTATUS result : results) {
        if (!NT_SUCCESS(result)) return result;
    }
    return STATUS_SUCCESS;
}

// Declared here so SetUpMachine can call it; it is defined after IsSetUp in the same unnamed
// namespace.
NTSTATUS MarkSetUpDone();

} // namespace

// The two build macros fill Engine, then Bus, in the order of DriverFiles's fields.
DriverFiles BuiltDrivers() { return {MACHINE_ENGINE_DRIVER, MACHINE_BUS_DRIVER}; }

bool IsSetUp() {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenKey(kSetup, &key, false))) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"SystemSetupInProgress");
    // Room for the header and one ULONG only; any longer value makes the query fail, and IsSetUp
    // then returns false.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // Also false when the Setup key is missing, when the value is not a four-byte DWORD, or when
    // it is nonzero.
    return NT_SUCCESS(status) && value->Type == REG_DWORD && value->DataLength == sizeof(ULONG) &&
           *reinterpret_cast<ULONG*>(value->Data) == 0;
}

namespace {
NTSTATUS MarkSetUpDone() {
    HANDLE setup = nullptr;
    NTSTATUS status = OpenKey(kSetup, &setup, true);
    if (!NT_SUCCESS(status)) return status;
    status = SetDword(setup, u"SystemSetupInProgress", 0);
    ZwClose(setup);
    return status;
}
} // namespace

NTSTATUS SetUpMachine(const DriverFiles& files, MachineContents contents) {
    namespace fs = std::filesystem;
    // An empty machine gets no files, services or device, only the mark.
    if (contents == MachineContents::Empty) return MarkSetUpDone();
    fs::path drivers = fs::path(sim::HostDriveFolder('C')) / "Windows" / "System32" / "drivers";
    // sources lists the files in the same order as services, so index i pairs each service with
    // its file; reordering one requires reordering the other.
    const Service services[] = {
        {u"MEMDPort", u"SCSI miniport", u"", fs::path(files.Bus).filename().string()},
        {u"MEMVEngine", u"SCSI Class", u"MEMDPort", fs::path(files.Engine).filename().string()},
    };
    const std::string* sources[] = {&files.Bus, &files.Engine};
    for (size_t i = 0; i < std::size(services); i++) {
        std::error_code error;
        // overwrite_existing lets set-up replace files already there; any copy error is reported
        // as STATUS_OBJECT_NAME_NOT_FOUND, before that service's key is written.
        fs::copy_file(*sources[i], drivers / services[i].File, fs::copy_options::overwrite_existing, error);
        if (error) return STATUS_OBJECT_NAME_NOT_FOUND;
        NTSTATUS status = WriteService(services[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    // The bus's root-enumerated device, as driver installation will make it: the PnP manager keeps it in
    // Enum\Root and gives it to the bus's service.
    sim::CreateRootDevice(u"MEMD", {u"Root\\MEMD"}, u"MEMDPort");
    return MarkSetUpDone();
}

} // namespace machine
