// "\Device\PlugPlayControl": the device through which the setup calls of programs reach the PnP manager.
// Everyone may open it for reading; writing, which every changing request needs, is for SYSTEM and
// administrators (the I/O manager checks the access a request's code names against the handle).
#include "PlugPlayRequests.h"

#include "ControlTable.h"
#include "HostFiles.h"
#include "Io.h"

#include <sim/Verifier.h>
#include <wdmsec.h>

#include <cstring>

namespace ntos {
namespace plugplay {
namespace {

// The descriptor is protected from inheritance, grants generic all to local system and builtin
// administrators, and grants generic read to builtin users.
const char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)";

// One row of the request table, which maps a control code to its handler.
struct RequestEntry {
    ULONG Code;
    bool Changes; // run under the install lock
    NTSTATUS (*Handler)(const Request&, ULONG_PTR*);
};

// Rows marked false only read and run without the install lock, alongside the changing ones.
const RequestEntry kRequests[] = {
    {IOCTL_PLUGPLAY_GET_DEVICE_LIST, false, GetDeviceList},
    {IOCTL_PLUGPLAY_GET_PROPERTY, false, GetProperty},
    {IOCTL_PLUGPLAY_GET_COMPATIBLE_DRIVERS, false, GetCompatibleDrivers},
    {IOCTL_PLUGPLAY_SET_PROPERTY, true, SetProperty},
    {IOCTL_PLUGPLAY_CREATE_DEVICE, true, CreateDevice},
    {IOCTL_PLUGPLAY_REGISTER_DEVICE, true, RegisterDevice},
    {IOCTL_PLUGPLAY_REMOVE_DEVICE, true, RemoveDevice},
    {IOCTL_PLUGPLAY_ADD_DRIVER_PACKAGE, true, AddDriverPackage},
    {IOCTL_PLUGPLAY_INSTALL_DRIVER, true, InstallDriver},
    {IOCTL_PLUGPLAY_DELETE_DRIVER_PACKAGE, true, DeleteDriverPackage},
};

// Create, cleanup and close succeed without any per-handle state.
NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

// Changing requests are serialized on InstallLock, so adding, installing and deleting packages
// never overlap one another.
NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    return DispatchControlTable(irp, kRequests,
                                [](const RequestEntry& entry, const Request& request, ULONG_PTR* information) {
                                    if (!entry.Changes) return entry.Handler(request, information);
                                    std::lock_guard<std::mutex> guard(Pnpm().InstallLock);
                                    return entry.Handler(request, information);
                                });
}

// A path with a "." or ".." component is refused by ValidInstancePath and HostPathOf.
bool HasDotComponent(std::u16string_view path) {
    for (auto part : SplitPath(path)) {
        if (part == u"." || part == u"..") return true;
    }
    return false;
}

// Only the first prefix.size() units are upcased and compared; a shorter text never matches.
bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && Upcase(std::u16string_view(text).substr(0, prefix.size())) == Upcase(prefix);
}

} // namespace

// The text must end with a NUL inside the field's units. An unterminated field returns false and
// leaves text untouched, while an empty field gives an empty string and true.
bool FieldText(const WCHAR* field, size_t units, std::u16string* text) {
    for (size_t i = 0; i < units; i++) {
        if (!field[i]) {
            text->assign(reinterpret_cast<const char16_t*>(field), i);
            return true;
        }
    }
    return false;
}

// At most units - 1 characters are copied, and a NUL always follows. With 4 units, "abcdef" is
// stored as "abc".
void SetField(WCHAR* field, size_t units, const std::u16string& text) {
    size_t n = std::min(units - 1, text.size());
    std::memcpy(field, text.data(), n * 2);
    field[n] = 0;
}

// An accepted path has three parts, such as "ROOT\X\0000". Spaces, control characters, '/', a
// leading or trailing backslash, a doubled backslash, dot components and a path of
// PLUGPLAY_MAX_INSTANCE_ID units or more are refused.
bool ValidInstancePath(const std::u16string& path) {
    if (path.empty() || path.size() >= PLUGPLAY_MAX_INSTANCE_ID) return false;
    for (char16_t c : path) {
        if (c <= u' ' || c == u'/') return false;
    }
    auto parts = SplitPath(path);
    if (parts.size() != 3 || path.front() == u'\\' || path.back() == u'\\' ||
        path.find(u"\\\\") != std::u16string::npos)
        return false;
    return !HasDotComponent(path);
}

// Separators, a drive colon, wildcards, quotes, redirection characters and control characters are
// refused. A space is allowed, unlike in an instance path.
bool PlainFileName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < u' ' || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|')
            return false;
    }
    return true;
}

