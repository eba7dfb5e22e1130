// The driver store: packages added from their INF (the INF kept in the INF folder as oemN.inf, the
// driver files copied into their destination folder, the service written, the driver recorded in the
// driver database), the drivers of the store that fit a device, and a package's deletion.
#include "PlugPlayRequests.h"

#include "HostFiles.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ntos {
namespace plugplay {
namespace {

namespace fs = std::filesystem;

// Root of the service keys; WriteService appends the package's service name to it.
const char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Only bad() counts as failure, because reading up to the end of the file also sets eof and fail.
// A file that cannot be opened returns false with bytes untouched.
bool ReadWhole(const fs::path& file, std::string* bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes a copy beside the target and renames it over the target: a driver module that runs keeps its
// own (the old) file, as a loaded image does.
bool ReplaceFile(const fs::path& target, const std::string& bytes) {
    // The copy's name is the target's full name plus ".new", so "x.sys" is written as "x.sys.new"
    // in the same folder.
    fs::path temporary = target;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), (std::streamsize)bytes.size());
        if (!out) return false;
    }
    std::error_code error;
    // std::filesystem::rename replaces an existing target. When the rename reports an error, the
    // ".new" copy is removed.
    fs::rename(temporary, target, error);
    if (error) fs::remove(temporary, error);
    return !error;
}

// "oemN.inf" (any case) with N a decimal number.
bool StoreName(const std::u16string& name) {
    // The comparison is on the upcased name, so "Oem12.Inf" passes. Eight units is the shortest
    // form, "OEM" plus one digit plus ".INF", so "oem.inf" fails. The loop checks every unit
    // between the prefix and the suffix.
    std::u16string upper = Upcase(name);
    if (upper.size() < 8 || upper.substr(0, 3) != u"OEM" || upper.substr(upper.size() - 4) != u".INF") return false;
    for (size_t i = 3; i < upper.size() - 4; i++) {
        if (upper[i] < u'0' || upper[i] > u'9') return false;
    }
    return true;
}

// The number is printed in decimal and each ASCII byte is widened, so 42 gives "oem42.inf".
std::u16string StoreNameOf(unsigned n) {
    char text[24];
    std::snprintf(text, sizeof(text), "oem%u.inf", n);
    return std::u16string(text, text + std::strlen(text));
}

// The store's name of a package: that of an identical INF already there, else the first free one.
std::u16string StoreSlot(const fs::path& folder, const std::string& inf, bool* same) {
    std::u16string free;
    // The scan continues past the first free number so that an identical INF under a higher number
    // is still found. For example, with oem0 and oem1 present, oem2 missing and oem5 identical,
    // the result is "oem5" with same set. If all 10000 names are taken and none matches, the
    // result is empty.
    for (unsigned n = 0; n < 10000; n++) {
        std::u16string name = StoreNameOf(n);
        fs::path file = folder / Narrow(name);
        std::error_code ignored;
        if (!fs::exists(file, ignored)) {
            if (free.empty()) free = name;
            continue;
        }
        std::string bytes;
        // The contents are compared byte for byte. A file that exists but cannot be read counts as
        // taken, never as identical.
        if (ReadWhole(file, &bytes) && bytes == inf) {
            *same = true;
            return name;
        }
    }
    *same = false;
    return free;
}

// For example, DRIVERS with "x.sys" gives "\SystemRoot\System32\drivers\x.sys". Any other dir id
// gives an empty path, which AddDriverPackage rejects for a package that names a service.
std::u16string ImagePathOf(ULONG dirId, const std::u16string& binary) {
    switch (dirId) {
    case PLUGPLAY_DIRID_WINDOWS: return u"\\SystemRoot\\" + binary;
    case PLUGPLAY_DIRID_SYSTEM: return u"\\SystemRoot\\System32\\" + binary;
    case PLUGPLAY_DIRID_DRIVERS: return u"\\SystemRoot\\System32\\drivers\\" + binary;
    default: return {};
    }
}

