// What the engine's and the bus's installation routines share: the failure with its last error, the
// deletion of a file at the next restart, and the scope of Service Control Manager handles.
#pragma once

#include <shlwapi.h>
#include <windows.h>

#include <cstdint>

namespace install {

inline uint8_t Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The file deleted at the next restart when it is there.
inline uint8_t DeleteAtRestart(const WCHAR* path) {
    if (!PathFileExistsW(path)) return 1;
    return MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 1 : 0;
}

// Closes the handles of a scope, keeping the last error.
struct ServiceHandles {
    SC_HANDLE Manager = nullptr;
    SC_HANDLE Service = nullptr;
    ServiceHandles() = default;
    ServiceHandles(const ServiceHandles&) = delete;
    ServiceHandles& operator=(const ServiceHandles&) = delete;
    ~ServiceHandles() {
        DWORD error = GetLastError();
        if (Service) CloseServiceHandle(Service);
        if (Manager) CloseServiceHandle(Manager);
        SetLastError(error);
    }
};

// The bus package's routines (BusPackage.cpp).
uint8_t InstallBusDevice(const char16_t* package, uint8_t* RestartNeeded);
uint8_t RemoveBusDevices(const char16_t* package);

} // namespace install
