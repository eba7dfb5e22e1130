// The Service Control Manager's database: one key per service below
// "\Registry\Machine\System\CurrentControlSet\Services", with the values Type, Start, ErrorControl, Group,
// ImagePath, DependOnService, DisplayName, ObjectName and, once the service is marked for deletion, DeleteFlag.
#include "ServiceControl.h"

#include "RegistryAccess.h"

#include <sim/Machine.h>

#include <cstring>
#include <vector>

namespace ntos {
namespace scm {
namespace {

// Root key under which every function here opens or enumerates service keys; a service's path is
// this root, a backslash and its key name.
const char16_t kServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// Leaves *value untouched unless the value exists as a REG_DWORD of exactly four bytes, so a
// caller's preset stays as the default for a missing or malformed value.
void ReadDword(HANDLE key, const char16_t* name, ULONG* value) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (QueryRegistryValue(key, name, &type, &data) && type == REG_DWORD && data.size() == sizeof(ULONG))
        std::memcpy(value, data.data(), sizeof(ULONG));
}

// A string value without its terminator; a multi-string keeps each string's terminator and drops the
// closing empty string.
std::u16string ReadString(HANDLE key, const char16_t* name) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!QueryRegistryValue(key, name, &type, &data) ||
        (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
        return {};
    // The data is taken as raw UTF-16 units with embedded nulls kept, and any odd trailing byte is
    // dropped by the division.
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    if (type == REG_MULTI_SZ) {
        while (text.size() >= 2 && text[text.size() - 1] == u'\0' && text[text.size() - 2] == u'\0') text.pop_back();
        // A list holding no strings, stored as one or two nulls, reduces to a lone null here and
        // is returned empty.
        if (text == std::u16string(1, u'\0')) text.clear();
        return text;
    }
    // For plain strings everything from the first null on is cut, so a stored terminator is not
    // returned.
    size_t end = text.find(u'\0');
    return end == std::u16string::npos ? text : text.substr(0, end);
}

// Deletes a key with all its descendants, depth first, since a key is removed only after its
// subkeys; stops at the first failing status and returns it.
NTSTATUS DeleteTree(HANDLE parent, const std::u16string& name) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenRegistryKey(parent, name, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    std::u16string child;
    while (NT_SUCCESS(status) && RegistrySubkeyName(key, 0, &child)) status = DeleteTree(key, child);
    if (NT_SUCCESS(status)) status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}

} // namespace

// Returns whether the service key opens and, if so, stores in *keyName the name the key itself
// reports, which the other functions take to reach it; *keyName is left unchanged when false is
// returned.
bool FindService(const std::u16string& name, std::u16string* keyName) {
    HANDLE services = nullptr;
    if (!NT_SUCCESS(OpenRegistryKey(nullptr, kServices, KEY_READ, &services))) return false;
    HANDLE key = nullptr;
    bool found = NT_SUCCESS(OpenRegistryKey(services, name, KEY_READ, &key));
    if (found) {
        // Room for the fixed header plus 512 UTF-16 characters of name; a query that fails leaves
        // the service reported as not found.
        std::vector<uint8_t> buffer(sizeof(KEY_BASIC_INFORMATION) + 512 * 2);
        ULONG length = 0;
        found = NT_SUCCESS(ZwQueryKey(key, KeyBasicInformation, buffer.data(), (ULONG)buffer.size(), &length));
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        if (found) keyName->assign(info->Name, info->NameLength / 2);
        ZwClose(key);
    }
    ZwClose(services);
    return found;
}

// True when some service other than except has displayName as its key name or display name,
// compared after Upcase; false if the services root cannot be opened. With except Foo, the key FOO
// is skipped even when its display name matches.
bool DisplayNameTaken(const std::u16string& displayName, const std::u16string& except) {
    HANDLE services = nullptr;
    if (!NT_SUCCESS(OpenRegistryKey(nullptr, kServices, KEY_READ, &services))) return false;
    const std::u16string wanted = Upcase(displayName), skipped = Upcase(except);
    bool taken = false;
    std::u16string name;
    // Stops at the first match; keys that fail to open are passed over.
    for (ULONG i = 0; !taken && RegistrySubkeyName(services, i, &name); i++) {
        if (Upcase(name) == skipped) continue;
        HANDLE key = nullptr;
        if (!NT_SUCCESS(OpenRegistryKey(services, name, KEY_READ, &key))) continue;
        taken = Upcase(name) == wanted || Upcase(ReadString(key, u"DisplayName")) == wanted;
        ZwClose(key);
    }
    ZwClose(services);
    return taken;
}

// Starts from a default ServiceConfig, so absent or mistyped values keep their defaults; any
// nonzero DeleteFlag marks the service for deletion.
NTSTATUS ReadService(const std::u16string& keyName, ServiceConfig* config) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenRegistryKey(nullptr, std::u16string(kServices) + u"\\" + keyName, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    *config = ServiceConfig{};
    ReadDword(key, u"Type", &config->Type);
    ReadDword(key, u"Start", &config->Start);
    ReadDword(key, u"ErrorControl", &config->ErrorControl);
    ReadDword(key, u"Tag", &config->Tag);
    ULONG deleteFlag = 0;
    ReadDword(key, u"DeleteFlag", &deleteFlag);
    config->MarkedForDelete = deleteFlag != 0;
    config->ImagePath = ReadString(key, u"ImagePath");
    config->Group = ReadString(key, u"Group");
    config->Dependencies = ReadString(key, u"DependOnService");
    config->StartName = ReadString(key, u"ObjectName");
    config->DisplayName = ReadString(key, u"DisplayName");
    ZwClose(key);
    return STATUS_SUCCESS;
}

// Empty ImagePath, Group, Dependencies and StartName are not written, so any value already stored
// stays, while DisplayName falls back to the service name.
NTSTATUS WriteService(const std::u16string& name, const ServiceConfig& config) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenRegistryKey(nullptr, std::u16string(kServices) + u"\\" + name, KEY_ALL_ACCESS, &key, true);
    if (!NT_SUCCESS(status)) return status;
    // Every call runs, in list order, before any status is checked, so one failure does not stop
    // later values being written; the first failing status is returned after the key is closed.
    // Dependencies a\0b\0 are written as 5 units, 10 bytes.
    NTSTATUS results[] = {
        SetRegistryDword(key, u"Type", config.Type),
        SetRegistryDword(key, u"Start", config.Start),
        SetRegistryDword(key, u"ErrorControl", config.ErrorControl),
        config.ImagePath.empty() ? STATUS_SUCCESS
                                 : SetRegistryString(key, u"ImagePath", REG_EXPAND_SZ, config.ImagePath),
        config.Group.empty() ? STATUS_SUCCESS : SetRegistryString(key, u"Group", REG_SZ, config.Group),
        // The dependencies carry their terminators already: only the closing empty string is added.
        config.Dependencies.empty()
            ? STATUS_SUCCESS
            : SetRegistryValue(key, u"DependOnService", REG_MULTI_SZ, (config.Dependencies + u'\0').data(),
                               (config.Dependencies.size() + 1) * 2),
        config.StartName.empty() ? STATUS_SUCCESS : SetRegistryString(key, u"ObjectName", REG_SZ, config.StartName),
        SetRegistryString(key, u"DisplayName", REG_SZ, config.DisplayName.empty() ? name : config.DisplayName),
    };
    ZwClose(key);
    for (NTSTATUS result : results) {
        if (!NT_SUCCESS(result)) return result;
    }
    return STATUS_SUCCESS;
}

