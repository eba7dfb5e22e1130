// Helpers of the stored-disk tests: stored definitions built as programs send them, the registry values
// they become read back raw, and the requests sent by an administrator's process.
#pragma once

#include "EngineRequests.h"
#include "EngineTestSupport.h"

#include <sim/Process.h>

#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Both paths are built on kServiceKey, and the Auto key sits one level below the Options key.
inline const std::u16string kAutoKey = kServiceKey + u"\\Options\\Auto";
inline const std::u16string kOptionsKey = kServiceKey + u"\\Options";

// One stored definition with its variable parts.
struct StoredDisk {
    // Defaults describe a memory-mounted 16 MiB disk (16 << 20 = 16777216 bytes) on letter R with
    // no file system, label, path or folders.
    char16_t Letter = u'R';
    uint32_t MountFlags = MEMV_MOUNT_MEMORY;
    uint32_t Node = 0;
    uint32_t Properties = 0;
    uint64_t Size = 16ull << 20;
    uint32_t FileSystem = FILE_SYSTEM_NONE;
    std::string Label;
    std::u16string Path;
    std::vector<std::u16string> Folders;
    uint32_t AutoflushFlags = 0;
    uint32_t AutoflushPeriod = 0;
    std::u16string AdditionalLetters;
    // UINT32_MAX leaves the folder bytes as built. Any other value resizes them to that length,
    // cutting them short or padding with zeros, and FoldersLength records the new size.
    uint32_t FoldersLengthOverride = UINT32_MAX; // a length the folder bytes do not have
    // 0xFF lets AdditionalLetterCount follow the size of AdditionalLetters. Any other value is
    // stored as the count whatever the letters are.
    uint8_t LetterCountOverride = 0xFF;

    // Each folder becomes a 2-byte length in bytes followed by its UTF-16 characters with no
    // terminator. For example u"ab" gives a length of 4 and then 4 character bytes, 6 bytes in
    // all.
    Bytes FolderBytes() const {
        Bytes bytes;
        for (const auto& folder : Folders) {
            uint16_t length = (uint16_t)(folder.size() * 2);
            engineclient::Append(bytes, &length, 2);
            engineclient::Append(bytes, folder.data(), length);
        }
        return bytes;
    }
    // Produces the fixed AutoVolumeRecord followed by the label, the path and the folder bytes.
    // LabelLength counts one byte per character, while PathLength and FoldersLength count UTF-16
    // bytes.
    Bytes Input() const {
        AutoVolumeRecord r{};
        r.DriveLetter = Letter;
        r.MountFlags = MountFlags;
        r.NumaNodeIndex = Node;
        r.Properties = Properties;
        r.VolumeSize = Size;
        r.FileSystem = FileSystem;
        r.LabelLength = (uint16_t)Label.size();
        r.PathLength = (uint16_t)(Path.size() * 2);
        Bytes folders = FolderBytes();
        if (FoldersLengthOverride != UINT32_MAX) folders.resize(FoldersLengthOverride, 0);
        r.FoldersLength = (uint32_t)folders.size();
        r.AutoflushFlags = AutoflushFlags;
        r.AutoflushPeriod = AutoflushPeriod;
        r.AdditionalLetterCount = LetterCountOverride != 0xFF ? LetterCountOverride : (uint8_t)AdditionalLetters.size();
        // Letters past MEMV_MAX_ADDITIONAL_LETTERS are left out of the record, while the count on
        // the line above still reports the full size.
        for (size_t i = 0; i < AdditionalLetters.size() && i < MEMV_MAX_ADDITIONAL_LETTERS; i++)
            r.AdditionalLetters[i] = AdditionalLetters[i];
        Bytes bytes = engineclient::Bytes(r);
        // The label is appended as narrow characters and the path as UTF-16 without terminators,
        // matching the length fields set above.
        engineclient::Append(bytes, Label.data(), Label.size());
        engineclient::Append(bytes, Path.data(), Path.size() * 2);
        engineclient::Append(bytes, folders.data(), folders.size());
        return bytes;
    }
};

// A registry value as stored.
struct RawValue {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG Type = 0;
    Bytes Data;
};

