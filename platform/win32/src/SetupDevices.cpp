// SetupAPI's device information sets: listing the devices of a class, creating, registering and removing
// root-enumerated devices, and their registry properties, all carried out by the PnP manager.
#include "SetupDeviceSets.h"

#include "InfText.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

namespace win32 {
namespace setup {
namespace {

// Every handle that SetupDiCreateDeviceInfoList or SetupDiGetClassDevsW returns is inserted here,
// and SetupDiDestroyDeviceInfoList erases it. SetOf accepts a handle only when its pointer is in
// this set, so a destroyed set's handle is refused by comparing the pointer, without reading
// through it. In this file the set is read and changed only under SetupLock.
std::set<DeviceSet*>& LiveSets() {
    static std::set<DeviceSet*> sets;
    return sets;
}

// Source of DevInst numbers. It starts at 1 and only counts up, so no two elements made in one
// process share a number. ElementOf matches this number as well as the element's address, so a
// stale SP_DEVINFO_DATA fails even when a new element reuses the same memory. The counter is
// atomic because SetupDiGetClassDevsW adds elements before it takes SetupLock.
std::atomic<DWORD> g_NextDevInst{1};

// A property id and the registry type its value is sent as. SetupDiSetDeviceRegistryPropertyW uses
// the type to decide how it checks and terminates the caller's bytes.
struct SettableProperty {
    DWORD Property;
    ULONG Type;
};
// What SetupDiSetDeviceRegistryPropertyW may set; the service, class and driver only come with a driver.
const SettableProperty kSettable[] = {
    {SPDRP_DEVICEDESC, REG_SZ},         {SPDRP_HARDWAREID, REG_MULTI_SZ},   {SPDRP_COMPATIBLEIDS, REG_MULTI_SZ},
    {SPDRP_CONFIGFLAGS, REG_DWORD},     {SPDRP_FRIENDLYNAME, REG_SZ},       {SPDRP_LOCATION_INFORMATION, REG_SZ},
    {SPDRP_UPPERFILTERS, REG_MULTI_SZ}, {SPDRP_LOWERFILTERS, REG_MULTI_SZ},
};
// Properties SetupDiGetDeviceRegistryPropertyW will ask the PnP manager for. Any other id fails
// with ERROR_INVALID_REG_PROPERTY and sends no request. Unlike kSettable, this list includes the
// driver-related ones (service, class, driver, manufacturer).
const DWORD kReadable[] = {SPDRP_DEVICEDESC,
                           SPDRP_HARDWAREID,
                           SPDRP_COMPATIBLEIDS,
                           SPDRP_SERVICE,
                           SPDRP_CLASS,
                           SPDRP_CLASSGUID,
                           SPDRP_DRIVER,
                           SPDRP_CONFIGFLAGS,
                           SPDRP_MFG,
                           SPDRP_FRIENDLYNAME,
                           SPDRP_LOCATION_INFORMATION,
                           SPDRP_UPPERFILTERS,
                           SPDRP_LOWERFILTERS};

// The set owns the element through a unique_ptr, so the returned address stays the same while the
// vector grows. It stays valid until the element is erased or its set destroyed, and FillData
// hands that address out as Reserved.
DeviceElement* AddElement(DeviceSet* set, const std::u16string& path, const GUID& classGuid, bool unregistered) {
    auto element = std::make_unique<DeviceElement>();
    element->InstancePath = path;
    element->ClassGuid = classGuid;
    // Post-increment, so the first element of the process gets DevInst 1.
    element->DevInst = g_NextDevInst++;
    element->Unregistered = unregistered;
    set->Devices.push_back(std::move(element));
    return set->Devices.back().get();
}

// The device's class as its ClassGUID property names it (zero when none).
GUID ClassOf(const std::u16string& path) {
    // A failed request, or a value whose type is not REG_SZ, leaves the zero GUID.
    ULONG type = 0;
    std::vector<UCHAR> data;
    GUID guid{};
    if (NT_SUCCESS(plugplay::Property(path, SPDRP_CLASSGUID, &type, &data)) && type == REG_SZ) {
        // Characters are data.size()/2, so an odd trailing byte is dropped. For example, 78 bytes
        // (a 38-character GUID plus its zero) give 39 characters.
        std::u16string text(data.size() / 2, u'\0');
        std::memcpy(text.data(), data.data(), text.size() * 2);
        // c_str() makes a new string that stops at the first zero, so the 39-character text above
        // reaches ParseGuid as the 38 characters it requires. Text that ParseGuid rejects leaves
        // guid zero, because ParseGuid writes only after every check passes.
        ParseGuid(text.c_str(), &guid);
    }
    return guid;
}

// Deletes a device this set created and never registered (a phantom left to nobody).
void DropUnregistered(const DeviceElement& element) {
    // Listed devices, registered ones and removed ones have Unregistered false, so only a device
    // this set created and never registered is deleted.
    if (!element.Unregistered) return;
    PLUGPLAY_DEVICE_PATH device{};
    // When the path does not fit the request, nothing is sent.
    if (!plugplay::CopyText(device.InstancePath, element.InstancePath)) return;
    std::vector<UCHAR> reply;
    // The result is not checked: destroying the set or deleting the element reports success either
    // way.
    plugplay::Send(IOCTL_PLUGPLAY_REMOVE_DEVICE, device, &reply);
}

// Returns -1 for anything that is not a hex digit. ParseGuid treats a negative result as a
// refusal.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Removes the device through the PnP manager. A device with no stored removal parameters is
// removed globally.
BOOL RemoveDevice(DeviceElement* element) {
    if (element->HasRemoveParams && element->RemoveParams.Scope != DI_REMOVEDEVICE_GLOBAL)
        return FailWithError(ERROR_INVALID_PARAMETER); // hardware profiles are not kept
    PLUGPLAY_DEVICE_PATH device{};
    if (!plugplay::CopyText(device.InstancePath, element->InstancePath)) return FailWithError(ERROR_NO_SUCH_DEVINST);
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_REMOVE_DEVICE, device, &reply);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    PLUGPLAY_RESTART restart{};
    // A reply shorter than PLUGPLAY_RESTART leaves the rest zero, so an empty reply means no
    // restart is needed.
    std::memcpy(&restart, reply.data(), std::min(reply.size(), sizeof(restart)));
    // The flag only accumulates, and nothing in this file clears it.
    // SetupDiGetDeviceInstallParamsW reports it.
    if (restart.RestartNeeded) element->InstallFlags |= DI_NEEDREBOOT;
    // The device is gone, so destroying the set must not send a second removal for it.
    element->Unregistered = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Only an element this set created and has not registered or removed can be registered. Listed
// devices get ERROR_DEVINST_ALREADY_EXISTS.
BOOL RegisterDevice(DeviceElement* element) {
    if (!element->Unregistered) return FailWithError(ERROR_DEVINST_ALREADY_EXISTS);
    PLUGPLAY_DEVICE_PATH device{};
    if (!plugplay::CopyText(device.InstancePath, element->InstancePath)) return FailWithError(ERROR_NO_SUCH_DEVINST);
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_REGISTER_DEVICE, device, &reply);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    // Cleared so that destroying the set or deleting the element keeps the device that is now
    // registered.
    element->Unregistered = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

// A function-local static, constructed on first use, so every caller gets the same mutex whatever
// the order of static initialisation.
std::mutex& SetupLock() {
    static std::mutex lock;
    return lock;
}

// A handle that is not in LiveSets, such as INVALID_HANDLE_VALUE, null or a destroyed set, gets
// ERROR_INVALID_HANDLE. Callers hold SetupLock across this check and their use of the set, so a
// concurrent destroy cannot free the set in between.
DeviceSet* SetOf(HDEVINFO handle) {
    auto* set = static_cast<DeviceSet*>(handle);
    if (!LiveSets().count(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// Searches only this set's elements, one by one, so an element that belongs to another set is
// refused as well.
DeviceElement* ElementOf(DeviceSet* set, PSP_DEVINFO_DATA data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    for (auto& element : set->Devices) {
        if ((ULONG_PTR)element.get() == data->Reserved && element->DevInst == data->DevInst) return element.get();
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// cbSize is left as the caller set it. Reserved carries the element's address and DevInst its
// number, the pair that ElementOf checks later.
void FillData(const DeviceElement& element, PSP_DEVINFO_DATA data) {
    data->ClassGuid = element.ClassGuid;
    data->DevInst = element.DevInst;
    data->Reserved = (ULONG_PTR)&element;
}

// Three statuses get setup-specific errors; all others go through RtlNtStatusToDosError.
DWORD DeviceError(NTSTATUS status) {
    switch (status) {
    case STATUS_NO_SUCH_DEVICE: return ERROR_NO_SUCH_DEVINST;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_DEVINST_ALREADY_EXISTS;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_DEVINST_NAME;
    default: return RtlNtStatusToDosError(status);
    }
}

bool ParseGuid(const std::u16string& text, GUID* guid) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') return false;
    // Dash positions in the 38-character form: 1+8=9, 9+1+4=14, 14+1+4=19, 19+1+4=24.
    const int dashes[] = {9, 14, 19, 24};
    for (int d : dashes) {
        if (text[d] != u'-') return false;
    }
    // Gathers the 32 hex digits: 36 inner characters minus 4 dashes.
    std::u16string hex;
    for (size_t i = 1; i < 37; i++) {
        if (std::find(std::begin(dashes), std::end(dashes), (int)i) != std::end(dashes)) continue;
        if (HexDigit(text[i]) < 0) return false;
        hex += text[i];
    }
    // Reads digits most significant first, starting at position at. The widest read is 8 digits,
    // which fits easily in 64 bits.
    auto value = [&](size_t at, size_t digits) {
        uint64_t v = 0;
        for (size_t i = 0; i < digits; i++) v = (v << 4) | (uint64_t)HexDigit(hex[at + i]);
        return v;
    };
    // For example, "{00000001-0002-0003-0405-060708090A0B}" gives Data1 1, Data2 2, Data3 3 and
    // Data4 {4,5,6,7,8,9,0x0A,0x0B}.
    guid->Data1 = (ULONG)value(0, 8);
    guid->Data2 = (USHORT)value(8, 4);
    guid->Data3 = (USHORT)value(12, 4);
    // Data4 takes the last 16 digits in pairs, including the four digits between the third and
    // fourth dashes.
    for (int i = 0; i < 8; i++) guid->Data4[i] = (UCHAR)value(16 + 2 * i, 2);
    return true;
}

} // namespace setup
} // namespace win32

using namespace win32;
using namespace win32::setup;

// Makes an empty set. When a class is given, later SetupDiCreateDeviceInfoW calls must name the
// same class or fail with ERROR_CLASS_MISMATCH. The set is built before the lock and becomes
// visible only once it is inserted.
extern "C" HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND) {
    auto* set = new DeviceSet;
    if (ClassGuid) {
        set->HasClass = true;
        set->ClassGuid = *ClassGuid;
    }
    std::lock_guard<std::mutex> guard(SetupLock());
    LiveSets().insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Lists the PnP manager's devices into a new set, optionally filtered by class, by presence and by
// enumerator prefix.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (Flags & DIGCF_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_FLAGS); // device interfaces are not listed here
        return INVALID_HANDLE_VALUE;
    }
    // DIGCF_ALLCLASSES overrides ClassGuid: the list is not filtered by class, and the set gets no
    // class to enforce.
    bool allClasses = Flags & DIGCF_ALLCLASSES;
    if (!ClassGuid && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::u16string> paths;
    // DIGCF_PRESENT is passed on as the present-only choice.
    NTSTATUS status = plugplay::DeviceList(allClasses ? nullptr : ClassGuid, (Flags & DIGCF_PRESENT) != 0, &paths);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceSet;
    if (!allClasses) {
        set->HasClass = true;
        set->ClassGuid = *ClassGuid;
    }
    // Both sides are uppercased, so the enumerator matches without regard to case.
    std::u16string enumerator = Enumerator ? inf::Upper(Enumerator) : std::u16string();
    for (const std::u16string& path : paths) {
        // The enumerator is the path before its first backslash. For example, "root" keeps
        // "ROOT\SYSTEM\0000". A path with no backslash is compared as a whole.
        if (!enumerator.empty() && inf::Upper(path.substr(0, path.find(u'\\'))) != enumerator) continue;
        // With all classes, each device's class comes from its ClassGUID property, or zero. Listed
        // elements are never Unregistered, so destroying this set never deletes them.
        AddElement(set, path, allClasses ? ClassOf(path) : *ClassGuid, false);
    }
    // The set is published only once it is filled, which is why the elements were added without
    // the lock.
    std::lock_guard<std::mutex> guard(SetupLock());
    LiveSets().insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Unpublishes the set under the lock and frees it after the lock is released.
extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::unique_ptr<DeviceSet> owned;
    {
        std::lock_guard<std::mutex> guard(SetupLock());
        DeviceSet* set = SetOf(DeviceInfoSet);
        if (!set) return FALSE;
        LiveSets().erase(set);
        // From here on, SetOf refuses the handle in every thread. The set and its elements are
        // freed when owned goes out of scope, after the removals below.
        owned.reset(set);
    }
    // Removal requests go out without SetupLock held, so other sets stay usable meanwhile.
    for (auto& element : owned->Devices) DropUnregistered(*element);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// MemberIndex is a position in Devices. Deleting an element shifts every later index down by one.
extern "C" BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->Devices.size()) return FailWithError(ERROR_NO_MORE_ITEMS);
    FillData(*set->Devices[MemberIndex], DeviceInfoData);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                                                PCWSTR DeviceDescription, HWND, DWORD CreationFlags,
                                                PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceName || !ClassGuid) return FailWithError(ERROR_INVALID_PARAMETER);
    // DICD_INHERIT_CLASSDRVS is accepted here, but the creation request passes on only
    // DICD_GENERATE_ID.
    if (CreationFlags & ~(DICD_GENERATE_ID | DICD_INHERIT_CLASSDRVS)) return FailWithError(ERROR_INVALID_FLAGS);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    if (set->HasClass && std::memcmp(&set->ClassGuid, ClassGuid, sizeof(GUID)) != 0)
        return FailWithError(ERROR_CLASS_MISMATCH);
    PLUGPLAY_CREATE_DEVICE create{};
    create.Flags = (CreationFlags & DICD_GENERATE_ID) ? PLUGPLAY_CREATE_GENERATE_ID : 0;
    // A name that does not fit the request fails as an invalid name.
    if (!plugplay::CopyText(create.Name, DeviceName)) return FailWithError(ERROR_INVALID_DEVINST_NAME);
    create.ClassGuid = *ClassGuid;
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_CREATE_DEVICE, create, &reply);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    PLUGPLAY_DEVICE_PATH made{};
    // A reply shorter than the structure leaves the path zero-filled.
    std::memcpy(&made, reply.data(), std::min(reply.size(), sizeof(made)));
    // Forces a terminator, so building the string below stops inside the array.
    made.InstancePath[PLUGPLAY_MAX_INSTANCE_ID - 1] = 0;
    // Marked Unregistered: the device is deleted with the set or element unless DIF_REGISTERDEVICE
    // runs first.
    DeviceElement* element = AddElement(set, std::u16string(made.InstancePath), *ClassGuid, true);
    if (DeviceDescription) {
        PLUGPLAY_PROPERTY_SET property{};
        std::u16string description = DeviceDescription;
        // The input is the header up to Value.Data, followed by the UTF-16 text and its zero. For
        // example, "Demo" gives 5 characters, so 10 bytes follow the header.
        std::vector<UCHAR> input(FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data) + (description.size() + 1) * 2);
        plugplay::CopyText(property.Target.InstancePath, element->InstancePath);
        property.Target.Property = SPDRP_DEVICEDESC;
        property.Value.Type = REG_SZ;
        property.Value.Length = (ULONG)(description.size() + 1) * 2;
        std::memcpy(input.data(), &property, FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data));
        std::memcpy(input.data() + FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data), description.c_str(),
                    property.Value.Length);
        // The result is not checked: creation reports success whether or not the description was
        // stored.
        plugplay::Send(IOCTL_PLUGPLAY_SET_PROPERTY, input.data(), input.size(), &reply);
    }
    if (DeviceInfoData) FillData(*element, DeviceInfoData);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiDeleteDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
    // Taking the unique_ptr out of the set before erasing keeps the element alive, so
    // DropUnregistered can run after the lock is released.
    std::unique_ptr<DeviceElement> owned;
    {
        std::lock_guard<std::mutex> guard(SetupLock());
        DeviceSet* set = SetOf(DeviceInfoSet);
        if (!set) return FALSE;
        DeviceElement* element = ElementOf(set, DeviceInfoData);
        if (!element) return FALSE;
        auto it =
            std::find_if(set->Devices.begin(), set->Devices.end(), [&](const auto& e) { return e.get() == element; });
        owned = std::move(*it);
        // Later SP_DEVINFO_DATA for this element fail in ElementOf, and later elements'
        // enumeration indices drop by one.
        set->Devices.erase(it);
    }
    DropUnregistered(*owned);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                                   PDWORD RequiredSize) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    DeviceElement* element = set ? ElementOf(set, DeviceInfoData) : nullptr;
    if (!element) return FALSE;
    // Counts characters including the zero. For example, "ROOT\X\0000" is 11 characters, so needed
    // is 12.
    DWORD needed = (DWORD)element->InstancePath.size() + 1;
    if (RequiredSize) *RequiredSize = needed;
    // RequiredSize is already set, so a call with a null buffer serves as a size query that fails
    // with ERROR_INSUFFICIENT_BUFFER.
    if (!DeviceInstanceId || DeviceInstanceIdSize < needed) return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::copy(element->InstancePath.begin(), element->InstancePath.end(), DeviceInstanceId);
    DeviceInstanceId[needed - 1] = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize) {
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(SetupLock());
        DeviceSet* set = SetOf(DeviceInfoSet);
        DeviceElement* element = set ? ElementOf(set, DeviceInfoData) : nullptr;
        if (!element) return FALSE;
        // Only the path is copied under the lock. The request below runs without it, so deleting
        // the element meanwhile does not affect this call.
        path = element->InstancePath;
    }
    if (std::find(std::begin(kReadable), std::end(kReadable), Property) == std::end(kReadable))
        return FailWithError(ERROR_INVALID_REG_PROPERTY);
    // A null buffer with size zero is a size query.
    if (!PropertyBuffer && PropertyBufferSize) return FailWithError(ERROR_INVALID_USER_BUFFER);
    ULONG type = 0;
    std::vector<UCHAR> data;
    NTSTATUS status = plugplay::Property(path, Property, &type, &data);
    // A property the device does not have fails with ERROR_INVALID_DATA rather than a not-found
    // error.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return FailWithError(ERROR_INVALID_DATA);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    if (PropertyRegDataType) *PropertyRegDataType = type;
    if (RequiredSize) *RequiredSize = (DWORD)data.size();
    // The type and required size are written before this check, so a size query gets both. An
    // empty value succeeds with nothing copied.
    if (PropertyBufferSize < data.size()) return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    if (!data.empty()) std::memcpy(PropertyBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, const BYTE* PropertyBuffer,
                                                         DWORD PropertyBufferSize) {
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(SetupLock());
        DeviceSet* set = SetOf(DeviceInfoSet);
        DeviceElement* element = set ? ElementOf(set, DeviceInfoData) : nullptr;
        if (!element) return FALSE;
        path = element->InstancePath;
    }
    const SettableProperty* settable = nullptr;
    for (const SettableProperty& s : kSettable) {
        if (s.Property == Property) settable = &s;
    }
    if (!settable) return FailWithError(ERROR_INVALID_REG_PROPERTY);
    // A null buffer with size zero sends an empty value, with no terminator added.
    if (!PropertyBuffer && PropertyBufferSize) return FailWithError(ERROR_INVALID_USER_BUFFER);
    // Strings as callers give them, with or without their last zeros: a string gets its zero, a
    // multi-string its second one.
    std::vector<UCHAR> value(PropertyBuffer, PropertyBuffer + PropertyBufferSize);
    if (settable->Type != REG_DWORD && !value.empty()) {
        // String values are UTF-16, so an odd byte count is refused.
        if (value.size() % 2) return FailWithError(ERROR_INVALID_DATA);
        // True when the UTF-16 unit fromEnd places from the end is zero.
        auto zeroAt = [&](size_t fromEnd) {
            return value.size() >= 2 * fromEnd && value[value.size() - 2 * fromEnd] == 0 &&
                   value[value.size() - 2 * fromEnd + 1] == 0;
        };
        if (!zeroAt(1)) value.insert(value.end(), {0, 0});
        // Examples: REG_SZ "AB" (4 bytes) gains one zero and becomes 6 bytes. REG_MULTI_SZ "A\0"
        // (4 bytes) already ends in a zero, but the unit before it is 'A', so a second zero is
        // added, giving 6 bytes.
        if (settable->Type == REG_MULTI_SZ && !zeroAt(2)) value.insert(value.end(), {0, 0});
    } else if (settable->Type == REG_DWORD && !value.empty() && value.size() != sizeof(DWORD)) {
        return FailWithError(ERROR_INVALID_DATA);
    }
    PLUGPLAY_PROPERTY_SET header{};
    if (!plugplay::CopyText(header.Target.InstancePath, path)) return FailWithError(ERROR_NO_SUCH_DEVINST);
    header.Target.Property = Property;
    header.Value.Type = settable->Type;
    // The length counts any terminators added above.
    header.Value.Length = (ULONG)value.size();
    std::vector<UCHAR> input(FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data) + value.size());
    std::memcpy(input.data(), &header, FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data));
    if (!value.empty())
        std::memcpy(input.data() + FIELD_OFFSET(PLUGPLAY_PROPERTY_SET, Value.Data), value.data(), value.size());
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_SET_PROPERTY, input.data(), input.size(), &reply);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                     DWORD ClassInstallParamsSize) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    // Parameters for the whole set are not kept: every function here works on one device.
    DeviceElement* element = ElementOf(set, DeviceInfoData);
    if (!element) return FALSE;
    // A null parameter pointer with size zero clears the stored removal parameters.
    if (!ClassInstallParams) {
        if (ClassInstallParamsSize) return FailWithError(ERROR_INVALID_PARAMETER);
        element->HasRemoveParams = false;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return FailWithError(ERROR_INVALID_USER_BUFFER);
    // Only removal parameters are kept; every other install function is refused.
    if (ClassInstallParams->InstallFunction != DIF_REMOVE) return FailWithError(ERROR_INVALID_PARAMETER);
    if (ClassInstallParamsSize < sizeof(SP_REMOVEDEVICE_PARAMS)) return FailWithError(ERROR_INVALID_PARAMETER);
    // Copies the header, Scope and HwProfile before the scope is checked.
    std::memcpy(&element->RemoveParams, ClassInstallParams, sizeof(SP_REMOVEDEVICE_PARAMS));
    if (element->RemoveParams.Scope != DI_REMOVEDEVICE_GLOBAL &&
        element->RemoveParams.Scope != DI_REMOVEDEVICE_CONFIGSPECIFIC)
        return FailWithError(ERROR_INVALID_PARAMETER);
    element->HasRemoveParams = true;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Runs one of two functions on one device. DIF_REMOVE uses the scope stored by
// SetupDiSetClassInstallParamsW.
extern "C" BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    DeviceElement* element = ElementOf(set, DeviceInfoData);
    if (!element) return FALSE;
    switch (InstallFunction) {
    case DIF_REGISTERDEVICE: return RegisterDevice(element);
    case DIF_REMOVE: return RemoveDevice(element);
    default: return FailWithError(ERROR_NOT_SUPPORTED);
    }
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                      PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    DeviceElement* element = set ? ElementOf(set, DeviceInfoData) : nullptr;
    if (!element) return FALSE;
    if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // Everything after cbSize is zeroed, and only Flags is filled in. It holds DI_NEEDREBOOT after
    // a removal that needed a restart.
    std::memset(reinterpret_cast<BYTE*>(DeviceInstallParams) + sizeof(DWORD), 0,
                sizeof(SP_DEVINSTALL_PARAMS_W) - sizeof(DWORD));
    DeviceInstallParams->Flags = element->InstallFlags;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
