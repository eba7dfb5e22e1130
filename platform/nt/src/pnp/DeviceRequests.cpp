// The device requests of "\Device\PlugPlayControl": listing the devices the registry keeps, their
// registry properties, creating and registering root-enumerated devices, and installing a driver on a
// device or removing it through the PnP manager.
#include "PlugPlayRequests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ntos {
namespace plugplay {
namespace {

using sim::DeviceNodeState;

// Pairs a PLUGPLAY_PROPERTY code with the value name under the device's Enum key and the one
// registry type SetProperty accepts for it.
struct PropertyName {
    ULONG Property;
    const char16_t* Value;
    ULONG Type;
};
// KeyExists also reads every value named here to decide whether a device key is there.
const PropertyName kProperties[] = {
    {PLUGPLAY_PROPERTY_DEVICEDESC, u"DeviceDesc", REG_SZ},
    {PLUGPLAY_PROPERTY_HARDWAREID, u"HardwareID", REG_MULTI_SZ},
    {PLUGPLAY_PROPERTY_COMPATIBLEIDS, u"CompatibleIDs", REG_MULTI_SZ},
    {PLUGPLAY_PROPERTY_SERVICE, u"Service", REG_SZ},
    {PLUGPLAY_PROPERTY_CLASS, u"Class", REG_SZ},
    {PLUGPLAY_PROPERTY_CLASSGUID, u"ClassGUID", REG_SZ},
    {PLUGPLAY_PROPERTY_DRIVER, u"Driver", REG_SZ},
    {PLUGPLAY_PROPERTY_CONFIGFLAGS, u"ConfigFlags", REG_DWORD},
    {PLUGPLAY_PROPERTY_MFG, u"Mfg", REG_SZ},
    {PLUGPLAY_PROPERTY_FRIENDLYNAME, u"FriendlyName", REG_SZ},
    {PLUGPLAY_PROPERTY_LOCATION_INFORMATION, u"LocationInformation", REG_SZ},
    {PLUGPLAY_PROPERTY_UPPERFILTERS, u"UpperFilters", REG_MULTI_SZ},
    {PLUGPLAY_PROPERTY_LOWERFILTERS, u"LowerFilters", REG_MULTI_SZ},
};

// A linear search; an unknown code gives null, which GetProperty and SetProperty both turn into
// STATUS_INVALID_PARAMETER.
const PropertyName* FindProperty(ULONG property) {
    for (const PropertyName& p : kProperties) {
        if (p.Property == property) return &p;
    }
    return nullptr;
}

// Whether data is a well-formed value of its type: strings of whole characters ending with their zero
// (a multi-string with its second one), a DWORD of four bytes.
bool WellFormed(ULONG type, const UCHAR* data, ULONG length) {
    // A DWORD must be exactly four bytes; its contents are not checked.
    if (type == REG_DWORD) return length == sizeof(ULONG);
    // Strings need an even length of at least two bytes, since an odd length would split a
    // character.
    if (length % 2 || length < 2) return false;
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), data, length);
    // The last character must be the zero. Example: "AB" plus zero (six bytes) passes as REG_SZ
    // but fails as REG_MULTI_SZ, which also needs the character before it to be zero.
    if (text.back() != 0) return false;
    if (type == REG_MULTI_SZ) return text.size() >= 2 && text[text.size() - 2] == 0;
    return true;
}

// Zero-padded to at least four digits, 7 becomes "0007"; the ASCII digits are widened one by one.
std::u16string FourDigits(unsigned n) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04u", n);
    return std::u16string(text, text + std::strlen(text));
}

// The first four-digit name free below a key.
std::u16string FreeInstance(const std::u16string& key) {
    // Candidates are compared case-insensitively with the existing subkeys and the first gap wins:
    // with 0000, 0001 and 0003 taken, 0002 is returned. An empty name means all 10000 are taken.
    std::vector<std::u16string> taken = RegistrySubkeys(key);
    for (unsigned n = 0; n < 10000; n++) {
        std::u16string candidate = FourDigits(n);
        if (std::find_if(taken.begin(), taken.end(),
                         [&](const std::u16string& t) { return Upcase(t) == Upcase(candidate); }) == taken.end())
            return candidate;
    }
    return {};
}

// A key counts as present when it has a subkey, any value from the property table, or Phantom; a
// key holding only other values counts as absent.
bool KeyExists(const std::u16string& key) {
    ULONG type;
    std::vector<UCHAR> data;
    if (!RegistrySubkeys(key).empty()) return true;
    for (const PropertyName& p : kProperties) {
        if (ReadRegistryValue(key, p.Value, &type, &data)) return true;
    }
    return ReadRegistryValue(key, u"Phantom", &type, &data);
}

