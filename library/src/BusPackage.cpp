// The bus package: its root-enumerated device "Root\MEMD" made through SetupAPI and the package installed
// on it, and their removal with the driver store's copies, the device's service and the package's files.
#include "InstallSupport.h"

#include <newdev.h>
#include <setupapi.h>

#include <string>
#include <vector>

namespace install {
namespace {

// sizeof(kBusHardwareId) counts the characters and the one terminating NUL; that is the byte count
// written as the new device's hardware id.
const char16_t kBusHardwareId[] = u"Root\\MEMD";

// A device property into a buffer that grows as the property needs (200 bytes first); false when the
// property cannot be read. The buffer ends in two zero characters whatever the property held.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::vector<BYTE>* data) {
    // The first read uses 200 zeroed bytes; on a too-small buffer the read is retried with the
    // size the call reported.
    data->assign(200, 0);
    DWORD needed = 0;
    while (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, data->data(), (DWORD)data->size(),
                                              &needed)) {
        // The loop ends in failure on any other error, or when the reported size is no larger than
        // the buffer, which would otherwise repeat forever.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= data->size()) return false;
        data->assign(needed, 0);
    }
    // Four zero bytes are appended, two zero UTF-16 characters, so the data reads as a terminated
    // string and multi-string even if the property held no terminator.
    data->resize(data->size() + 4, 0);
    return true;
}

// Whether the device's first hardware id contains "Root\MEMD", without regard to case.
bool IsBusDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    std::vector<BYTE> ids;
    // StrStrIW stops at the first NUL, so only the first id of the multi-string is searched; a
    // longer id containing "Root\MEMD" matches too.
    return ReadProperty(set, device, SPDRP_HARDWAREID, &ids) &&
           StrStrIW(reinterpret_cast<LPCWSTR>(ids.data()), kBusHardwareId) != nullptr;
}

// A device whose ids cannot be read is passed over, so that it never hides the bus device behind it.
bool BusDeviceExists(const GUID& cls) {
    // Flags of 0 leave out DIGCF_PRESENT, so devices that are not present are listed too and are
    // not created a second time.
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA device{sizeof(device), {}, 0, 0};
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); i++) found = IsBusDevice(set, &device);
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

uint8_t CreateBusDevice(const GUID& cls, const WCHAR* className) {
    // An empty list for the package's class; DICD_GENERATE_ID makes a unique root instance name
    // from className.
    HDEVINFO set = SetupDiCreateDeviceInfoList(&cls, nullptr);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVINFO_DATA device{sizeof(device), {}, 0, 0};
    bool made = SetupDiCreateDeviceInfoW(set, className, &cls, nullptr, nullptr, DICD_GENERATE_ID, &device);
    // The hardware id is set before DIF_REGISTERDEVICE, so the registered device carries the id
    // that UpdateDriverForPlugAndPlayDevicesW matches.
    bool registered =
        made &&
        SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(kBusHardwareId),
                                          sizeof(kBusHardwareId)) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    // Saved before the cleanup calls, which can overwrite the last error.
    DWORD error = GetLastError();
    if (made) SetupDiDeleteDeviceInfo(set, &device); // the list's element; a registered device stays
    SetupDiDestroyDeviceInfoList(set);
    return registered ? 1 : Fail(error);
}

