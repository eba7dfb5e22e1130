// The requests of "\Device\PlugPlayControl" and what their handlers share: the checked buffers of a
// request, the strings of its records and the names it may carry.
#pragma once

#include "ControlTable.h"
#include "PnpManager.h"

#include <nt/plugplaycontrol.h>

namespace ntos {
namespace plugplay {

// The driver database: one key per package of the driver store, named by its store name ("oemN.inf").
inline const char16_t kDriverPackagesKey[] = u"\\Registry\\Machine\\System\\DriverDatabase\\DriverPackages\\";

using Request = BufferedControl; // the system buffer: input, then the output written over it

// The record of a request's input when the input has at least its size.
template <class T>
const T* InputOf(const Request& r) {
    return r.InputLength >= sizeof(T) ? static_cast<const T*>(r.Buffer) : nullptr;
}

// A string field of a record: up to its zero, which must be inside the field.
bool FieldText(const WCHAR* field, size_t units, std::u16string* text);
template <size_t N>
bool FieldText(const WCHAR (&field)[N], std::u16string* text) {
    return FieldText(field, N, text);
}
// Copies a string into a field (cut to fit, always with its zero).
void SetField(WCHAR* field, size_t units, const std::u16string& text);
template <size_t N>
void SetField(WCHAR (&field)[N], const std::u16string& text) {
    SetField(field, N, text);
}

// An instance path "enumerator\device\instance": three components, none empty, "." or "..", of
// characters above the blank and not '/'.
bool ValidInstancePath(const std::u16string& path);
// A plain file name: not empty, no path separator, drive or stream colon, no "." or ".." alone, no
// wildcards, no control characters.
bool PlainFileName(const std::u16string& name);

std::u16string GuidText(const GUID& guid); // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case

// The Enum key of a device that exists (a phantom too) and was not removed; empty otherwise.
std::u16string UsableDeviceKey(const std::u16string& instancePath);

// The host path of an NT path on the machine's drives ("\??\C:\...", "\DosDevices\C:\...",
// "\GLOBAL??\C:\...", "\SystemRoot\..."); empty when it names none or has a "." or ".." component.
std::string HostPathOf(const std::u16string& ntPath);
// The host folder of a directory id of the system (10 Windows, 11 System32, 12 drivers, 17 INF).
std::string DirIdFolder(ULONG dirId);

NTSTATUS GetDeviceList(const Request& r, ULONG_PTR* information);
NTSTATUS GetProperty(const Request& r, ULONG_PTR* information);
NTSTATUS SetProperty(const Request& r, ULONG_PTR* information);
NTSTATUS CreateDevice(const Request& r, ULONG_PTR* information);
NTSTATUS RegisterDevice(const Request& r, ULONG_PTR* information);
NTSTATUS RemoveDevice(const Request& r, ULONG_PTR* information);
NTSTATUS InstallDriver(const Request& r, ULONG_PTR* information);
NTSTATUS AddDriverPackage(const Request& r, ULONG_PTR* information);
NTSTATUS GetCompatibleDrivers(const Request& r, ULONG_PTR* information);
NTSTATUS DeleteDriverPackage(const Request& r, ULONG_PTR* information);

} // namespace plugplay
} // namespace ntos