NTSTATUS ReplyRestart(const Request& r, ULONG_PTR* information, bool restart) {
    // The buffer must hold a PLUGPLAY_RESTART; RestartNeeded is written as 1 or 0.
    if (r.OutputLength < sizeof(PLUGPLAY_RESTART)) return STATUS_BUFFER_TOO_SMALL;
    static_cast<PLUGPLAY_RESTART*>(r.Buffer)->RestartNeeded = restart ? 1 : 0;
    *information = sizeof(PLUGPLAY_RESTART);
    return STATUS_SUCCESS;
}

// The node of a root-enumerated device has been given a driver: its drivers added and started, or, when
// it runs, taken down and started again. A device that refuses to go keeps running (a restart of the
// system is needed). Returns the start's problem; on the PnP thread.
NTSTATUS StartWithNewDriver(DeviceNode* node, bool* restart) {
    // A running device is first removed so it can start again with the new driver; if its drivers
    // refuse, it keeps running, a restart is asked for and success returned.
    if (node->State == DeviceNodeState::Started) {
        if (!NT_SUCCESS(RemoveReportedNode(node))) {
            *restart = true;
            return STATUS_SUCCESS;
        }
    }
    // Only a fresh or removed node gets its drivers added; in other states the node is left as it
    // is.
    if (node->State == DeviceNodeState::Initialized || node->State == DeviceNodeState::Removed)
        AddDriversAndStart(node);
    if (node->State == DeviceNodeState::Started) return STATUS_SUCCESS;
    // A node that did not start gives its problem when that is a failure code, else
    // STATUS_DEVICE_NOT_READY, so a device that is not running never reports success.
    return NT_SUCCESS(node->Problem) ? STATUS_DEVICE_NOT_READY : node->Problem;
}

} // namespace

