// The registry: key objects under "\Registry", value queries with Windows' buffer rules, enumeration order,
// deletion, volatile keys, temporary keys and the hive that keeps non-volatile keys across a reboot.
#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Points into text without copying it, so the result is valid only while text lives unchanged.
// Both lengths are byte counts with no terminator, two per character: u"Tests" gives 10.
UNICODE_STRING Name(const std::u16string& text) {
    return UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}
// Literals outlive the counted string built on them.
UNICODE_STRING Name(const char16_t* literal) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, literal);
    return name;
}

// A null root makes path absolute from the object namespace; otherwise path is relative to the
// root key. Keys are created with full access and no class. When disposition is given, it receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS CreateKey(const std::u16string& path, HANDLE* key, ULONG options = REG_OPTION_NON_VOLATILE,
                   ULONG* disposition = nullptr, HANDLE root = nullptr) {
    UNICODE_STRING name = Name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disposition);
}

// Same name handling as CreateKey but never creates, so a missing key fails instead of appearing.
NTSTATUS OpenKey(const std::u16string& path, HANDLE* key, HANDLE root = nullptr) {
    UNICODE_STRING name = Name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
}

// The title index is always 0, and the cast only suits the API's non-const parameter. A null data
// with size 0 stores an empty value.
NTSTATUS SetValue(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n = Name(name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
}

// Fills a 256-byte stack buffer, aligned for the structure, with the index-th subkey's basic
// information. Any non-success status gives an empty string and leaves status for the caller to
// check, including no-more-entries and the buffer-overflow warning for a name too long to fit.
// NameLength is in bytes, so it is halved to get characters.
std::u16string EnumeratedKeyName(HANDLE key, ULONG index, NTSTATUS* status) {
    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    *status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length);
    if (!NT_SUCCESS(*status)) return {};
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    return std::u16string(info->Name, info->NameLength / 2);
}

// Works like EnumeratedKeyName but over the key's values. Their order is the one the registry
// keeps for values rather than for subkeys.
std::u16string EnumeratedValueName(HANDLE key, ULONG index, NTSTATUS* status) {
    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    *status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof(buffer), &length);
    if (!NT_SUCCESS(*status)) return {};
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    return std::u16string(info->Name, info->NameLength / 2);
}

// An absolute path under the machine hive that every Registry test's SetUp creates or opens.
const std::u16string kBase = u"\\Registry\\Machine\\Software\\Tests";

// Each test gets its own fixture object and so its own sim::Machine, which is constructed before
// SetUp creates kBase in it. TearDown closes only base; tests close their own other handles.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateKey(kBase, &base), STATUS_SUCCESS); }
    void TearDown() override { ZwClose(base); }
    sim::Machine machine;
    HANDLE base = nullptr;
};