// The DWORDs are written in order, and the first failure returns at once, so values already
// written stay.
NTSTATUS WriteService(const PLUGPLAY_DRIVER_PACKAGE& p, const std::u16string& name, const std::u16string& image) {
    std::u16string key = kServicesKey + name;
    std::u16string display, group;
    // AddDriverPackage has already checked that both fields are terminated before it calls this.
    FieldText(p.ServiceDisplayName, &display);
    FieldText(p.LoadOrderGroup, &group);
    const std::pair<const char16_t*, ULONG> dwords[] = {
        {u"Type", p.ServiceType}, {u"Start", p.StartType}, {u"ErrorControl", p.ErrorControl}};
    for (const auto& [value, data] : dwords) {
        NTSTATUS status = WriteRegistryValue(key, value, REG_DWORD, &data, sizeof(data));
        if (!NT_SUCCESS(status)) return status;
    }
    // The REG_EXPAND_SZ data includes its terminating NUL and is sized in bytes. A 20-unit path
    // becomes 21 units, which is 42 bytes.
    std::u16string expand = image + u'\0';
    NTSTATUS status = WriteRegistryValue(key, u"ImagePath", REG_EXPAND_SZ, expand.data(), expand.size() * 2);
    if (NT_SUCCESS(status))
        status = WriteRegistryKey(key, {{u"DisplayName", {display}, REG_SZ}, {u"Group", {group}, REG_SZ}});
    return status;
}

} // namespace

