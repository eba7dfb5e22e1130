/*
 * Reads, from the kernel side of the machine, what a drive letter maps to: the target of its
 * symbolic link and its raw value in the mounted-devices registry key. It then formats both, with
 * a given unique ID, as three text lines. Each reader opens a kernel handle, queries once into a
 * fixed buffer and closes the handle before it looks at the status. Any failure becomes nullopt,
 * which the report prints as "missing" or "none".
 */
#include "LetterReport.h"

#include "DeviceCalls.h"
#include "HexText.h"

#include <cstdio>
#include <vector>

namespace engineclient {

namespace {

// Length and MaximumLength are the byte count without a terminator, and Buffer points into text,
// so the result is valid only while text lives and is unchanged.
UNICODE_STRING Counted(const std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWCHAR>(text.c_str())};
}

} // namespace

std::optional<std::u16string> KernelLinkTarget(const std::u16string& link) {
    UNICODE_STRING name = Counted(link);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes))) return std::nullopt;
    // The target gets room for 1024 UTF-16 units, and a failed query yields nullopt.
    std::u16string target(1024, u'\0');
    UNICODE_STRING text{0, (USHORT)(target.size() * 2), target.data()};
    ULONG needed = 0;
    NTSTATUS status = ZwQuerySymbolicLinkObject(handle, &text, &needed);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return std::nullopt;
    // Length is in bytes, so it is halved: a 40-byte Length keeps 20 units. Any zero units at the
    // end are then dropped.
    target.resize(text.Length / 2);
    while (!target.empty() && target.back() == u'\0') target.pop_back();
    return target;
}

std::optional<std::string> KernelMountedDevicesValue(const std::u16string& valueName) {
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\MountedDevices");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return std::nullopt;
    UNICODE_STRING name = Counted(valueName);
    // The value must fit into 1024 bytes together with its KEY_VALUE_PARTIAL_INFORMATION header.
    std::vector<uint8_t> buffer(1024);
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return std::nullopt;
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    return Hex(value->Data, value->DataLength);
}

std::string LetterReport(char16_t letter, bool isPrivate, uint64_t logonId, const std::string& uniqueId) {
    std::u16string link = LetterLinkName(letter, isPrivate, logonId);
    std::optional<std::u16string> target = KernelLinkTarget(link);
    std::string text = "link: " + Narrow(link) + (target ? " -> " + Narrow(*target) : " missing") + "\n";
    text += "unique id: " + uniqueId + "\n";
    std::u16string valueName = std::u16string(u"\\DosDevices\\") + letter + u":";
    std::optional<std::string> value = KernelMountedDevicesValue(valueName); // a private letter has none
    text += "mounted devices: " + (value ? Narrow(valueName) + " = " + *value : std::string("none")) + "\n";
    return text;
}

} // namespace engineclient
