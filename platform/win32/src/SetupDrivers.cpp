// Driver packages: installing an INF's driver on the devices with a hardware id (the package added to
// the driver store, then set on each device, which the PnP manager starts), the compatible-driver lists
// of a device, and removing a package from the store. Every name the INF gives a file or the service
// binary must be a plain file name: a package whose names would lead elsewhere is refused whole.
#include "InfText.h"
#include "SetupDeviceSets.h"

#include <newdev.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>

namespace win32 {
namespace setup {
namespace {

#if defined(__aarch64__)
// Matched against Manufacturer decorations and appended to the install section name. kArchitecture
// + 2 drops the "NT" to name the per-architecture SourceDisksFiles section.
const char16_t kArchitecture[] = u"NTARM64";
#else
const char16_t kArchitecture[] = u"NTAMD64";
#endif

// The AddService flag ReadPackage looks for to prefer one service line over the others.
constexpr DWORD SPSVCINST_ASSOCSERVICE = 0x00000002;

// Parses a whole field with strtoul base 0, so "0x10" gives 16, "010" gives 8 and "16" gives 16.
// Empty text, or any text left after the number, is refused. Each UTF-16 unit is narrowed to a
// char first.
bool Number(const std::u16string& text, ULONG* value) {
    std::string narrow(text.begin(), text.end());
    if (narrow.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(narrow.c_str(), &end, 0);
    if (*end) return false;
    *value = (ULONG)v;
    return true;
}

// The first of the names that is a section of the INF.
std::u16string FirstSection(const inf::File& file, std::initializer_list<std::u16string> names) {
    for (const std::u16string& name : names) {
        if (file.Find(name)) return name;
    }
    return {};
}

// "NTamd64" and "NTamd64.10.0..." decorations fit this machine; so does a plain "NT".
bool DecorationFits(const std::u16string& decoration) {
    std::u16string upper = inf::Upper(decoration);
    std::u16string arch = kArchitecture;
    return upper == arch || upper.rfind(arch + u".", 0) == 0;
}

struct Model {
    // Manufacturer comes from the Manufacturer line, Description from the model line's key, and
    // InstallSection from the model line's first field.
    std::u16string Manufacturer, Description, InstallSection;
};

// Walks the Manufacturer lines in file order. For each line, it tries the fitting decorated models
// sections first and the plain one last, and it returns the first model line that lists the
// hardware id.
bool FindModel(const inf::File& file, const std::u16string& hardwareId, Model* model) {
    const inf::Section* manufacturers = file.Find(u"Manufacturer");
    if (!manufacturers) return false;
    for (const inf::Line& line : manufacturers->Lines) {
        if (line.Fields.empty()) continue;
        std::vector<std::u16string> sections;
        // Fields[0] is the models section's base name; the fields after it are decorations.
        for (size_t i = 1; i < line.Fields.size(); i++) {
            if (DecorationFits(line.Fields[i])) sections.push_back(line.Fields[0] + u"." + line.Fields[i]);
        }
        sections.push_back(line.Fields[0]);
        for (const std::u16string& name : sections) {
            const inf::Section* models = file.Find(name);
            if (!models) continue;
            for (const inf::Line& m : models->Lines) {
                // A model line's fields after the first are hardware ids, compared without regard
                // to case.
                for (size_t i = 1; i < m.Fields.size(); i++) {
                    if (inf::EqualNoCase(m.Fields[i], hardwareId)) {
                        *model = {line.HasKey ? line.Key : line.Fields[0], m.Key, m.Fields[0]};
                        return true;
                    }
                }
            }
            break; // the decorated section, when there is one, is the only one read
        }
    }
    return false;
}

// The folder part of a path given by an INF and the directory id it is; false for any other folder.
bool SplitBinary(const std::u16string& path, ULONG* dirId, std::u16string* name) {
    size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return false;
    std::u16string folder = path.substr(0, slash);
    *name = path.substr(slash + 1);
    for (ULONG id : {10u, 11u, 12u}) {
        if (inf::EqualNoCase(folder, inf::DirIdFolder(id))) {
            *dirId = id;
            return inf::PlainFileName(*name);
        }
    }
    return false;
}

// Reads what installing the INF's driver for a hardware id takes; the error when it cannot.
DWORD ReadPackage(LPCWSTR infPath, const std::u16string& hardwareId, PLUGPLAY_DRIVER_PACKAGE* p) {
    inf::File file;
    if (!inf::Load(infPath, INF_STYLE_WIN4, &file, nullptr)) return GetLastError();
    // Zeroed after loading, so every text or number not set below stays empty or zero. A package
    // without a services section has an empty Service, which the caller refuses.
    std::memset(p, 0, sizeof(*p));
    GUID guid{};
    std::u16string className = file.Value(u"Version", u"Class");
    // The Version section must give both Class and a ClassGUID that ParseGuid accepts.
    if (className.empty() || !ParseGuid(file.Value(u"Version", u"ClassGUID"), &guid)) return ERROR_INVALID_CLASS;
    p->ClassGuid = guid;
    Model model;
    if (!FindModel(file, hardwareId, &model)) return ERROR_NO_COMPAT_DRIVERS;
    std::u16string version;
    if (const inf::Section* v = file.Find(u"Version")) {
        for (const inf::Line& line : v->Lines) {
            // DriverVer's second field is the version text. When several DriverVer lines exist,
            // the last one wins.
            if (line.HasKey && inf::EqualNoCase(line.Key, u"DriverVer") && line.Fields.size() > 1)
                version = line.Fields[1];
        }
    }
    // Preference order: the architecture-decorated install section, then ".NT", then the plain
    // one.
    std::u16string install = FirstSection(
        file, {model.InstallSection + u"." + kArchitecture, model.InstallSection + u".NT", model.InstallSection});
    if (install.empty()) return ERROR_INSTALL_PACKAGE_INVALID;
    bool texts = plugplay::CopyText(p->ClassName, className) &&
                 plugplay::CopyText(p->Provider, file.Value(u"Version", u"Provider")) &&
                 plugplay::CopyText(p->Manufacturer, model.Manufacturer) &&
                 plugplay::CopyText(p->DriverDesc, model.Description) &&
                 plugplay::CopyText(p->DriverVersion, version) && plugplay::CopyText(p->MatchingId, hardwareId) &&
                 plugplay::CopyText(p->InstallSection, install);
    // CopyText failing on any field, for example text too long for its array, refuses the whole
    // package.
    if (!texts) return ERROR_INSTALL_PACKAGE_INVALID;

    // The service its AddService line associates with the device.
    if (const inf::Section* services = file.Find(install + u".Services")) {
        const inf::Line* chosen = nullptr;
        for (const inf::Line& line : services->Lines) {
            ULONG flags = 0;
            if (!line.HasKey || !inf::EqualNoCase(line.Key, u"AddService") || line.Fields.size() < 3) continue;
            // The first AddService line is taken, unless a later one carries
            // SPSVCINST_ASSOCSERVICE; the last flagged line wins. For lines A (flags 0), B (2) and
            // C (2), the choice goes A, then B, then C.
            if (!chosen || (Number(line.Fields[1], &flags) && (flags & SPSVCINST_ASSOCSERVICE))) chosen = &line;
        }
        if (chosen) {
            // Fields[0] is the service name, Fields[1] its flags and Fields[2] its service-install
            // section.
            const std::u16string& section = chosen->Fields[2];
            if (!file.Find(section) || !inf::PlainFileName(chosen->Fields[0])) return ERROR_BAD_SERVICE_INSTALLSECT;
            std::u16string binary;
            // All three numbers are required. A missing value is empty text, which Number refuses.
            bool fields = Number(file.Value(section, u"ServiceType"), &p->ServiceType) &&
                          Number(file.Value(section, u"StartType"), &p->StartType) &&
                          Number(file.Value(section, u"ErrorControl"), &p->ErrorControl);
            if (!fields) return ERROR_BAD_SERVICE_INSTALLSECT;
            if (!SplitBinary(file.Value(section, u"ServiceBinary"), &p->ServiceBinaryDirId, &binary))
                return ERROR_INSTALL_PACKAGE_INVALID;
            if (!plugplay::CopyText(p->Service, chosen->Fields[0]) || !plugplay::CopyText(p->ServiceBinary, binary) ||
                !plugplay::CopyText(p->ServiceDisplayName, file.Value(section, u"DisplayName")) ||
                !plugplay::CopyText(p->LoadOrderGroup, file.Value(section, u"LoadOrderGroup")))
                return ERROR_INSTALL_PACKAGE_INVALID;
        }
    }

    // The files to copy and where they go.
    for (const std::u16string& name :
         {std::u16string(u"SourceDisksFiles"), u"SourceDisksFiles." + std::u16string(kArchitecture + 2)}) {
        const inf::Section* files = file.Find(name);
        if (!files) continue;
        for (const inf::Line& line : files->Lines) {
            // The file name is the line's key, or its first field when it has no key. An empty
            // name fails PlainFileName.
            std::u16string fileName = line.HasKey ? line.Key : line.Fields.empty() ? std::u16string() : line.Fields[0];
            if (!inf::PlainFileName(fileName) || p->FileCount == PLUGPLAY_MAX_FILES ||
                !plugplay::CopyText(p->Files[p->FileCount], fileName))
                return ERROR_INSTALL_PACKAGE_INVALID;
            p->FileCount++;
        }
    }
    std::u16string destination = file.Value(u"DestinationDirs", u"DefaultDestDir");
    // Without a DefaultDestDir, files go to the system directory id. Any given id must be a number
    // from 10 to 12.
    ULONG dirId = PLUGPLAY_DIRID_SYSTEM;
    if (!destination.empty() && (!Number(destination, &dirId) || dirId < 10 || dirId > 12))
        return ERROR_INSTALL_PACKAGE_INVALID;
    if (const inf::Section* dirs = file.Find(u"DestinationDirs")) {
        for (const inf::Line& line : dirs->Lines) {
            if (line.HasKey && inf::EqualNoCase(line.Key, u"DefaultDestDir") && line.Fields.size() > 1)
                return ERROR_INSTALL_PACKAGE_INVALID; // a folder below the id is not offered
        }
    }
    p->DestinationDirId = dirId;
    return ERROR_SUCCESS;
}

// Searches the device's hardware ids, then its compatible ids, without regard to case.
bool HasId(const std::u16string& path, const std::u16string& id) {
    for (ULONG property : {SPDRP_HARDWAREID, SPDRP_COMPATIBLEIDS}) {
        for (const std::u16string& s : plugplay::StringsProperty(path, property)) {
            if (inf::EqualNoCase(s, id)) return true;
        }
    }
    return false;
}

// Maps statuses from adding a package: an invalid name means a bad package and a missing object
// means a missing file. Anything else is mapped as a device error.
DWORD PackageError(NTSTATUS status) {
    switch (status) {
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INSTALL_PACKAGE_INVALID;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    default: return DeviceError(status);
    }
}

} // namespace
} // namespace setup
} // namespace win32

using namespace win32;
using namespace win32::setup;

// Order: check arguments, read the INF, find the matching devices, add the package to the store,
// then install it on each device. InstallFlags is only checked against INSTALLFLAG_BITS.
extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                                          DWORD InstallFlags, PBOOL bRebootRequired) {
    if (bRebootRequired) *bRebootRequired = FALSE;
    if (!HardwareId || !FullInfPath || !HardwareId[0]) return FailWithError(ERROR_INVALID_PARAMETER);
    if (InstallFlags & ~INSTALLFLAG_BITS) return FailWithError(ERROR_INVALID_FLAGS);
    std::u16string ntPath;
    // The store gets the INF's NT path, while ReadPackage reads the file through the caller's
    // path.
    if (!DosPathToNtPath(FullInfPath, &ntPath)) return FailWithError(ERROR_INVALID_PARAMETER);
    PLUGPLAY_DRIVER_PACKAGE package;
    DWORD error = ReadPackage(FullInfPath, HardwareId, &package);
    if (error != ERROR_SUCCESS) return FailWithError(error);
    if (!plugplay::CopyText(package.InfPath, ntPath)) return FailWithError(ERROR_FILENAME_EXCED_RANGE);
    if (!package.Service[0]) return FailWithError(ERROR_NO_ASSOCIATED_SERVICE);

    // The devices with the id, present or not.
    std::vector<std::u16string> paths, devices;
    // All classes, present or not.
    NTSTATUS status = plugplay::DeviceList(nullptr, false, &paths);
    if (!NT_SUCCESS(status)) return FailWith(status);
    for (const std::u16string& path : paths) {
        if (HasId(path, HardwareId)) devices.push_back(path);
    }
    // With no matching device, the call fails before anything is added to the store.
    if (devices.empty()) return FailWithError(ERROR_NO_SUCH_DEVINST);

    std::vector<UCHAR> reply;
    status = plugplay::Send(IOCTL_PLUGPLAY_ADD_DRIVER_PACKAGE, package, &reply);
    if (!NT_SUCCESS(status)) return FailWithError(PackageError(status));
    PLUGPLAY_PACKAGE_NAME stored{};
    std::memcpy(&stored, reply.data(), std::min(reply.size(), sizeof(stored)));
    // Forces a terminator in the stored name.
    stored.InfName[PLUGPLAY_MAX_NAME - 1] = 0;
    BOOL restart = FALSE;
    for (const std::u16string& path : devices) {
        PLUGPLAY_INSTALL_DRIVER install{};
        plugplay::CopyText(install.InstancePath, path);
        std::memcpy(install.InfName, stored.InfName, sizeof(install.InfName));
        status = plugplay::Send(IOCTL_PLUGPLAY_INSTALL_DRIVER, install, &reply);
        // A failure on one device returns at once. Devices handled before it keep the driver, and
        // the package stays in the store.
        if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
        PLUGPLAY_RESTART answer{};
        std::memcpy(&answer, reply.data(), std::min(reply.size(), sizeof(answer)));
        // A restart is reported when any device needs one.
        if (answer.RestartNeeded) restart = TRUE;
    }
    if (bRebootRequired) *bRebootRequired = restart;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupUninstallOEMInfW(PCWSTR InfFileName, DWORD Flags, PVOID Reserved) {
    if (!InfFileName || Reserved) return FailWithError(ERROR_INVALID_PARAMETER);
    if (Flags & ~SUOI_FORCEDELETE) return FailWithError(ERROR_INVALID_FLAGS);
    // Only a package of the store by its own name: no path, so no file elsewhere can be meant.
    PLUGPLAY_DELETE_PACKAGE request{};
    if (!inf::PlainFileName(InfFileName) || !plugplay::CopyText(request.InfName, InfFileName))
        return FailWithError(ERROR_INVALID_NAME);
    // SUOI_FORCEDELETE is the only flag passed on.
    request.Flags = (Flags & SUOI_FORCEDELETE) ? PLUGPLAY_DELETE_FORCE : 0;
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_DELETE_DRIVER_PACKAGE, request, &reply);
    // A package still used by devices fails with ERROR_INF_IN_USE_BY_DEVICES unless the delete is
    // forced.
    if (status == STATUS_SHARING_VIOLATION) return FailWithError(ERROR_INF_IN_USE_BY_DEVICES);
    if (status == STATUS_OBJECT_NAME_INVALID) return FailWithError(ERROR_INVALID_NAME);
    if (!NT_SUCCESS(status)) return FailWith(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Asks the PnP manager for one device's compatible drivers and stores them in its element,
// replacing any earlier list.
extern "C" BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                  DWORD DriverType) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (DriverType != SPDIT_COMPATDRIVER || !DeviceInfoData) return FailWithError(ERROR_INVALID_PARAMETER);
    DeviceElement* element = ElementOf(set, DeviceInfoData);
    if (!element) return FALSE;
    PLUGPLAY_DEVICE_PATH device{};
    if (!plugplay::CopyText(device.InstancePath, element->InstancePath)) return FailWithError(ERROR_NO_SUCH_DEVINST);
    std::vector<UCHAR> reply;
    NTSTATUS status = plugplay::Send(IOCTL_PLUGPLAY_GET_COMPATIBLE_DRIVERS, device, &reply);
    if (!NT_SUCCESS(status)) return FailWithError(DeviceError(status));
    ULONG count = 0;
    std::memcpy(&count, reply.data(), std::min(reply.size(), sizeof(count)));
    size_t header = FIELD_OFFSET(PLUGPLAY_DRIVER_LIST, Drivers);
    // The count in the reply is clipped to the entries actually present. For example, a count of 5
    // with room for only 2 entries after the header gives 2, and a reply shorter than the header
    // gives 0.
    count =
        (ULONG)std::min<size_t>(count, (reply.size() - std::min(reply.size(), header)) / sizeof(PLUGPLAY_DRIVER_ENTRY));
    element->Drivers.resize(count);
    if (count) std::memcpy(element->Drivers.data(), reply.data() + header, count * sizeof(PLUGPLAY_DRIVER_ENTRY));
    element->DriversBuilt = true;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Copies entry MemberIndex of the device's stored list into the caller's structure.
extern "C" BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                              DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (DriverType != SPDIT_COMPATDRIVER || !DeviceInfoData) return FailWithError(ERROR_INVALID_PARAMETER);
    DeviceElement* element = ElementOf(set, DeviceInfoData);
    if (!element) return FALSE;
    if (!DriverInfoData ||
        (DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_W) && DriverInfoData->cbSize != SP_DRVINFO_DATA_V1_W_SIZE))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= element->Drivers.size()) return FailWithError(ERROR_NO_MORE_ITEMS);
    const PLUGPLAY_DRIVER_ENTRY& d = element->Drivers[MemberIndex];
    DWORD size = DriverInfoData->cbSize;
    std::memset(reinterpret_cast<BYTE*>(DriverInfoData) + sizeof(DWORD), 0, size - sizeof(DWORD));
    DriverInfoData->DriverType = SPDIT_COMPATDRIVER;
    // The index plus one, so 0 stays "no entry". SetupDiGetDriverInfoDetailW subtracts the one
    // again.
    DriverInfoData->Reserved = MemberIndex + 1;
    std::memcpy(DriverInfoData->Description, d.DriverDesc, sizeof(DriverInfoData->Description));
    std::memcpy(DriverInfoData->MfgName, d.Manufacturer, sizeof(DriverInfoData->MfgName));
    std::memcpy(DriverInfoData->ProviderName, d.Provider, sizeof(DriverInfoData->ProviderName));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   PSP_DRVINFO_DATA_W DriverInfoData,
                                                   PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData,
                                                   DWORD DriverInfoDetailDataSize, PDWORD RequiredSize) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    DeviceElement* element = DeviceInfoData ? ElementOf(set, DeviceInfoData) : nullptr;
    // A null DeviceInfoData fails with ERROR_INVALID_PARAMETER. A wrong one keeps the error
    // ElementOf set.
    if (!element) return DeviceInfoData ? FALSE : FailWithError(ERROR_INVALID_PARAMETER);
    // Reserved comes from SetupDiEnumDriverInfoW and must still lie within the current list, which
    // a rebuild may have shortened.
    if (!DriverInfoData || DriverInfoData->Reserved == 0 || DriverInfoData->Reserved > element->Drivers.size())
        return FailWithError(ERROR_INVALID_PARAMETER);
    const PLUGPLAY_DRIVER_ENTRY& d = element->Drivers[DriverInfoData->Reserved - 1];
    std::u16string id = reinterpret_cast<const char16_t*>(d.MatchingId);
    // The fixed part before HardwareID, plus the id and two zeros. For example, a 10-character id
    // needs the offset plus 24 bytes.
    DWORD needed = (DWORD)(FIELD_OFFSET(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + (id.size() + 2) * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = needed;
    if (!DriverInfoDetailData) {
        if (DriverInfoDetailDataSize) return FailWithError(ERROR_INVALID_PARAMETER);
        return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    if (DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) ||
        DriverInfoDetailDataSize < sizeof(SP_DRVINFO_DETAIL_DATA_W))
        return FailWithError(ERROR_INVALID_USER_BUFFER);
    // The fixed part always; the id list as far as it fits.
    std::memset(reinterpret_cast<BYTE*>(DriverInfoDetailData) + sizeof(DWORD), 0,
                DriverInfoDetailDataSize - sizeof(DWORD));
    std::memcpy(DriverInfoDetailData->SectionName, d.InstallSection, sizeof(d.InstallSection));
    std::memcpy(DriverInfoDetailData->InfFileName, d.InfPath, sizeof(d.InfPath));
    std::memcpy(DriverInfoDetailData->DrvDescription, d.DriverDesc, sizeof(DriverInfoDetailData->DrvDescription));
    // The compatible-id list would start after the hardware id's zero. A length of 0 says it is
    // empty.
    DriverInfoDetailData->CompatIDsOffset = (DWORD)id.size() + 1;
    DriverInfoDetailData->CompatIDsLength = 0;
    // Characters that fit after the fixed part.
    size_t room = (DriverInfoDetailDataSize - FIELD_OFFSET(SP_DRVINFO_DETAIL_DATA_W, HardwareID)) / sizeof(WCHAR);
    std::u16string list = id + u'\0' + u'\0';
    // The id list is copied as far as it fits, so a short buffer still gets the fixed part before
    // ERROR_INSUFFICIENT_BUFFER.
    std::copy(list.begin(), list.begin() + std::min(room, list.size()), DriverInfoDetailData->HardwareID);
    if (DriverInfoDetailDataSize < needed) return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Empties one device's stored list. A null DeviceInfoData succeeds and changes nothing.
extern "C" BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                    DWORD DriverType) {
    std::lock_guard<std::mutex> guard(SetupLock());
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    // Class driver lists are accepted too, although only compatible lists are stored.
    if (DriverType != SPDIT_COMPATDRIVER && DriverType != SPDIT_CLASSDRIVER)
        return FailWithError(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData) {
        DeviceElement* element = ElementOf(set, DeviceInfoData);
        if (!element) return FALSE;
        element->Drivers.clear();
        element->DriversBuilt = false;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
