// What SetupAPI's device information sets hold: their devices (instance path, class, whether this set
// created them and they are still unregistered), each device's class-install parameters, install flags and
// compatible-driver list. A set's handle is checked against the sets alive.
#pragma once

#include "PlugPlayClient.h"

#include <setupapi.h>

#include <memory>
#include <mutex>
#include <vector>

namespace win32 {
namespace setup {

struct DeviceElement {
    std::u16string InstancePath;
    GUID ClassGuid{};
    DWORD DevInst = 0;
    bool Unregistered = false; // created by this set and not yet registered: deleted with the set
    bool HasRemoveParams = false;
    SP_REMOVEDEVICE_PARAMS RemoveParams{};
    DWORD InstallFlags = 0; // DI_NEEDREBOOT after a removal that needs a restart
    bool DriversBuilt = false;
    std::vector<PLUGPLAY_DRIVER_ENTRY> Drivers;
};

struct DeviceSet {
    bool HasClass = false;
    GUID ClassGuid{};
    std::vector<std::unique_ptr<DeviceElement>> Devices;
};

// The set behind a handle, null (ERROR_INVALID_HANDLE set) when it is none.
DeviceSet* SetOf(HDEVINFO handle);
// The set's element a SP_DEVINFO_DATA names (by its Reserved), null with ERROR_INVALID_USER_BUFFER for a
// wrong cbSize or ERROR_INVALID_PARAMETER for an element of no set's.
DeviceElement* ElementOf(DeviceSet* set, PSP_DEVINFO_DATA data);
void FillData(const DeviceElement& element, PSP_DEVINFO_DATA data);

// The Win32 error of a failed request about a device.
DWORD DeviceError(NTSTATUS status);

bool ParseGuid(const std::u16string& text, GUID* guid);

// Serialises the setup calls' own state (the sets alive, their elements).
std::mutex& SetupLock();

} // namespace setup
} // namespace win32