// Only sets DeleteFlag to 1; the key stays until DeleteMarkedServices removes every key with a
// nonzero flag.
NTSTATUS MarkServiceForDelete(const std::u16string& keyName) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenRegistryKey(nullptr, std::u16string(kServices) + u"\\" + keyName, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = SetRegistryDword(key, u"DeleteFlag", 1);
    ZwClose(key);
    return status;
}

// Removes the named key and its whole subtree from under the services root.
NTSTATUS DeleteServiceKey(const std::u16string& keyName) {
    HANDLE services = nullptr;
    NTSTATUS status = OpenRegistryKey(nullptr, kServices, KEY_ALL_ACCESS, &services);
    if (!NT_SUCCESS(status)) return status;
    status = DeleteTree(services, keyName);
    ZwClose(services);
    return status;
}

// False when there is no machine; otherwise true when the machine reports a driver under this key
// name.
bool DriverRunning(const std::u16string& keyName) {
    Kernel& k = K();
    return k.Machine && k.Machine->Driver(keyName) != nullptr;
}

} // namespace scm

// Names are gathered first and deleted only after the enumeration handle is closed, because
// removing keys while enumerating by index would shift indexes and skip entries; deletion failures
// are ignored.
void DeleteMarkedServices() {
    using namespace scm;
    HANDLE services = nullptr;
    if (!NT_SUCCESS(OpenRegistryKey(nullptr, kServices, KEY_READ, &services))) return;
    std::vector<std::u16string> marked;
    std::u16string name;
    for (ULONG i = 0; RegistrySubkeyName(services, i, &name); i++) {
        HANDLE key = nullptr;
        if (!NT_SUCCESS(OpenRegistryKey(services, name, KEY_READ, &key))) continue;
        ULONG deleteFlag = 0;
        ReadDword(key, u"DeleteFlag", &deleteFlag);
        ZwClose(key);
        if (deleteFlag) marked.push_back(name);
    }
    ZwClose(services);
    for (const std::u16string& service : marked) DeleteServiceKey(service);
}

} // namespace ntos