// The output is the braced lower-case form, 38 characters plus a NUL, which fits the 40-byte
// buffer.
std::u16string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// An Enum key counts as present if it has subkeys or a ClassGUID, HardwareID or Phantom value. A
// key whose ConfigFlags include CONFIGFLAG_REMOVED yields an empty result, as does an invalid
// path.
std::u16string UsableDeviceKey(const std::u16string& instancePath) {
    if (!ValidInstancePath(instancePath)) return {};
    std::u16string key = kEnumKey + instancePath;
    ULONG type;
    std::vector<UCHAR> data;
    bool exists = !RegistrySubkeys(key).empty() || ReadRegistryValue(key, u"ClassGUID", &type, &data) ||
                  ReadRegistryValue(key, u"HardwareID", &type, &data) ||
                  ReadRegistryValue(key, u"Phantom", &type, &data);
    if (!exists || (RegistryDword(key, u"ConfigFlags", 0) & CONFIGFLAG_REMOVED)) return {};
    return key;
}

// "\SystemRoot\" maps below the host folder of drive C plus "/Windows". The 12 units skipped are
// exactly the length of that prefix.
std::string HostPathOf(const std::u16string& ntPath) {
    Kernel& k = K();
    if (HasDotComponent(ntPath)) return {};
    if (StartsWithNoCase(ntPath, u"\\SystemRoot\\")) {
        std::string c = HostDriveFolder(k, 'C');
        return c.empty() ? std::string() : HostPathBelow(c + "/Windows", std::u16string_view(ntPath).substr(12));
    }
    // After a DOS-device prefix, the path must continue with a letter, a colon and a backslash.
    // The rest is resolved below that drive's host folder.
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
        if (!StartsWithNoCase(ntPath, prefix)) continue;
        std::u16string_view rest = std::u16string_view(ntPath).substr(prefix.size());
        if (rest.size() < 3 || rest[1] != u':' || rest[2] != u'\\') return {};
        // Clearing bit 0x20 upcases an ASCII letter, so 'd' becomes 'D'. Other characters fall
        // outside A to Z and are refused.
        char16_t letter = rest[0] & ~0x20;
        if (letter < u'A' || letter > u'Z') return {};
        std::string drive = HostDriveFolder(k, (char)letter);
        return drive.empty() ? std::string() : HostPathBelow(drive, rest.substr(3));
    }
    return {};
}

// Every relative path starts with "\SystemRoot\", so skipping 12 units leaves the part below
// Windows. For WINDOWS nothing is left, which gives the Windows folder itself.
std::string DirIdFolder(ULONG dirId) {
    const char16_t* relative = nullptr;
    switch (dirId) {
    case PLUGPLAY_DIRID_WINDOWS: relative = u"\\SystemRoot\\"; break;
    case PLUGPLAY_DIRID_SYSTEM: relative = u"\\SystemRoot\\System32"; break;
    case PLUGPLAY_DIRID_DRIVERS: relative = u"\\SystemRoot\\System32\\drivers"; break;
    case PLUGPLAY_DIRID_INF: relative = u"\\SystemRoot\\INF"; break;
    default: return {};
    }
    std::string c = HostDriveFolder(K(), 'C');
    if (c.empty()) return {};
    std::u16string_view rest = std::u16string_view(relative).substr(12);
    return HostPathBelow(c + "/Windows", rest);
}

} // namespace plugplay

using namespace plugplay;

// The device is created with the descriptor above, and failure stops the system. Clearing
// DO_DEVICE_INITIALIZING is what allows the device to be opened.
void InitPlugPlayControl(Kernel& k) {
    PnpManagerState& p = *k.PnpManager;
    p.ControlDriver = CreateDriverObject(u"PlugPlay");
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        p.ControlDriver->MajorFunction[major] = DispatchOpenClose;
    p.ControlDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(PLUGPLAY_CONTROL_DEVICE_NAME);
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(kDeviceSddl);
    if (!NT_SUCCESS(IoCreateDeviceSecure(p.ControlDriver, 0, &name, FILE_DEVICE_PLUGPLAY_CONTROL, 0, FALSE, &sddl,
                                         nullptr, &p.ControlDevice)))
        sim::Stop(0xDEAD, 0, "the PnP manager's control device cannot be made");
    p.ControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The call does nothing when the device was never made. Each pointer is cleared after release, so
// a second call returns early.
void StopPlugPlayControl(Kernel& k) {
    PnpManagerState* p = k.PnpManager;
    if (!p || !p->ControlDevice) return;
    IoDeleteDevice(p->ControlDevice);
    p->ControlDevice = nullptr;
    RemoveName(p->ControlDriver);
    Dereference(p->ControlDriver);
    p->ControlDriver = nullptr;
}

} // namespace ntos
