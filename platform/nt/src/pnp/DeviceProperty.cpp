// IoGetDeviceProperty: what the PnP manager learnt of a physical device when it was enumerated.
#include "PnpManager.h"

#include <cstring>

namespace ntos {
namespace {

using Bytes = std::vector<UCHAR>;

// Packs strings as UTF-16 bytes, each with its own zero; unless multi is set only the first string
// is taken and no closing zero is added. Example: {"AB","C"} with multi gives A,B,0,C,0,0, six
// characters, twelve bytes; "AB" alone gives three characters, six bytes.
Bytes StringBytes(const std::vector<std::u16string>& strings, bool multi) {
    std::u16string text;
    for (const std::u16string& s : strings) {
        text += s + u'\0';
        if (!multi) break;
    }
    if (multi) text += u'\0';
    Bytes bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

template <class T>
Bytes ValueBytes(const T& value) {
    // The value's bytes exactly as they lie in memory, sizeof(T) of them, the form the caller's
    // buffer receives.
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The property's bytes; STATUS_OBJECT_NAME_NOT_FOUND when the device has none.
NTSTATUS PropertyOf(DeviceNode* node, DEVICE_REGISTRY_PROPERTY property, Bytes* bytes) {
    auto text = [&](const std::u16string& s) {
        // An empty string counts as no property, so a device with no description reports not found
        // rather than a lone zero.
        if (s.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        *bytes = StringBytes({s}, false);
        return STATUS_SUCCESS;
    };
    switch (property) {
    case DevicePropertyDeviceDescription: return text(node->Description);
    case DevicePropertyLocationInformation: return text(node->Location);
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs: {
        const auto& ids = property == DevicePropertyHardwareID ? node->HardwareIds : node->CompatibleIds;
        if (ids.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        *bytes = StringBytes(ids, true);
        return STATUS_SUCCESS;
    }
    case DevicePropertyPhysicalDeviceObjectName: return text(FullName(node->Pdo));
    // The enumerator is the device ID up to its first backslash: "PCI\VEN_1" gives "PCI"; with no
    // backslash find returns npos and the whole ID is taken.
    case DevicePropertyEnumeratorName: return text(node->DeviceId.substr(0, node->DeviceId.find(u'\\')));
    case DevicePropertyBusTypeGuid:
    case DevicePropertyLegacyBusType:
    case DevicePropertyBusNumber:
        // All three bus values depend on HasBusInformation; without it none of them is reported.
        if (!node->HasBusInformation) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (property == DevicePropertyBusTypeGuid) *bytes = ValueBytes(node->BusInformation.BusTypeGuid);
        if (property == DevicePropertyLegacyBusType) *bytes = ValueBytes(node->BusInformation.LegacyBusType);
        if (property == DevicePropertyBusNumber) *bytes = ValueBytes(node->BusInformation.BusNumber);
        return STATUS_SUCCESS;
    case DevicePropertyAddress:
    case DevicePropertyUINumber: {
        ULONG value = property == DevicePropertyAddress ? node->Capabilities.Address : node->Capabilities.UINumber;
        // 0xFFFFFFFF is taken as no value for either capability.
        if (value == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
        *bytes = ValueBytes(value);
        return STATUS_SUCCESS;
    }
    case DevicePropertyInstallState:
        *bytes = ValueBytes(node->Service.empty() ? InstallStateFailedInstall : InstallStateInstalled);
        return STATUS_SUCCESS;
    // A property not handled here is refused with STATUS_INVALID_PARAMETER_2, naming the second
    // argument of IoGetDeviceProperty.
    default: return STATUS_INVALID_PARAMETER_2;
    }
}

} // namespace
} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    // ResultLength is cleared first, so every failure after this point reports zero bytes.
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    Bytes bytes;
    NTSTATUS status;
    {
        // The lock is held only while the node is read; the bytes go to a local copy, so the
        // caller's buffer is written after the lock is released.
        std::lock_guard<std::mutex> guard(Pnpm().Lock);
        DeviceNode* node = NodeOf(DeviceObject);
        if (!node) return STATUS_INVALID_DEVICE_REQUEST; // not a physical device the PnP manager knows
        status = PropertyOf(node, DeviceProperty, &bytes);
    }
    if (!NT_SUCCESS(status)) return status;
    *ResultLength = (ULONG)bytes.size();
    // ResultLength already holds the size needed, so a caller told STATUS_BUFFER_TOO_SMALL can
    // call again with a buffer that large; a null buffer gets the same answer even when
    // BufferLength is big enough.
    if (BufferLength < bytes.size() || !PropertyBuffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}