// The request is handled in a fixed order: every input is validated, the INF and each file are
// read, then the INF, the files, the service and the package record are written. The store name is
// returned in the output buffer.
NTSTATUS AddDriverPackage(const Request& r, ULONG_PTR* information) {
    const auto* p = InputOf<PLUGPLAY_DRIVER_PACKAGE>(r);
    if (!p) return STATUS_INVALID_PARAMETER;
    std::u16string infPath, className, provider, manufacturer, description, version, matchingId, section, service,
        display, binary, group;
    bool texts = FieldText(p->InfPath, &infPath) && FieldText(p->ClassName, &className) &&
                 FieldText(p->Provider, &provider) && FieldText(p->Manufacturer, &manufacturer) &&
                 FieldText(p->DriverDesc, &description) && FieldText(p->DriverVersion, &version) &&
                 FieldText(p->MatchingId, &matchingId) && FieldText(p->InstallSection, &section) &&
                 FieldText(p->Service, &service) && FieldText(p->ServiceDisplayName, &display) &&
                 FieldText(p->ServiceBinary, &binary) && FieldText(p->LoadOrderGroup, &group);
    // FileCount is bounded before Files is indexed. A MatchingId is required because
    // GetCompatibleDrivers selects packages only by that value.
    if (!texts || p->FileCount > PLUGPLAY_MAX_FILES || matchingId.empty()) return STATUS_INVALID_PARAMETER;
    std::vector<std::u16string> files;
    for (ULONG i = 0; i < p->FileCount; i++) {
        std::u16string name;
        if (!FieldText(p->Files[i], &name)) return STATUS_INVALID_PARAMETER;
        // A file name carrying a separator, a drive colon or a wildcard is refused before anything
        // is read.
        if (!PlainFileName(name)) return STATUS_OBJECT_NAME_INVALID;
        files.push_back(name);
    }
    // Names from a package never lead out of their folders, nor to another service's key.
    if (!service.empty() && (!PlainFileName(service) || !PlainFileName(binary))) return STATUS_OBJECT_NAME_INVALID;
    // With no service named, the binary and its dir id are ignored and no service key is written.
    std::u16string image = service.empty() ? std::u16string() : ImagePathOf(p->ServiceBinaryDirId, binary);
    if (!service.empty() && image.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The output size is checked here, before any read or write, so a too-small buffer leaves the
    // store unchanged.
    if (r.OutputLength < sizeof(PLUGPLAY_PACKAGE_NAME)) return STATUS_BUFFER_TOO_SMALL;

    // An empty host path means the INF path has a dot component or does not start with a known
    // prefix.
    std::string infHost = HostPathOf(infPath);
    std::string inf;
    if (infHost.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!ReadWhole(infHost, &inf)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The listed files are looked up in the folder that holds the INF.
    fs::path source = fs::path(infHost).parent_path();
    std::string destination = DirIdFolder(p->DestinationDirId);
    std::string store = DirIdFolder(PLUGPLAY_DIRID_INF);
    if (destination.empty() || store.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::error_code ignored;
    // Errors here are ignored. A folder that cannot be made shows up later as a failed
    // ReplaceFile, which returns STATUS_ACCESS_DENIED.
    fs::create_directories(store, ignored);
    fs::create_directories(destination, ignored);

    // Every file is read before anything is written: a package with a file missing changes nothing.
    std::vector<std::string> contents(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        // Each name is resolved below the source folder.
        if (!ReadWhole(HostPathBelow(source.string(), files[i]), &contents[i])) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool same = false;
    // Adding an INF identical to one already stored reuses that name and skips rewriting the INF.
    std::u16string storeName = StoreSlot(store, inf, &same);
    if (storeName.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    // The INF is placed before the driver files. If a later step fails, the writes already done
    // remain.
    if (!same && !ReplaceFile(fs::path(store) / Narrow(storeName), inf)) return STATUS_ACCESS_DENIED;
    for (size_t i = 0; i < files.size(); i++) {
        if (!ReplaceFile(HostPathBelow(destination, files[i]), contents[i])) return STATUS_ACCESS_DENIED;
    }
    // A service is written only when the package names one.
    NTSTATUS status = service.empty() ? STATUS_SUCCESS : WriteService(*p, service, image);
    if (NT_SUCCESS(status))
        status = WriteRegistryKey(kDriverPackagesKey + storeName, {{u"ClassGuid", {GuidText(p->ClassGuid)}, REG_SZ},
                                                                   {u"Class", {className}, REG_SZ},
                                                                   {u"Provider", {provider}, REG_SZ},
                                                                   {u"Mfg", {manufacturer}, REG_SZ},
                                                                   {u"DriverDesc", {description}, REG_SZ},
                                                                   {u"DriverVersion", {version}, REG_SZ},
                                                                   {u"MatchingId", {matchingId}, REG_SZ},
                                                                   {u"InstallSection", {section}, REG_SZ},
                                                                   {u"Service", {service}, REG_SZ}});
    if (!NT_SUCCESS(status)) return status;
    // SetField truncates the name to the field's size and always terminates it.
    SetField(static_cast<PLUGPLAY_PACKAGE_NAME*>(r.Buffer)->InfName, storeName);
    *information = sizeof(PLUGPLAY_PACKAGE_NAME);
    return STATUS_SUCCESS;
}

// The device's hardware ids come first, then its compatible ids. A package fits when its
// MatchingId equals any of these ids without regard to case.
NTSTATUS GetCompatibleDrivers(const Request& r, ULONG_PTR* information) {
    const auto* device = InputOf<PLUGPLAY_DEVICE_PATH>(r);
    std::u16string path;
    if (!device || !FieldText(device->InstancePath, &path)) return STATUS_INVALID_PARAMETER;
    std::u16string key = UsableDeviceKey(path);
    if (key.empty()) return STATUS_NO_SUCH_DEVICE;
    // The device key comes from UsableDeviceKey, so an invalid path or a device flagged as removed
    // gives STATUS_NO_SUCH_DEVICE.
    std::vector<std::u16string> ids = RegistryStrings(key, u"HardwareID");
    for (const std::u16string& id : RegistryStrings(key, u"CompatibleIDs")) ids.push_back(id);
    std::string store = DirIdFolder(PLUGPLAY_DIRID_INF);
    std::vector<PLUGPLAY_DRIVER_ENTRY> found;
    for (const std::u16string& package : RegistrySubkeys(kDriverPackagesKey)) {
        std::u16string record = kDriverPackagesKey + package;
        auto text = [&](const char16_t* name) {
            std::vector<std::u16string> strings = RegistryStrings(record, name);
            return strings.empty() ? std::u16string() : strings.front();
        };
        std::u16string matching = Upcase(text(u"MatchingId"));
        bool fits = false;
        for (const std::u16string& id : ids) fits = fits || Upcase(id) == matching;
        std::error_code ignored;
        // A record is skipped unless its key is a store name and that INF file still exists in the
        // store folder.
        if (!fits || !StoreName(package) || !fs::exists(HostPathBelow(store, package), ignored)) continue;
        PLUGPLAY_DRIVER_ENTRY entry{};
        // The path is reported in the fixed guest form C:\Windows\INF\oemN.inf, whatever the host
        // folder is.
        SetField(entry.InfPath, u"C:\\Windows\\INF\\" + package);
        SetField(entry.DriverDesc, text(u"DriverDesc"));
        SetField(entry.Provider, text(u"Provider"));
        SetField(entry.Manufacturer, text(u"Mfg"));
        SetField(entry.InstallSection, text(u"InstallSection"));
        SetField(entry.MatchingId, text(u"MatchingId"));
        found.push_back(entry);
    }
    // The smallest useful buffer holds just the count.
    if (r.OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* reply = static_cast<PLUGPLAY_DRIVER_LIST*>(r.Buffer);
    reply->Count = (ULONG)found.size();
    // The size is the header up to Drivers plus one entry per match; three matches need the offset
    // plus 3 * sizeof(PLUGPLAY_DRIVER_ENTRY).
    size_t needed = FIELD_OFFSET(PLUGPLAY_DRIVER_LIST, Drivers) + found.size() * sizeof(PLUGPLAY_DRIVER_ENTRY);
    // A buffer that is too small still receives Count, so the caller can size its next call. The
    // status is STATUS_BUFFER_OVERFLOW.
    if (r.OutputLength < needed) {
        *information = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    // The copy is skipped when nothing fits.
    if (!found.empty()) std::memcpy(reply->Drivers, found.data(), found.size() * sizeof(PLUGPLAY_DRIVER_ENTRY));
    *information = needed;
    return STATUS_SUCCESS;
}

// The request removes a stored INF, its .pnf and its package record.
NTSTATUS DeleteDriverPackage(const Request& r, ULONG_PTR* information) {
    const auto* del = InputOf<PLUGPLAY_DELETE_PACKAGE>(r);
    std::u16string name;
    if (!del || !FieldText(del->InfName, &name)) return STATUS_INVALID_PARAMETER;
    // Only a name of the form oemN.inf is accepted, so nothing but a store file can be named for
    // deletion.
    if (!StoreName(name)) return STATUS_OBJECT_NAME_INVALID;
    std::string store = DirIdFolder(PLUGPLAY_DIRID_INF);
    fs::path file = HostPathBelow(store, name);
    std::error_code ignored;
    if (!fs::exists(file, ignored)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The check walks every class GUID and every instance below it, comparing each InfPath with
    // the name without regard to case.
    if (!(del->Flags & PLUGPLAY_DELETE_FORCE)) {
        // A package a device's driver key still names stays, unless forced.
        for (const std::u16string& guid : RegistrySubkeys(kClassKey)) {
            for (const std::u16string& instance : RegistrySubkeys(kClassKey + guid)) {
                std::vector<std::u16string> inf = RegistryStrings(kClassKey + guid + u"\\" + instance, u"InfPath");
                if (!inf.empty() && Upcase(inf.front()) == Upcase(name)) return STATUS_SHARING_VIOLATION;
            }
        }
    }
    // Removal errors are ignored, and STATUS_SUCCESS is returned after the calls.
    fs::remove(file, ignored);
    fs::path pnf = file;
    // replace_extension changes pnf in place, so oem3.inf becomes oem3.pnf in the same folder.
    fs::remove(pnf.replace_extension(".pnf"), ignored);
    // With the record gone, GetCompatibleDrivers no longer lists the package.
    DeleteRegistryTree(kDriverPackagesKey + name);
    *information = 0;
    return STATUS_SUCCESS;
}

} // namespace plugplay
} // namespace ntos
