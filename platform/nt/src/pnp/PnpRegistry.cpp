// The PnP manager's registry reads and writes (Enum keys, the driver database), through kernel handles,
// and the id and text blocks drivers answer with.
#include "PnpManager.h"
#include "RegistryAccess.h"

#include <cstring>

namespace ntos {
namespace {

// Opening to create asks for full access and lets OpenRegistryKey make the key; otherwise the key
// is only read.
NTSTATUS OpenKey(const std::u16string& path, HANDLE* key, bool create) {
    return OpenRegistryKey(nullptr, path, create ? KEY_ALL_ACCESS : KEY_READ, key, create);
}

// The strings of a string block: up to its first zero, or each up to its zero until an empty one.
std::vector<std::u16string> SplitStrings(const char16_t* text, size_t units, bool multi) {
    std::vector<std::u16string> strings;
    size_t start = 0;
    // A block without its final zero still gives its last string, cut at units.
    while (start < units) {
        size_t end = start;
        while (end < units && text[end]) end++;
        // An empty string ends the block. For "a\0b\0\0" (5 units, multi) this gives "a" (start 0,
        // end 1), then "b" (start 2, end 3), and stops at start 4, where end equals start.
        if (end == start) break;
        strings.emplace_back(text + start, end - start);
        // A single string stops at its first zero, so a REG_SZ holding inner zeros gives only its
        // first part.
        if (!multi) break;
        start = end + 1;
    }
    return strings;
}

} // namespace

std::vector<std::u16string> RegistryStrings(const std::u16string& key, const char16_t* value) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!ReadRegistryValue(key, value, &type, &data)) return {};
    // Any other type gives no strings, as a missing key or value does; REG_EXPAND_SZ is split as
    // stored, with nothing expanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return {};
    // Two bytes make one unit; an odd last byte is dropped.
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    return SplitStrings(text.data(), text.size(), type == REG_MULTI_SZ);
}

std::vector<std::u16string> RegistrySubkeys(const std::u16string& key) {
    std::vector<std::u16string> names;
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(OpenKey(key, &handle, false))) return names;
    std::u16string name;
    // Indexes are asked in turn until RegistrySubkeyName fails; a key that cannot be opened gives
    // an empty list.
    for (ULONG i = 0; RegistrySubkeyName(handle, i, &name); i++) names.push_back(name);
    ZwClose(handle);
    return names;
}

NTSTATUS WriteRegistryKey(const std::u16string& key, const std::vector<StringsValue>& values) {
    // Each key below "\Registry\Machine" is made in turn: a key is created only below one that exists.
    HANDLE handle = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
    // machine is the third backslash, the one after "\Registry\Machine". For
    // "\Registry\Machine\System\Setup" it is 17, so the loop opens "\Registry\Machine\System" (end
    // 24), then the whole key (end npos).
    size_t machine = key.find(u'\\', key.find(u'\\', 1) + 1);
    if (machine == std::u16string::npos) return status;
    for (size_t end = key.find(u'\\', machine + 1);; end = key.find(u'\\', end + 1)) {
        // Only the handle of the last, full key stays open for the values below.
        if (handle) ZwClose(handle);
        status = OpenKey(key.substr(0, end), &handle, true);
        if (!NT_SUCCESS(status)) return status;
        if (end == std::u16string::npos) break;
    }
    for (const StringsValue& v : values) {
        // Values without strings are skipped. After a failed write the rest are skipped too, so
        // the first failure is the status returned.
        if (v.Strings.empty() || !NT_SUCCESS(status)) continue;
        std::u16string data;
        for (const std::u16string& s : v.Strings) {
            data += s + u'\0';
            // REG_SZ keeps only the first string with its zero. REG_MULTI_SZ keeps each with its
            // zero plus one final zero: {"a","b"} gives "a\0b\0\0", 6 units, 12 bytes.
            if (v.Type != REG_MULTI_SZ) break;
        }
        if (v.Type == REG_MULTI_SZ) data += u'\0';
        status = SetRegistryValue(handle, v.Name, v.Type, data.data(), data.size() * 2);
    }
    ZwClose(handle);
    return status;
}