// Walks Enum three levels deep (enumerator, device, instance) and builds a multi-string of
// instance paths, leaving out hidden keys; PLUGPLAY_LIST_PRESENT also needs a reported node in the
// tree, PLUGPLAY_LIST_CLASS a ClassGUID matching the query's.
NTSTATUS GetDeviceList(const Request& r, ULONG_PTR* information) {
    const auto* query = InputOf<PLUGPLAY_DEVICE_LIST_QUERY>(r);
    if (!query) return STATUS_INVALID_PARAMETER;
    bool byClass = query->Flags & PLUGPLAY_LIST_CLASS;
    // Both sides are upper-cased, so the case of the stored GUID text does not matter.
    std::u16string wanted = Upcase(GuidText(query->ClassGuid));
    std::u16string list;
    for (const std::u16string& enumerator : RegistrySubkeys(kEnumKey)) {
        for (const std::u16string& device : RegistrySubkeys(kEnumKey + enumerator)) {
            for (const std::u16string& instance : RegistrySubkeys(kEnumKey + enumerator + u"\\" + device)) {
                std::u16string path = enumerator + u"\\" + device + u"\\" + instance;
                std::u16string key = kEnumKey + path;
                if (DeviceKeyHidden(key)) continue;
                if (query->Flags & PLUGPLAY_LIST_PRESENT) {
                    // The lock is taken for each instance and only for the tree lookup; the
                    // registry reads stay outside it.
                    std::lock_guard<std::mutex> guard(Pnpm().Lock);
                    DeviceNode* node = FindNode(Pnpm().Root, path);
                    if (!node || !node->Reported) continue;
                }
                if (byClass) {
                    std::vector<std::u16string> guid = RegistryStrings(key, u"ClassGUID");
                    if (guid.empty() || Upcase(guid.front()) != wanted) continue;
                }
                list += Upcase(path) + u'\0'; // instance ids in upper case, as Windows reports them
            }
        }
    }
    // The closing zero ends the multi-string; with no devices the list is that single zero, two
    // bytes.
    list += u'\0';
    // Each path counts its characters plus its zero, then one more zero: two 11-character paths
    // give 25 characters, 50 bytes.
    ULONG length = (ULONG)(list.size() * 2);
    if (r.OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* reply = static_cast<PLUGPLAY_DEVICE_LIST*>(r.Buffer);
    reply->Length = length;
    // When the list does not fit, only Length is returned with STATUS_BUFFER_OVERFLOW, so the
    // caller can size a second call.
    if (r.OutputLength < FIELD_OFFSET(PLUGPLAY_DEVICE_LIST, List) + length) {
        *information = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(reply->List, list.data(), length);
    *information = FIELD_OFFSET(PLUGPLAY_DEVICE_LIST, List) + length;
    return STATUS_SUCCESS;
}

NTSTATUS GetProperty(const Request& r, ULONG_PTR* information) {
    const auto* query = InputOf<PLUGPLAY_PROPERTY_QUERY>(r);
    std::u16string path;
    if (!query || !FieldText(query->InstancePath, &path)) return STATUS_INVALID_PARAMETER;
    const PropertyName* property = FindProperty(query->Property);
    if (!property) return STATUS_INVALID_PARAMETER;
    // An empty key means no usable device under that path.
    std::u16string key = UsableDeviceKey(path);
    if (key.empty()) return STATUS_NO_SUCH_DEVICE;
    ULONG type = 0;
    std::vector<UCHAR> data;
    // The value is returned with the type and bytes as stored, whatever the table says its type
    // should be.
    if (!ReadRegistryValue(key, property->Value, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (r.OutputLength < FIELD_OFFSET(PLUGPLAY_PROPERTY_DATA, Data)) return STATUS_BUFFER_TOO_SMALL;
    auto* reply = static_cast<PLUGPLAY_PROPERTY_DATA*>(r.Buffer);
    reply->Type = type;
    reply->Length = (ULONG)data.size();
    // As with the device list, Type and Length are filled whenever the header fits, and
    // STATUS_BUFFER_OVERFLOW tells the caller how much Data to make room for.
    if (r.OutputLength < FIELD_OFFSET(PLUGPLAY_PROPERTY_DATA, Data) + data.size()) {
        *information = FIELD_OFFSET(PLUGPLAY_PROPERTY_DATA, Data);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(reply->Data, data.data(), data.size());
    *information = FIELD_OFFSET(PLUGPLAY_PROPERTY_DATA, Data) + data.size();
    return STATUS_SUCCESS;
}

NTSTATUS SetProperty(const Request& r, ULONG_PTR* information) {
    const auto* set = InputOf<PLUGPLAY_PROPERTY_QUERY>(r);
    std::u16string path;
    if (!set || r.InputLength < FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data) || !FieldText(set->InstancePath, &path))
        return STATUS_INVALID_PARAMETER;
    const auto* value = &static_cast<const PLUGPLAY_PROPERTY_SET*>(r.Buffer)->Value;
    const PropertyName* property = FindProperty(set->Property);
    // Length must fit in the input after the header, so Data is never read past what the caller
    // sent.
    if (!property || value->Length > r.InputLength - FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data))
        return STATUS_INVALID_PARAMETER;
    std::u16string key = UsableDeviceKey(path);
    if (key.empty()) return STATUS_NO_SUCH_DEVICE;
    *information = 0;
    // A zero length deletes the value; deleting one that is not there still succeeds.
    if (value->Length == 0) {
        NTSTATUS status = DeleteRegistryValue(key, property->Value);
        return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
    }
    // Any other value must carry the table's type for that property and be well formed before it
    // is written.
    if (value->Type != property->Type || !WellFormed(value->Type, value->Data, value->Length))
        return STATUS_INVALID_PARAMETER;
    return WriteRegistryValue(key, property->Value, value->Type, value->Data, value->Length);
}

// Creates a root-enumerated device's Enum key marked Phantom, which hides it from lists until
// RegisterDevice clears the mark.
NTSTATUS CreateDevice(const Request& r, ULONG_PTR* information) {
    const auto* create = InputOf<PLUGPLAY_CREATE_DEVICE>(r);
    std::u16string name, className;
    if (!create || !FieldText(create->Name, &name) || !FieldText(create->ClassName, &className))
        return STATUS_INVALID_PARAMETER;
    if (r.OutputLength < sizeof(PLUGPLAY_DEVICE_PATH)) return STATUS_BUFFER_TOO_SMALL;
    std::u16string path;
    // With PLUGPLAY_CREATE_GENERATE_ID the name is only the device part below Root and the
    // instance is the next free number: "mydev" gives Root\MYDEV\0000 when nothing is there yet.
    // The name is checked with a sample 0000 instance before the real one is chosen.
    if (create->Flags & PLUGPLAY_CREATE_GENERATE_ID) {
        std::u16string enumerator = Upcase(name);
        if (!ValidInstancePath(u"Root\\" + enumerator + u"\\0000")) return STATUS_OBJECT_NAME_INVALID;
        std::u16string instance = FreeInstance(kEnumKey + std::u16string(u"Root\\") + enumerator);
        if (instance.empty()) return STATUS_INSUFFICIENT_RESOURCES;
        path = u"Root\\" + enumerator + u"\\" + instance;
    } else {
        // Only the root enumerator's devices can be made: any other bus reports its own.
        if (!ValidInstancePath(name) || Upcase(name.substr(0, 5)) != u"ROOT\\") return STATUS_OBJECT_NAME_INVALID;
        // Any existing key, by KeyExists' rule, is a collision.
        if (KeyExists(kEnumKey + name)) return STATUS_OBJECT_NAME_COLLISION;
        path = name;
    }
    std::u16string key = kEnumKey + path;
    ULONG phantom = 1;
    // Phantom is written first, so the device is hidden while its other values are written; if any
    // write fails the whole key is deleted.
    NTSTATUS status = WriteRegistryValue(key, u"Phantom", REG_DWORD, &phantom, sizeof(phantom));
    if (NT_SUCCESS(status)) status = WriteRegistryKey(key, {{u"ClassGUID", {GuidText(create->ClassGuid)}, REG_SZ}});
    if (NT_SUCCESS(status) && !className.empty()) status = WriteRegistryKey(key, {{u"Class", {className}, REG_SZ}});
    if (!NT_SUCCESS(status)) {
        DeleteRegistryTree(key);
        return status;
    }
    // The caller gets the instance path in upper case, as the device list reports it.
    SetField(static_cast<PLUGPLAY_DEVICE_PATH*>(r.Buffer)->InstancePath, Upcase(path));
    *information = sizeof(PLUGPLAY_DEVICE_PATH);
    return STATUS_SUCCESS;
}

// Only a Phantom key can be registered: an existing key without the mark is a collision, no key at
// all is no such device.
NTSTATUS RegisterDevice(const Request& r, ULONG_PTR* information) {
    const auto* device = InputOf<PLUGPLAY_DEVICE_PATH>(r);
    std::u16string path;
    if (!device || !FieldText(device->InstancePath, &path) || !ValidInstancePath(path)) return STATUS_INVALID_PARAMETER;
    std::u16string key = kEnumKey + path;
    if (!RegistryDword(key, u"Phantom", 0))
        return KeyExists(key) ? STATUS_OBJECT_NAME_COLLISION : STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = DeleteRegistryValue(key, u"Phantom");
    if (!NT_SUCCESS(status)) return status;
    // Clearing Phantom and enumerating the root on the PnP thread brings the device into the tree
    // before the request returns.
    RunAndWait([] { EnumerateBus(Pnpm().Root); });
    *information = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(const Request& r, ULONG_PTR* information) {
    const auto* device = InputOf<PLUGPLAY_DEVICE_PATH>(r);
    std::u16string path;
    if (!device || !FieldText(device->InstancePath, &path) || !ValidInstancePath(path)) return STATUS_INVALID_PARAMETER;
    std::u16string key = kEnumKey + path;
    // A device already flagged CONFIGFLAG_REMOVED counts as gone.
    if (!KeyExists(key) || (RegistryDword(key, u"ConfigFlags", 0) & CONFIGFLAG_REMOVED)) return STATUS_NO_SUCH_DEVICE;
    bool restart = false;
    NTSTATUS status = STATUS_SUCCESS;
    RunAndWait([&] {
        DeviceNode* node = FindNode(Pnpm().Root, path);
        // A device with no node, or with a removed node, has its keys deleted at once.
        if (node && node->State != DeviceNodeState::Removed && !NT_SUCCESS(RemoveReportedNode(node))) {
            // Its drivers refused: the device stays until the system starts again, its keys go then.
            ULONG flags = RegistryDword(key, u"ConfigFlags", 0) | CONFIGFLAG_REMOVED;
            // The status of this flag write is what the request returns.
            status = WriteRegistryValue(key, u"ConfigFlags", REG_DWORD, &flags, sizeof(flags));
            restart = true;
            return;
        }
        // DeleteDeviceKeys also removes the device's driver key below Class when Driver names one.
        DeleteDeviceKeys(key);
        // Enumerating the parent again drops the removed device from the tree.
        if (node) EnumerateBus(node->Parent);
    });
    if (!NT_SUCCESS(status)) return status;
    return ReplyRestart(r, information, restart);
}

// Copies a driver package's values (read from its key named after the INF) into the class key, a
// driver key and the device's key, then loads the service if needed and starts the device with it.
NTSTATUS InstallDriver(const Request& r, ULONG_PTR* information) {
    const auto* install = InputOf<PLUGPLAY_INSTALL_DRIVER>(r);
    std::u16string path, infName;
    if (!install || !FieldText(install->InstancePath, &path) || !FieldText(install->InfName, &infName) ||
        !PlainFileName(infName))
        return STATUS_INVALID_PARAMETER;
    if (r.OutputLength < sizeof(PLUGPLAY_RESTART)) return STATUS_BUFFER_TOO_SMALL;
    std::u16string key = UsableDeviceKey(path);
    if (key.empty()) return STATUS_NO_SUCH_DEVICE;
    // Values missing from the package read as empty strings; only Service and ClassGuid are
    // required.
    std::u16string package = kDriverPackagesKey + infName;
    auto text = [&](const char16_t* name) {
        std::vector<std::u16string> strings = RegistryStrings(package, name);
        return strings.empty() ? std::u16string() : strings.front();
    };
    std::u16string service = text(u"Service"), classGuid = text(u"ClassGuid");
    if (service.empty() || classGuid.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

    // The driver key: the device's own when it is of this class already, else the next free one.
    std::vector<std::u16string> driver = RegistryStrings(key, u"Driver");
    std::u16string driverName;
    // The prefix "{guid}\" is compared case-insensitively: a Driver of "{abc}\0003" with a class
    // GUID of "{ABC}" keeps 0003.
    if (!driver.empty() && Upcase(driver.front().substr(0, classGuid.size() + 1)) == Upcase(classGuid + u"\\"))
        driverName = driver.front();
    else
        driverName = classGuid + u"\\" + FreeInstance(kClassKey + classGuid);
    // The class key is written first, then the driver key, then the device's own values; the first
    // failure ends the request.
    NTSTATUS status = WriteRegistryKey(kClassKey + classGuid, {{u"Class", {text(u"Class")}, REG_SZ}});
    if (NT_SUCCESS(status))
        status = WriteRegistryKey(kClassKey + driverName, {{u"InfPath", {infName}, REG_SZ},
                                                           {u"InfSection", {text(u"InstallSection")}, REG_SZ},
                                                           {u"MatchingDeviceId", {text(u"MatchingId")}, REG_SZ},
                                                           {u"DriverDesc", {text(u"DriverDesc")}, REG_SZ},
                                                           {u"DriverVersion", {text(u"DriverVersion")}, REG_SZ},
                                                           {u"ProviderName", {text(u"Provider")}, REG_SZ}});
    if (NT_SUCCESS(status))
        status = WriteRegistryKey(key, {{u"Service", {service}, REG_SZ},
                                        {u"ClassGUID", {classGuid}, REG_SZ},
                                        {u"Class", {text(u"Class")}, REG_SZ},
                                        {u"Driver", {driverName}, REG_SZ},
                                        {u"DeviceDesc", {text(u"DriverDesc")}, REG_SZ},
                                        {u"Mfg", {text(u"Mfg")}, REG_SZ}});
    ULONG configFlags = 0;
    // ConfigFlags is reset to zero, clearing CONFIGFLAG_REMOVED along with any other flag.
    if (NT_SUCCESS(status)) status = WriteRegistryValue(key, u"ConfigFlags", REG_DWORD, &configFlags, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;

    // The service's driver is loaded when it does not run (on the PnP thread, where drivers start and are
    // offered their devices), then the device is started with it.
    bool restart = false;
    // status and restart are captured by reference; RunAndWait waits for the action, so they are
    // read only after it has set them.
    RunAndWait([&] {
        bool loadedNow = false;
        // StartedDriver returns a referenced driver object, released at once since only its
        // presence matters here.
        if (PDRIVER_OBJECT running = StartedDriver(service)) {
            ObDereferenceObject(running);
        } else {
            std::u16string serviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
            // The string carries no zero of its own; both lengths are in bytes.
            UNICODE_STRING name{(USHORT)(serviceKey.size() * 2), (USHORT)(serviceKey.size() * 2),
                                const_cast<PWCHAR>(serviceKey.data())};
            status = ZwLoadDriver(&name);
            // An image already loaded counts as loaded.
            if (status == STATUS_IMAGE_ALREADY_LOADED) status = STATUS_SUCCESS;
            if (!NT_SUCCESS(status)) return;
            loadedNow = true; // and offered the devices waiting for it, this one too
        }
        DeviceNode* node = FindNode(Pnpm().Root, path);
        if (!node) {
            status = STATUS_SUCCESS; // registered but not reported (yet): it starts when it is
            return;
        }
        // A driver loaded just now has already been offered this device; when that started it,
        // nothing more is done.
        if (loadedNow && node->State == DeviceNodeState::Started) {
            status = STATUS_SUCCESS;
            return;
        }
        status = StartWithNewDriver(node, &restart);
    });
    if (!NT_SUCCESS(status)) return status;
    return ReplyRestart(r, information, restart);
}

} // namespace plugplay
} // namespace ntos
