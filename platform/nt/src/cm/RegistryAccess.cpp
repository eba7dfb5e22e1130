/*
 * Wraps the Zw registry routines for the system's own components, building the UNICODE_STRING and
 * OBJECT_ATTRIBUTES a driver would and passing kernel handles throughout. OpenRegistryKey gives
 * the handle that the other helpers take. The query helper grows its buffer until the value fits,
 * and the string setter appends the terminators that the value type needs.
 */
#include "RegistryAccess.h"

namespace ntos {

NTSTATUS OpenRegistryKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, HANDLE* key, bool create) {
    // Both lengths are in bytes, two per UTF-16 unit, and no terminating zero is counted.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
    return create ? ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                  : ZwOpenKey(key, access, &attributes);
}

bool QueryRegistryValue(HANDLE key, const char16_t* name, ULONG* type, std::vector<UCHAR>* data) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG length = 0;
    std::vector<UCHAR> buffer(512);
    NTSTATUS status;
    // When the buffer is too small, length reports the size needed; the loop resizes to that and
    // asks again, so a value that grows between calls is still read whole.
    while ((status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(),
                                     &length)) == STATUS_BUFFER_OVERFLOW ||
           status == STATUS_BUFFER_TOO_SMALL) {
        buffer.resize(length);
    }
    if (!NT_SUCCESS(status)) return false;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    *type = info->Type;
    // Only the data bytes are copied out, not the partial-information header in front of them.
    data->assign(info->Data, info->Data + info->DataLength);
    return true;
}

bool RegistrySubkeyName(HANDLE key, ULONG index, std::u16string* name) {
    // There is room for a name of 512 UTF-16 units; any failure of ZwEnumerateKey returns false,
    // the same as the end of the list.
    alignas(8) UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 512 * 2];
    ULONG length = 0;
    if (!NT_SUCCESS(ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length))) return false;
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    name->assign(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
    return true;
}

NTSTATUS SetRegistryValue(HANDLE key, const char16_t* name, ULONG type, const void* data, size_t size) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), (ULONG)size);
}

NTSTATUS SetRegistryDword(HANDLE key, const char16_t* name, ULONG value) {
    return SetRegistryValue(key, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS SetRegistryString(HANDLE key, const char16_t* name, ULONG type, const std::u16string& text) {
    // For example, "A" as REG_MULTI_SZ becomes A, 0, 0, which is six bytes; any other type gets a
    // single zero.
    std::u16string data = text + u'\0';
    if (type == REG_MULTI_SZ) data += u'\0';
    return SetRegistryValue(key, name, type, data.data(), data.size() * 2);
}

} // namespace ntos