bool ReadRegistryValue(const std::u16string& key, const char16_t* value, ULONG* type, std::vector<UCHAR>* data) {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(OpenKey(key, &handle, false))) return false;
    bool found = QueryRegistryValue(handle, value, type, data);
    ZwClose(handle);
    return found;
}

ULONG RegistryDword(const std::u16string& key, const char16_t* value, ULONG otherwise) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!ReadRegistryValue(key, value, &type, &data) || type != REG_DWORD || data.size() != sizeof(ULONG))
        return otherwise;
    ULONG result;
    std::memcpy(&result, data.data(), sizeof(result));
    return result;
}

NTSTATUS WriteRegistryValue(const std::u16string& key, const char16_t* value, ULONG type, const void* data,
                            size_t size) {
    // With no values, WriteRegistryKey only makes the key and those above it and then closes it,
    // so the key is opened again for the value.
    NTSTATUS status = WriteRegistryKey(key, {});
    HANDLE handle = nullptr;
    if (NT_SUCCESS(status)) status = OpenKey(key, &handle, true);
    if (!NT_SUCCESS(status)) return status;
    status = SetRegistryValue(handle, value, type, data, size);
    ZwClose(handle);
    return status;
}

NTSTATUS DeleteRegistryValue(const std::u16string& key, const char16_t* value) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenKey(key, &handle, true);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    status = ZwDeleteValueKey(handle, &name);
    ZwClose(handle);
    return status;
}

NTSTATUS DeleteRegistryTree(const std::u16string& key) {
    // Subkeys go first, deepest first, because ZwDeleteKey refuses a key that still has subkeys.
    // The names are listed before any deletion. The first failure stops the walk and leaves the
    // rest in place.
    for (const std::u16string& subkey : RegistrySubkeys(key)) {
        NTSTATUS status = DeleteRegistryTree(key + u"\\" + subkey);
        if (!NT_SUCCESS(status)) return status;
    }
    return DeleteRegistryKey(key);
}

NTSTATUS DeleteRegistryKey(const std::u16string& key) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenRegistryKey(nullptr, key, KEY_ALL_ACCESS, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = ZwDeleteKey(handle);
    ZwClose(handle);
    return status;
}

std::u16string TakeString(ULONG_PTR information) {
    // Zero means the stack gave no block. Otherwise the text up to its zero is copied and the pool
    // block is freed, so the caller holds only the copy.
    if (!information) return {};
    auto* text = reinterpret_cast<const char16_t*>(information);
    std::u16string s(text);
    ExFreePoolWithTag(reinterpret_cast<PVOID>(information), 0);
    return s;
}

std::vector<std::u16string> TakeMultiString(ULONG_PTR information) {
    if (!information) return {};
    auto* text = reinterpret_cast<const char16_t*>(information);
    std::vector<std::u16string> strings;
    // Strings are read until an empty one, which is the double zero that ends a multi-string.
    for (const char16_t* at = text; *at; at += std::char_traits<char16_t>::length(at) + 1) strings.emplace_back(at);
    ExFreePoolWithTag(reinterpret_cast<PVOID>(information), 0);
    return strings;
}

PWSTR PoolString(const std::u16string& text, bool multi) {
    // The text (inner zeros included for a multi-string) plus one zero, or two for a multi-string.
    // For "ab" with multi set, that is 4 units, 8 bytes: 'a','b',0,0.
    size_t units = text.size() + (multi ? 2 : 1);
    auto* block = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, units * 2, 0x64496E50 /* "PnId" */));
    if (!block) return nullptr;
    std::memcpy(block, text.data(), text.size() * 2);
    std::memset(block + text.size(), 0, (units - text.size()) * 2);
    return block;
}

} // namespace ntos
