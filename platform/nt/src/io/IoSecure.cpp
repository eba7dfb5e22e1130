// Secure device creation: the device's descriptor from an SDDL string or its class's registry override.
#include "Io.h"
#include "Security.h"

#include <wdmsec.h>

#include <cstdio>

using namespace ntos;

namespace {

// The descriptor a device class overrides its devices with: the REG_BINARY value "Security" of its class key.
bool ClassOverride(const GUID& cls, DescriptorBytes* descriptor) {
    // 96 bytes is exactly enough: the 58-character key prefix, the 36-character GUID, the closing
    // brace and the terminator.
    char text[96];
    std::snprintf(text, sizeof(text),
                  "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{%08X-%04X-%04X-%02X%02X-%02X%02X%"
                  "02X%02X%02X%02X}",
                  (unsigned)cls.Data1, cls.Data2, cls.Data3, cls.Data4[0], cls.Data4[1], cls.Data4[2], cls.Data4[3],
                  cls.Data4[4], cls.Data4[5], cls.Data4[6], cls.Data4[7]);
    // Each ASCII character is widened to one char16_t, so the path's length stays 95.
    std::u16string path(text, text + std::char_traits<char>::length(text));
    // Lengths are in bytes (two per character) with no terminator; path must outlive name through
    // ZwOpenKey.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"Security");
    // The first query tries 512 bytes; on STATUS_BUFFER_OVERFLOW, length holds the size needed and
    // the query runs once more.
    std::vector<uint8_t> buffer(512);
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    if (status == STATUS_BUFFER_OVERFLOW) {
        buffer.resize(length);
        status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    }
    // The key is closed before the status is checked, so every path past the open closes it.
    ZwClose(key);
    if (!NT_SUCCESS(status)) return false;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    // A value of another type, or one shorter than a relative descriptor's header, leaves the
    // caller's descriptor unchanged.
    if (info->Type != REG_BINARY || info->DataLength < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    // Only a valid self-relative descriptor is taken, since it is kept as a flat copy of its
    // bytes.
    if (!RtlValidSecurityDescriptor(info->Data) ||
        !(reinterpret_cast<PISECURITY_DESCRIPTOR>(info->Data)->Control & SE_SELF_RELATIVE))
        return false;
    descriptor->assign(info->Data, info->Data + info->DataLength);
    return true;
}

} // namespace

extern "C" NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                                         PDEVICE_OBJECT* DeviceObject) {
    // Bad arguments are rejected before any device exists.
    if (!DefaultSDDLString || !DefaultSDDLString->Length || !DeviceObject) return STATUS_INVALID_PARAMETER;
    DescriptorBytes descriptor;
    if (!NT_SUCCESS(SddlToDescriptor(ToU16(DefaultSDDLString), &descriptor))) return STATUS_INVALID_PARAMETER;
    // The result is ignored: without a usable class override, the SDDL descriptor stays.
    if (DeviceClassGuid) ClassOverride(*DeviceClassGuid, &descriptor);
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                     Exclusive, DeviceObject);
    // On failure the parsed descriptor is dropped, and no device is left behind.
    if (!NT_SUCCESS(status)) return status;
    SetObjectDescriptor(*DeviceObject, std::move(descriptor));
    return STATUS_SUCCESS;
}
