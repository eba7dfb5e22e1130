// Driver installation, removal, start and restart. The engine is the kernel-driver service "MEMVEngine"
// of the Service Control Manager, its file copied into the system's Drivers folder; the bus is the
// plug-and-play driver of a package installed on the root-enumerated device "Root\MEMD". Removal undoes
// both and leaves the driver files to be deleted at the next restart (the drivers run until then).
#include "InstallSupport.h"
#include "LibraryState.h"

using install::DeleteAtRestart;
using install::Fail;
using install::InstallBusDevice;
using install::RemoveBusDevices;
using install::ServiceHandles;

namespace {

const char16_t kEngineService[] = u"MEMVEngine";
const char16_t kEngineGroup[] = u"SCSI Class";
// The bus driver's service, which the engine needs running before it starts (a multi-string).
const char16_t kEngineDependencies[] = u"MEMDPort\0";

// The engine file's place: the system directory, "Drivers", then the file name of the engine path.
bool EngineTarget(const char16_t* enginePath, WCHAR (&target)[MAX_PATH]) {
    UINT length = GetSystemDirectoryW(target, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (!PathAppendW(target, u"Drivers") || !PathAppendW(target, PathFindFileNameW(enginePath))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

uint8_t StartEngineService() {
    ServiceHandles handles;
    handles.Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!handles.Manager) return 0;
    handles.Service = OpenServiceW(handles.Manager, kEngineService, SERVICE_START);
    if (!handles.Service) return 0;
    if (StartServiceW(handles.Service, 0, nullptr)) return 1;
    return GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? 1 : 0;
}

uint8_t RemoveEngineService(const char16_t* enginePath) {
    {
        ServiceHandles handles;
        handles.Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!handles.Manager) return 0;
        handles.Service = OpenServiceW(handles.Manager, kEngineService, DELETE);
        if (!handles.Service) {
            if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return 0;
        } else if (!DeleteService(handles.Service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            return 0;
        }
    }
    WCHAR target[MAX_PATH];
    if (!EngineTarget(enginePath, target)) return 0;
    return DeleteAtRestart(target);
}

} // namespace

VOLKIT_API uint8_t VolkitInstallEngine(const char16_t* DisplayName, uint8_t SystemStart, const char16_t* EnginePath,
                                       const char16_t* BusPackage, uint8_t StartNow, uint8_t* RestartNeeded) {
    if (!DisplayName || !EnginePath) return Fail(ERROR_INVALID_PARAMETER);
    WCHAR target[MAX_PATH];
    if (!EngineTarget(EnginePath, target)) return 0;
    // The copy stays when a later step fails.
    if (!CopyFileW(EnginePath, target, FALSE)) return 0;
    {
        ServiceHandles handles;
        handles.Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        if (!handles.Manager) return 0;
        // An existing service stays as it is.
        handles.Service =
            CreateServiceW(handles.Manager, kEngineService, DisplayName, 0, SERVICE_KERNEL_DRIVER,
                           SystemStart ? SERVICE_SYSTEM_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, target,
                           kEngineGroup, nullptr, kEngineDependencies, nullptr, nullptr);
        if (!handles.Service && GetLastError() != ERROR_SERVICE_EXISTS) return 0;
    }
    if (InstallBusDevice(BusPackage, RestartNeeded) && (!StartNow || StartEngineService())) return 1;
    // Undone from the service on, keeping the first error.
    DWORD error = GetLastError();
    RemoveEngineService(EnginePath);
    RemoveBusDevices(BusPackage);
    return Fail(error);
}

VOLKIT_API uint8_t VolkitUninstallEngine(const char16_t* EnginePath, const char16_t* BusPackage) {
    if (!RemoveBusDevices(BusPackage)) return 0;
    return RemoveEngineService(EnginePath);
}

VOLKIT_API uint8_t VolkitStartEngine(void) { return StartEngineService(); }

// The restart needs the shutdown privilege, which the process's token must hold: enabling one it lacks
// succeeds with ERROR_NOT_ALL_ASSIGNED, and the restart is not asked for.
VOLKIT_API uint8_t VolkitReboot(uint8_t Force) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool held = LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
                AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                GetLastError() == ERROR_SUCCESS;
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!held) return Fail(error);
    // Planned, operating system, upgrade.
    const DWORD reason = 0x80020003;
    return ExitWindowsEx(EWX_REBOOT | (Force ? EWX_FORCE : 0), reason) ? 1 : 0;
}