// Each information class at buffer lengths around its fixed part and its whole size.
TEST_F(Registry, QueryValueBufferRules) {
    static const char16_t text[] = u"abc"; // 8 bytes with the terminator
    ASSERT_EQ(SetValue(base, u"V", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
    // Fixed is the structure's size before its variable part; Whole adds the 2-byte name "V" and
    // the 8 data bytes where a class returns them. Basic is 12+2=14. Partial is 12+8=20. Full has
    // a 20-byte fixed part plus the 2-byte name, 22 rounded up to 24, then 8 data bytes for 32.
    struct Class {
        const char* Name;
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Fixed, Whole;
    };
    const Class classes[] = {
        {"basic", KeyValueBasicInformation, 12, 12 + 2},
        {"full", KeyValueFullInformation, 20, 24 + 8}, // data at the name's end rounded up to 4
        {"partial", KeyValuePartialInformation, 12, 12 + 8},
    };
    for (const auto& c : classes) {
        // Brackets both thresholds on each side. For partial the lengths are 0, 11, 12, 19, 20 and
        // 36.
        for (ULONG length : {0u, c.Fixed - 1, c.Fixed, c.Whole - 1, c.Whole, c.Whole + 16}) {
            SCOPED_TRACE(std::string(c.Name) + " length " + std::to_string(length));
            // The buffer is refilled with 0xCC on every pass so that untouched bytes can be told
            // apart. The largest length tried is 32+16=48, so buffer[length] stays inside the 64
            // bytes.
            std::vector<UCHAR> buffer(64, 0xCC);
            ULONG result = 0;
            UNICODE_STRING name = Name(u"v"); // names ignore case
            NTSTATUS status = ZwQueryValueKey(base, &name, c.Class, buffer.data(), length, &result);
            // The required size comes back whatever length was passed, even 0.
            EXPECT_EQ(result, c.Whole);
            // Below the fixed part the call is too small and writes nothing. From the fixed part
            // up to one byte short of the whole, it is an overflow warning with a partial fill.
            // For example, partial at 19 gives overflow and at 20 gives success.
            NTSTATUS expected = length < c.Fixed   ? STATUS_BUFFER_TOO_SMALL
                                : length < c.Whole ? STATUS_BUFFER_OVERFLOW
                                                   : STATUS_SUCCESS;
            EXPECT_EQ(status, expected);
            if (length < c.Fixed) {
                EXPECT_EQ(buffer[0], 0xCC) << "nothing written below the fixed part";
                continue;
            }
            ULONG type;
            // Type is the second ULONG, at offset 4 after TitleIndex, in all three structures, so
            // one check covers every class once the fixed part was written.
            std::memcpy(&type, buffer.data() + 4, 4);
            EXPECT_EQ(type, (ULONG)REG_SZ);
            EXPECT_EQ(buffer[length], 0xCC) << "nothing written past the length";
            if (status == STATUS_SUCCESS && c.Class == KeyValueFullInformation) {
                auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
                // 24 is the 20-byte fixed part plus the 2-byte name, 22, rounded up to a multiple
                // of 4.
                EXPECT_EQ(full->DataOffset, 24u);
                EXPECT_EQ(full->DataLength, 8u);
                EXPECT_EQ(std::memcmp(buffer.data() + full->DataOffset, text, 8), 0);
            }
        }
    }
    ULONG result;
    UCHAR buffer[64];
    // An absent name is refused the same way by query and by delete.
    UNICODE_STRING missing = Name(u"missing");
    EXPECT_EQ(ZwQueryValueKey(base, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(base, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, EnumerationOrderAndEnd) {
    HANDLE child;
    // Subkeys are created out of name order so that enumeration has to sort them.
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma"}) {
        ASSERT_EQ(CreateKey(name, &child, REG_OPTION_NON_VOLATILE, nullptr, base), STATUS_SUCCESS);
        ZwClose(child);
    }
    ULONG one = 1;
    for (const char16_t* name : {u"zeta", u"Eta", u"theta"})
        ASSERT_EQ(SetValue(base, name, REG_DWORD, &one, 4), STATUS_SUCCESS);
    NTSTATUS status;
    // Subkeys in name order ignoring case; values in the order they were created.
    const std::u16string keys[] = {u"Alpha", u"beta", u"gamma"};
    const std::u16string values[] = {u"zeta", u"Eta", u"theta"};
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(EnumeratedKeyName(base, i, &status), keys[i]);
        EXPECT_EQ(EnumeratedValueName(base, i, &status), values[i]);
    }
    // An index equal to the entry count ends enumeration; the helper then returns an empty name.
    EnumeratedKeyName(base, 3, &status);
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EnumeratedValueName(base, 3, &status);
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Deleting shifts the later entries down.
    UNICODE_STRING eta = Name(u"ETA");
    // "ETA" matches the stored "Eta" because value names ignore case.
    ASSERT_EQ(ZwDeleteValueKey(base, &eta), STATUS_SUCCESS);
    EXPECT_EQ(EnumeratedValueName(base, 1, &status), u"theta");
    // After the delete there are 3 subkeys and 2 values. The Max lengths are in bytes: 5-character
    // "Alpha" and "gamma" give 10, and "theta" gives 10 for values. Every value is a 4-byte DWORD.
    KEY_FULL_INFORMATION full{};
    ULONG length;
    EXPECT_EQ(ZwQueryKey(base, KeyFullInformation, &full, sizeof(full), &length), STATUS_SUCCESS);
    EXPECT_EQ(full.SubKeys, 3u);
    EXPECT_EQ(full.Values, 2u);
    EXPECT_EQ(full.MaxNameLen, 10u);
    EXPECT_EQ(full.MaxValueNameLen, 10u);
    EXPECT_EQ(full.MaxValueDataLen, 4u);
    // KEY_BASIC_INFORMATION has a 16-byte fixed part, so 15 bytes is too small and the required
    // size is 16 plus 10 for "Alpha". 20 bytes fits the fixed part and only 4 name bytes, so the
    // call overflows, yet NameLength still reports all 10.
    alignas(8) UCHAR small[20];
    EXPECT_EQ(ZwEnumerateKey(base, 0, KeyBasicInformation, small, 15, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u + 10u);
    EXPECT_EQ(ZwEnumerateKey(base, 0, KeyBasicInformation, small, 20, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(small)->NameLength, 10u);
}

TEST_F(Registry, DeleteRefusesKeysWithSubkeys) {
    HANDLE parent, child;
    ASSERT_EQ(CreateKey(u"parent", &parent, REG_OPTION_NON_VOLATILE, nullptr, base), STATUS_SUCCESS);
    ASSERT_EQ(CreateKey(u"child", &child, REG_OPTION_NON_VOLATILE, nullptr, parent), STATUS_SUCCESS);
    // A key with a subkey cannot be deleted; once the child is gone, the same call succeeds.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    ULONG one = 1;
    // The handle to a deleted key stays open, but writing to it or deleting it again reports the
    // key as deleted.
    EXPECT_EQ(SetValue(child, u"x", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    ZwClose(child);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    ZwClose(parent);
    HANDLE gone;
    EXPECT_EQ(OpenKey(kBase + u"\\parent", &gone), STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing middle component inside the registry also yields name-not-found.
    EXPECT_EQ(OpenKey(kBase + u"\\parent\\child", &gone), STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE machineKey;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine", &machineKey), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(machineKey), STATUS_CANNOT_DELETE);
    ZwClose(machineKey);
}

TEST_F(Registry, CreateDispositionsAndVolatileChildren) {
    HANDLE key, child;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(u"volatile", &key, REG_OPTION_VOLATILE, &disposition, base), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ZwClose(key);
    // The key already exists, so the non-volatile option does not change it: it stays volatile, as
    // the refused child below shows.
    ASSERT_EQ(CreateKey(kBase + u"\\VOLATILE", &key, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(CreateKey(u"stable", &child, REG_OPTION_NON_VOLATILE, nullptr, key), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(CreateKey(u"fleeting", &child, REG_OPTION_VOLATILE, nullptr, key), STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(key);
    // A missing parent under \Registry gives name-not-found, while a path through a device that
    // does not exist gives path-not-found.
    EXPECT_EQ(CreateKey(kBase + u"\\missing\\leaf", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CreateKey(u"\\Device\\Nothing\\Key", &key), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(Registry, NamesTemporaryKeysAndSystemKeys) {
    HANDLE key;
    ASSERT_EQ(CreateKey(u"Temporary", &key, REG_OPTION_NON_VOLATILE, nullptr, base), STATUS_SUCCESS);
    PVOID object;
    // Takes a reference on the key object so that its full name can be queried; it is released
    // with ObDereferenceObject once read.
    ASSERT_EQ(ObReferenceObjectByHandle(key, 0, *CmKeyObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(512);
    ULONG length;
    ASSERT_EQ(ObQueryNameString(object, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()), (ULONG)buffer.size(),
                                &length),
              STATUS_SUCCESS);
    auto* name = &reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data())->Name;
    // The predefined components come back upper-case, while the keys this test created keep the
    // case they were given.
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Tests\\Temporary");
    ObDereferenceObject(object);
    // A temporary key goes with its last handle.
    EXPECT_EQ(ZwMakeTemporaryObject(key), STATUS_SUCCESS);
    HANDLE second;
    // The second handle keeps the temporary key alive after the first is closed; only closing both
    // removes its name.
    ASSERT_EQ(OpenKey(kBase + u"\\Temporary", &second), STATUS_SUCCESS);
    ZwClose(key);
    ZwClose(second);
    EXPECT_EQ(OpenKey(kBase + u"\\Temporary", &second), STATUS_OBJECT_NAME_NOT_FOUND);

    // These keys and the SystemPartition value already exist in a fresh machine without being
    // created by the test.
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\System\\Setup", &key), STATUS_SUCCESS);
    UNICODE_STRING partition = Name(u"SystemPartition");
    alignas(8) UCHAR data[128];
    ASSERT_EQ(ZwQueryValueKey(key, &partition, KeyValuePartialInformation, data, sizeof(data), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(data);
    EXPECT_EQ(info->Type, (ULONG)REG_SZ);
    // Reading Data as a terminated string relies on the terminator being stored with the value.
    EXPECT_EQ(std::u16string(reinterpret_cast<PCWSTR>(info->Data)), u"\\Device\\HarddiskVolume1");
    ZwClose(key);
    for (const char16_t* path :
         {u"\\Registry\\Machine\\System\\MountedDevices", u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"}) {
        EXPECT_EQ(OpenKey(path, &key), STATUS_SUCCESS);
        ZwClose(key);
    }
}

// A second machine on the same folder sees the non-volatile keys with their values, and no volatile key.
TEST(RegistryHive, RebootKeepsNonVolatileKeysOnly) {
    // A per-process folder under the temp directory; anything already at that path is removed so
    // the first machine starts from an empty hive.
    std::string folder = (std::filesystem::temp_directory_path() / ("hive-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(folder);
    const ULONGLONG quad = 0x1122334455667788ULL;
    const UCHAR binary[] = {0, 1, 2, 0xFF};
    // Contains backslash, space and '=' characters that the stored hive must keep exactly.
    static const char16_t text[] = u"with space \\ and = signs";
    {
        sim::Machine machine({folder});
        HANDLE key, child, fleeting;
        ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\Software\\Kept", &key), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key, u"Quad", REG_QWORD, &quad, 8), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key, u"Bytes", REG_BINARY, binary, sizeof(binary)), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key, u"name with spaces", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
        // An empty name with REG_NONE and no data; after the reboot it still enumerates, as the
        // fourth value.
        ASSERT_EQ(SetValue(key, u"", REG_NONE, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(CreateKey(u"Child", &child, REG_OPTION_NON_VOLATILE, nullptr, key), STATUS_SUCCESS);
        ASSERT_EQ(CreateKey(u"Fleeting", &fleeting, REG_OPTION_VOLATILE, nullptr, key), STATUS_SUCCESS);
        ZwClose(child);
        ZwClose(fleeting);
        ZwClose(key);
        // Every handle is closed before Shutdown, and the second machine is only built after this
        // one is gone.
        machine.Shutdown();
    }
    {
        sim::Machine machine({folder});
        HANDLE key, other;
        ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\Kept", &key), STATUS_SUCCESS);
        EXPECT_EQ(OpenKey(u"Child", &other, key), STATUS_SUCCESS);
        ZwClose(other);
        EXPECT_EQ(OpenKey(u"Fleeting", &other, key), STATUS_OBJECT_NAME_NOT_FOUND);
        NTSTATUS status;
        // Creation order survives the reboot, the empty name included.
        const std::u16string order[] = {u"Quad", u"Bytes", u"name with spaces", u""};
        for (ULONG i = 0; i < 4; i++) EXPECT_EQ(EnumeratedValueName(key, i, &status), order[i]);
        alignas(8) UCHAR data[128];
        ULONG length;
        // info overlays data, so each query below overwrites the result of the one before.
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(data);
        UNICODE_STRING name = Name(u"Quad");
        ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, data, sizeof(data), &length), STATUS_SUCCESS);
        EXPECT_EQ(info->Type, (ULONG)REG_QWORD);
        EXPECT_EQ(std::memcmp(info->Data, &quad, 8), 0);
        name = Name(u"Bytes");
        ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, data, sizeof(data), &length), STATUS_SUCCESS);
        EXPECT_EQ(info->DataLength, sizeof(binary));
        EXPECT_EQ(std::memcmp(info->Data, binary, sizeof(binary)), 0);
        name = Name(u"name with spaces");
        ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, data, sizeof(data), &length), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<PCWSTR>(info->Data)), text);
        ZwClose(key);
        machine.Shutdown();
    }
    std::filesystem::remove_all(folder);
}

} // namespace