// The service of the device deleted, and its driver file deleted at the next restart.
uint8_t RemoveDeviceService(HDEVINFO set, SP_DEVINFO_DATA* device) {
    WCHAR name[100] = {};
    // A device without a service property answers ERROR_INVALID_DATA and counts as done.
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_SERVICE, nullptr, reinterpret_cast<PBYTE>(name),
                                           sizeof(name), nullptr))
        return GetLastError() == ERROR_INVALID_DATA ? 1 : 0;
    WCHAR image[MAX_PATH] = {};
    {
        ServiceHandles handles;
        handles.Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!handles.Manager) return 0;
        handles.Service = OpenServiceW(handles.Manager, name, DELETE | SERVICE_QUERY_CONFIG);
        // A service that is already gone counts as removed.
        if (!handles.Service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 1 : 0;
        // A configuration larger than 584 bytes makes QueryServiceConfigW fail, and its error is
        // returned.
        const DWORD size = 584;
        auto* config = static_cast<LPQUERY_SERVICE_CONFIGW>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
        if (!config) return Fail(ERROR_OUTOFMEMORY);
        DWORD needed = 0;
        bool read = QueryServiceConfigW(handles.Service, config, size, &needed);
        DWORD error = GetLastError();
        size_t length =
            read && config->lpBinaryPathName ? std::char_traits<char16_t>::length(config->lpBinaryPathName) : 0;
        // The binary path is copied only when it fits in MAX_PATH together with its NUL.
        if (read && length < MAX_PATH) std::char_traits<char16_t>::copy(image, config->lpBinaryPathName, length + 1);
        HeapFree(GetProcessHeap(), 0, config);
        // error was saved before HeapFree so that it can be reported here.
        if (!read) return Fail(error);
        if (length >= MAX_PATH) return Fail(ERROR_INSUFFICIENT_BUFFER);
        // A service already marked for deletion counts as deleted.
        if (!DeleteService(handles.Service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return 0;
    }
    WCHAR path[MAX_PATH];
    UINT length = GetWindowsDirectoryW(path, MAX_PATH);
    // GetWindowsDirectoryW answers 0 on failure, or the size it needs when MAX_PATH is too small.
    if (length == 0 || length >= MAX_PATH) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const WCHAR* relative = image;
    const size_t prefix = sizeof(u"\\SystemRoot") / sizeof(WCHAR) - 1;
    // "\SystemRoot\System32\drivers\x.sys" loses its 11-character prefix and is joined to the
    // Windows folder, giving e.g. "C:\Windows\System32\drivers\x.sys"; a path without the prefix
    // is appended as it stands.
    if (StrStrIW(image, u"\\SystemRoot") == image) relative += prefix;
    if (!PathAppendW(path, relative)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return DeleteAtRestart(path);
}

// A plain file name: a package's files are never scheduled outside its target folder.
bool IsPlainFileName(const std::u16string& name) {
    // Separators and colons are refused, so "..\x.sys" or "C:x" can never combine into a path
    // outside the target folder.
    return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:") == std::u16string::npos;
}

// The names of the package's [SourceDisksFiles] section ("name = disk[,subfolder[,size]]").
uint8_t ReadSourceDisksFiles(const char16_t* package, std::vector<std::u16string>* names) {
    WCHAR section[1024] = {};
    // The section comes back as NUL-separated "key=value" lines ended by an empty one, in at most
    // 1024 characters; 0 means the section is missing or empty.
    DWORD length = GetPrivateProfileSectionW(u"SourceDisksFiles", section, 1024, package);
    if (length == 0) return Fail(ERROR_INSTALL_SOURCE_ABSENT);
    for (const WCHAR* line = section; *line; line += std::char_traits<char16_t>::length(line) + 1) {
        std::u16string text(line);
        size_t start = text.find_first_not_of(u" \t");
        size_t equals = text.find(u'=');
        // A line needs non-blank text before its '='.
        if (start == std::u16string::npos || equals == std::u16string::npos || equals <= start)
            return Fail(ERROR_INSTALL_PACKAGE_INVALID);
        std::u16string name = text.substr(start, equals - start);
        // Trailing blanks are trimmed: "  engine.sys  = 1" yields "engine.sys".
        name.erase(name.find_last_not_of(u" \t") + 1);
        if (!IsPlainFileName(name)) return Fail(ERROR_INSTALL_PACKAGE_INVALID);
        names->push_back(name);
    }
    return 1;
}

// Each of the package's files in its default target folder, deleted at the next restart.
uint8_t DeleteInfTargetFiles(const char16_t* package) {
    HINF inf = SetupOpenInfFileW(package, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return 0;
    DWORD size = 0;
    std::vector<WCHAR> target;
    // With no section and no context, SetupGetTargetPathW gives the INF's default destination
    // folder; the first call only reports its size in characters.
    bool read = SetupGetTargetPathW(inf, nullptr, nullptr, nullptr, 0, &size) && size > 0;
    if (read) {
        target.assign(size, 0);
        read = SetupGetTargetPathW(inf, nullptr, nullptr, target.data(), size, nullptr);
    }
    // Saved before SetupCloseInfFile can change the last error.
    DWORD error = GetLastError();
    SetupCloseInfFile(inf);
    if (!read) return Fail(error);
    std::vector<std::u16string> names;
    if (!ReadSourceDisksFiles(package, &names)) return 0;
    for (const std::u16string& name : names) {
        WCHAR path[MAX_PATH];
        // The folder and name must fit MAX_PATH; failure reports ERROR_INTERNAL_ERROR.
        if (!PathCombineW(path, target.data(), name.c_str())) return Fail(ERROR_INTERNAL_ERROR);
        if (!DeleteAtRestart(path)) return 0;
    }
    return 1;
}

// The device's driver packages out of the driver store, its service, then the device.
uint8_t RemoveBusDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    // These DIF_REMOVE parameters, global over all hardware profiles, are used by the class
    // installer call at the end, after the packages and the service are gone.
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsW(set, device, &params.ClassInstallHeader, sizeof(params))) return 0;
    // The compatible driver list holds the packages that match the device; each is removed from
    // the driver store.
    if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) return 0;
    SP_DRVINFO_DATA_W driver{};
    driver.cbSize = sizeof(driver);
    DWORD index = 0;
    for (; SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, index, &driver); index++) {
        DWORD needed = 0;
        // The first call only sizes the detail, with the structure's own size as the floor.
        SetupDiGetDriverInfoDetailW(set, device, &driver, nullptr, 0, &needed);
        if (needed < sizeof(SP_DRVINFO_DETAIL_DATA_W)) needed = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        std::vector<BYTE> buffer(needed, 0);
        auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        if (!SetupDiGetDriverInfoDetailW(set, device, &driver, detail, needed, nullptr) ||
            !SetupUninstallOEMInfW(PathFindFileNameW(detail->InfFileName), SUOI_FORCEDELETE, nullptr)) {
            DWORD error = GetLastError();
            SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
            return Fail(error);
        }
    }
    // The enumeration ends when SetupDiEnumDriverInfoW fails; only ERROR_NO_MORE_ITEMS means every
    // package was handled.
    DWORD error = GetLastError();
    SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
    if (error != ERROR_NO_MORE_ITEMS) return Fail(error);
    if (!RemoveDeviceService(set, device)) return 0;
    return SetupDiCallClassInstaller(DIF_REMOVE, set, device) ? 1 : 0;
}

} // namespace