// Length and MaximumLength are both byte counts with no terminator. The buffer points into text,
// so text must outlive the returned string.
inline UNICODE_STRING Counted16(const std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

// Opens the key, or creates it if it is missing, as a non-volatile, case-insensitive kernel
// handle. The caller closes the handle.
inline NTSTATUS CreateKeyByPath(const std::u16string& path, HANDLE* key) {
    UNICODE_STRING name = Counted16(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// Any missing keys along the path are created first. The bytes are written with the given type as
// they are, and the key is closed whether or not the write succeeded.
inline NTSTATUS SetRawValue(const std::u16string& keyPath, const std::u16string& name, ULONG type, const void* data,
                            ULONG length) {
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyByPath(keyPath, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName = Counted16(name);
    status = ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), length);
    ZwClose(key);
    return status;
}

// Status holds the first failure, whether from opening or from querying. Type and Data are filled
// only on success, so a value larger than the 4096-byte buffer (header included) comes back as a
// failed status with empty Data.
inline RawValue ReadRawValue(const std::u16string& keyPath, const std::u16string& name) {
    RawValue value;
    HANDLE key = nullptr;
    value.Status = OpenKeyByPath(keyPath, &key);
    if (!NT_SUCCESS(value.Status)) return value;
    UNICODE_STRING valueName = Counted16(name);
    std::vector<UCHAR> buffer(4096);
    ULONG length = 0;
    value.Status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    ZwClose(key);
    if (NT_SUCCESS(value.Status)) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        value.Type = info->Type;
        value.Data.assign(info->Data, info->Data + info->DataLength);
    }
    return value;
}

// The value names of a key, in their order.
inline std::vector<std::u16string> ValueNames(const std::u16string& keyPath) {
    std::vector<std::u16string> names;
    HANDLE key = nullptr;
    // A key that cannot be opened yields an empty list.
    if (!NT_SUCCESS(OpenKeyByPath(keyPath, &key))) return names;
    // Indexes from 0 until enumeration fails, so any failure ends the list, not only running out
    // of values. NameLength is in bytes, hence the halving.
    for (ULONG index = 0;; index++) {
        std::vector<UCHAR> buffer(1024);
        ULONG length = 0;
        if (!NT_SUCCESS(ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer.data(), (ULONG)buffer.size(),
                                            &length)))
            break;
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    ZwClose(key);
    return names;
}

inline bool KeyExists(const std::u16string& path) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenKeyByPath(path, &key))) return false;
    ZwClose(key);
    return true;
}

// Little-endian bytes of a value.
template <typename T>
Bytes Le(T value) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}
// The text as UTF-16 with one zero character appended: u"R:" gives 6 bytes.
inline Bytes Utf16z(const std::u16string& text) {
    Bytes bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}
// Bytes from a string of hex digits (spaces ignored).
inline Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (!std::isspace((unsigned char)c)) digits += c;
    // Digits are taken in pairs, so a lone last digit is ignored. For example, "0a 1B 7" gives
    // {0x0A, 0x1B}.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

// Runs the body in a user process of the identity.
inline void RunAs(const sim::UserIdentity& identity, const std::function<void(ControlClient&)>& body) {
    sim::UserProcess process("memctl.exe", identity);
    // If the client fails to open, ASSERT_EQ fails the test and returns from this lambda before
    // body runs.
    process.Run([&] {
        ControlClient client;
        ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS);
        body(client);
    });
}
inline sim::UserIdentity Admin() { return {"admin", true}; }
inline sim::UserIdentity User(const char* name = "bob") { return {name, false}; }

// GET_AUTO_VOLUMES: the whole reply, after a size probe.
inline NTSTATUS GetStoredDisks(ControlClient& client, Bytes* reply) {
    // The first send has no output buffer and asks only for the size in needed. It must succeed
    // for the second send to be made, and any failure is returned as it is.
    ULONG_PTR needed = 0;
    NTSTATUS status = client.Send(IOCTL_MEMV_GET_AUTO_VOLUMES, nullptr, 0, nullptr, 0, &needed);
    if (!NT_SUCCESS(status)) return status;
    // Prefilling with 0xEE shows any byte the reply leaves unwritten. The vector is then cut to
    // the count actually returned.
    reply->assign(needed, 0xEE);
    ULONG_PTR returned = 0;
    status = client.Send(IOCTL_MEMV_GET_AUTO_VOLUMES, nullptr, 0, reply->data(), (ULONG)reply->size(), &returned);
    reply->resize(returned);
    return status;
}
