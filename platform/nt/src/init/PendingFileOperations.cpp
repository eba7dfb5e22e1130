/*
 * Carries out the deletions that the Session Manager's PendingFileRenameOperations value
 * schedules, then removes that value. ReadOperations splits the REG_MULTI_SZ into its strings.
 * CarryOutPendingFileOperations walks those strings in pairs and hands each path whose partner is
 * empty or absent to DeleteFileAt. The value is deleted and the key flushed only after a
 * successful read, so a missing or malformed value is left in place.
 */
#include "PendingFileOperations.h"

#include "Registry.h"

#include <cstring>
#include <vector>

namespace ntos {
namespace {

const char16_t kSessionManager[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char16_t kValueName[] = u"PendingFileRenameOperations";

// The value's strings, each up to its terminator, empty ones kept (they mark deletions).
bool ReadOperations(HANDLE key, std::vector<std::u16string>* strings) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(kValueName);
    ULONG length = 0;
    // A zero-length query only learns the size; any other status, such as a missing value, ends
    // the read.
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return false;
    std::vector<uint8_t> buffer(length);
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), length, &length);
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (!NT_SUCCESS(status) || value->Type != REG_MULTI_SZ) return false;
    // An odd DataLength drops its last byte.
    std::u16string text(value->DataLength / 2, u'\0');
    std::memcpy(text.data(), value->Data, text.size() * 2);
    // The closing empty string of the multi-string (and any padding after it) is not an operation's.
    while (text.size() >= 2 && text[text.size() - 1] == u'\0' && text[text.size() - 2] == u'\0') text.pop_back();
    // Example: the data A,0,0,B,0,0 is trimmed to A,0,0,B,0 and splits into "A", "", "B".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) end = text.size();
        strings->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

void DeleteFileAt(const std::u16string& path) {
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb{};
    // Closing the delete-on-close handle removes the file; a path that cannot be opened, including
    // a directory, is skipped silently.
    NTSTATUS status = ZwOpenFile(&file, DELETE | SYNCHRONIZE, &attributes, &iosb, 0,
                                 FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status)) ZwClose(file);
}

} // namespace

void CarryOutPendingFileOperations(Kernel&) {
    std::u16string path = kSessionManager;
    UNICODE_STRING keyName{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ | KEY_SET_VALUE, &attributes))) return;
    std::vector<std::u16string> strings;
    if (ReadOperations(key, &strings)) {
        for (size_t i = 0; i < strings.size(); i += 2) {
            // A path with no partner, like "B" above, counts as a deletion.
            bool deletion = i + 1 >= strings.size() || strings[i + 1].empty();
            if (deletion) DeleteFileAt(strings[i]);
        }
        UNICODE_STRING name = RTL_CONSTANT_STRING(kValueName);
        // Dropping the value after the pass keeps the same operations from running again at the
        // next boot.
        ZwDeleteValueKey(key, &name);
        ZwFlushKey(key);
    }
    ZwClose(key);
}

} // namespace ntos