// The device is created only when none with the id exists, so repeated installs add no duplicate.
// The package is then forced onto every device matching the id; RestartNeeded may be null.
uint8_t InstallBusDevice(const char16_t* package, uint8_t* RestartNeeded) {
    if (!package) return Fail(ERROR_INVALID_PARAMETER);
    GUID cls{};
    WCHAR className[MAX_CLASS_NAME_LEN] = {};
    if (!SetupDiGetINFClassW(package, &cls, className, MAX_CLASS_NAME_LEN, nullptr)) return 0;
    if (!BusDeviceExists(cls) && !CreateBusDevice(cls, className)) return 0;
    BOOL restart = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, kBusHardwareId, package, INSTALLFLAG_FORCE, &restart)) return 0;
    if (RestartNeeded) *RestartNeeded = restart ? 1 : 0;
    return 1;
}

uint8_t RemoveBusDevices(const char16_t* package) {
    if (!package) return Fail(ERROR_INVALID_PARAMETER);
    GUID cls{};
    WCHAR className[MAX_CLASS_NAME_LEN] = {};
    // The package's class decides which device list is searched for the bus id.
    if (!SetupDiGetINFClassW(package, &cls, className, MAX_CLASS_NAME_LEN, nullptr)) return 0;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVINFO_DATA device{sizeof(device), {}, 0, 0};
    DWORD index = 0;
    for (; SetupDiEnumDeviceInfo(set, index, &device); index++) {
        // The first device that fails to be removed ends the call with its error, after the list
        // is destroyed.
        if (IsBusDevice(set, &device) && !RemoveBusDevice(set, &device)) {
            DWORD error = GetLastError();
            SetupDiDestroyDeviceInfoList(set);
            return Fail(error);
        }
    }
    DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    // Only a walk that ran to ERROR_NO_MORE_ITEMS goes on to schedule the package's files for
    // deletion.
    if (error != ERROR_NO_MORE_ITEMS) return Fail(error);
    return DeleteInfTargetFiles(package);
}

} // namespace install
