// The registry helpers over the machine's registry: typed and string reads, string copies, walks that delete.
#include "RegistryHelpers.h"
#include "SupportTest.h"

#include "Wildcard.h"

#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Key created fresh by each test's SetUp. Every value and subkey the tests write lives under it
// unless a full path is given.
const std::u16string kBase = u"\\Registry\\Machine\\Software\\Helpers";

// Wraps the u16string's storage without copying: lengths are in bytes (2 per character) and
// exclude any terminator. The string must outlive the UNICODE_STRING.
UNICODE_STRING Name(const std::u16string& text) {
    return UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

// SetUp creates the base key, and Release closes its handle. Create opens relative to root when
// root is given and case-insensitively, and Set writes to base unless another key is passed.
class RegistryHelpers : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(Create(kBase, &base), STATUS_SUCCESS);
    }
    void Release() override { ZwClose(base); }
    NTSTATUS Create(const std::u16string& path, HANDLE* key, HANDLE root = nullptr) {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr);
    }
    void Set(const std::u16string& name, ULONG type, const void* data, ULONG size, HANDLE key = nullptr) {
        UNICODE_STRING n = Name(name);
        ASSERT_EQ(ZwSetValueKey(key ? key : base, &n, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
    }
    void MakeSubkeys(std::initializer_list<std::u16string> names) {
        for (const auto& n : names) {
            HANDLE key;
            ASSERT_EQ(Create(n, &key, base), STATUS_SUCCESS);
            ZwClose(key);
        }
    }
    // Lists subkey names by index until the first status other than success, freeing each owned
    // name after copying it.
    std::vector<std::u16string> Subkeys() {
        std::vector<std::u16string> names;
        for (ULONG i = 0;; i++) {
            OwnedUnicodeString* name = nullptr;
            if (EnumerateSubkeyName(base, i, &name) != STATUS_SUCCESS) break;
            names.push_back(Text(&name->String));
            FreeOwnedString(&name);
        }
        return names;
    }
    HANDLE base = nullptr;
};

// A REG_DWORD read as 8 bytes gives STATUS_INVALID_BUFFER_SIZE, and asking for REG_QWORD gives
// STATUS_OBJECT_TYPE_MISMATCH. On success only the first c.Size bytes of the 8-byte buffer are
// compared with the source value.
TEST_F(RegistryHelpers, FixedValues) {
    ULONG dword = 0x12345678;
    ULONGLONG qword = 0x1122334455667788ULL;
    Set(u"Dword", REG_DWORD, &dword, 4);
    Set(u"Qword", REG_QWORD, &qword, 8); // too big for the first, 16-byte query
    struct Case {
        const char* Name;
        std::u16string Value;
        ULONG Type, Size;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"dword", u"Dword", REG_DWORD, 4, STATUS_SUCCESS},
        {"dword read as 8 bytes", u"Dword", REG_DWORD, 8, STATUS_INVALID_BUFFER_SIZE},
        {"dword read as a qword", u"Dword", REG_QWORD, 4, STATUS_OBJECT_TYPE_MISMATCH},
        {"qword through the second query", u"Qword", REG_QWORD, 8, STATUS_SUCCESS},
        {"missing", u"Nothing", REG_DWORD, 4, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        UCHAR buffer[8] = {};
        UNICODE_STRING name = Name(c.Value);
        EXPECT_EQ(QueryRegistryFixedValue(base, &name, c.Type, buffer, c.Size), c.Expected);
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(buffer, c.Size == 4 ? (void*)&dword : (void*)&qword, c.Size), 0);
        }
    }
    UNICODE_STRING name = Name(u"Dword");
    // A null key handle or a null output buffer is refused before any query.
    EXPECT_EQ(QueryRegistryFixedValue(nullptr, &name, REG_DWORD, &dword, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueryRegistryFixedValue(base, &name, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
}

// String reads stop at the first embedded null ("before") and refuse REG_MULTI_SZ. REG_EXPAND_SZ
// is returned unexpanded, and an odd 5-byte value drops the half character to give "ab". An
// unterminated value gains a terminator. The size limit follows from USHORT lengths: 0x7FFE
// characters plus a terminator is 0xFFFE bytes and fits, while 0x7FFF characters does not.
TEST_F(RegistryHelpers, StringValues) {
    static const char16_t embedded[] = u"before\0after";
    static const char16_t multi[] = u"one\0two\0";
    static const char16_t expand[] = u"%SystemRoot%";
    Set(u"Embedded", REG_SZ, embedded, sizeof(embedded));
    Set(u"Multi", REG_MULTI_SZ, multi, sizeof(multi));
    Set(u"Expand", REG_EXPAND_SZ, expand, sizeof(expand));
    Set(u"Odd", REG_SZ, u"abc", 5); // two characters and half of the third
    Set(u"Unterminated", REG_SZ, u"xyz", 6);
    std::vector<char16_t> huge(0x7FFF, u'a'); // 0xFFFE bytes: no room for a terminator in a counted string
    Set(u"Huge", REG_SZ, huge.data(), 0xFFFE);
    std::vector<char16_t> largest(0x7FFE, u'b'); // 0xFFFC bytes: the largest that fits
    Set(u"Largest", REG_SZ, largest.data(), 0xFFFC);
    struct Case {
        std::u16string Value;
        NTSTATUS Expected;
        std::u16string Text;
    };
    const Case cases[] = {
        {u"Embedded", STATUS_SUCCESS, u"before"},
        {u"Multi", STATUS_OBJECT_TYPE_MISMATCH, u""},
        {u"Expand", STATUS_SUCCESS, u"%SystemRoot%"},
        {u"Odd", STATUS_SUCCESS, u"ab"},
        {u"Unterminated", STATUS_SUCCESS, u"xyz"},
        {u"Huge", STATUS_NAME_TOO_LONG, u""},
        {u"Largest", STATUS_SUCCESS, std::u16string(0x7FFE, u'b')},
    };
    static_assert(STATUS_NAME_TOO_LONG == (NTSTATUS)0xC0000106);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Value.begin(), c.Value.end()));
        OwnedUnicodeString* text = nullptr;
        UNICODE_STRING name = Name(c.Value);
        ASSERT_EQ(QueryRegistryStringValue(base, &name, &text), c.Expected);
        if (!text) continue;
        EXPECT_EQ(Text(&text->String), c.Text);
        // Every returned string has a terminator just past Length, including the 0x7FFE-character
        // one.
        EXPECT_EQ(text->String.Buffer[text->String.Length / 2], UNICODE_NULL);
        FreeOwnedString(&text);
    }
    OwnedUnicodeString* partition = nullptr;
    UNICODE_STRING setup = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\Setup");
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"SystemPartition");
    // Reads a value by full key path from the machine's preset Setup key. A path that does not
    // exist returns STATUS_OBJECT_NAME_NOT_FOUND.
    ASSERT_EQ(QueryRegistryStringByPath(&setup, &value, &partition), STATUS_SUCCESS);
    EXPECT_EQ(Text(&partition->String), u"\\Device\\HarddiskVolume1");
    FreeOwnedString(&partition);
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\Nowhere");
    EXPECT_EQ(QueryRegistryStringByPath(&missing, &value, &partition), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Length, MaximumLength and Limit are in bytes: a limit of 4 copies "ab". With a 4-byte maximum,
// "abc" gives "ab" and STATUS_BUFFER_OVERFLOW, while a 6-byte maximum takes all of "abc", so the
// destination needs no room for a terminator. A null source copies nothing and succeeds.
TEST(CopyWideString, Table) {
    struct Case {
        const char* Name;
        USHORT Length, MaximumLength;
        bool Buffer;
        const char16_t* Source;
        ULONG Limit;
        NTSTATUS Expected;
        std::u16string Text;
    };
    const Case cases[] = {
        {"fits", 0, 10, true, u"abc", 100, STATUS_SUCCESS, u"abc"},
        {"stops at the limit", 0, 10, true, u"abcdef", 4, STATUS_SUCCESS, u"ab"},
        {"destination fills first", 0, 4, true, u"abc", 100, STATUS_BUFFER_OVERFLOW, u"ab"},
        {"source ends as it fills", 0, 6, true, u"abc", 100, STATUS_SUCCESS, u"abc"},
        {"NULL source", 0, 6, true, nullptr, 100, STATUS_SUCCESS, u""},
        {"odd maximum", 0, 5, true, u"a", 100, STATUS_INVALID_PARAMETER, u""},
        {"maximum below length", 4, 2, true, u"a", 100, STATUS_INVALID_PARAMETER, u""},
        {"no buffer", 0, 4, false, u"a", 100, STATUS_INVALID_PARAMETER, u""},
        {"limit too large", 2, 6, true, u"a", 0xFFFE, STATUS_INVALID_PARAMETER, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Storage starts filled with '#' so any character the copy leaves unwritten would show.
        WCHAR storage[8];
        for (auto& ch : storage) ch = u'#';
        UNICODE_STRING destination{c.Length, c.MaximumLength, c.Buffer ? storage : nullptr};
        EXPECT_EQ(CopyWideStringToUnicodeString(&destination, c.Source, c.Limit), c.Expected);
        // Refused cases are not inspected, except the limit-too-large case, whose destination must
        // read as empty although it began with Length 2.
        if (c.Expected != STATUS_INVALID_PARAMETER || c.Limit >= 0xFFFE) {
            EXPECT_EQ(Text(&destination), c.Text);
        }
        if (c.Expected == STATUS_SUCCESS) {
            // On success every character slot from Length up to MaximumLength must be zero.
            for (USHORT i = destination.Length / 2; i < c.MaximumLength / 2; i++)
                EXPECT_EQ(storage[i], UNICODE_NULL) << "rest zeroed";
        }
    }
}

// Compares whole names: "a" and "b" are not greater than "b" and are deleted, while "c" and "d"
// are kept.
ULONG KeepNamesAfterB(PVOID, HANDLE, PVOID, SubkeyInformation* subkey) {
    return Text(&subkey->Name->String) > u"b" ? REGISTRY_WALK_KEEP : REGISTRY_WALK_DELETE;
}

// Counts every call through the int context and asks the walk to stop at "c".
ULONG StopAtC(PVOID context, HANDLE, PVOID, SubkeyInformation* subkey) {
    (*static_cast<int*>(context))++;
    return Text(&subkey->Name->String) == u"c" ? REGISTRY_WALK_STOP : REGISTRY_WALK_KEEP;
}

struct Visits {
    std::vector<std::u16string> Names;
};

// Records each visited name in the caller's Visits, then deletes through the same callback the
// other walks use.
NTSTATUS CountingDelete(PVOID context, HANDLE key, PVOID caller, SubkeyInformation* subkey, PULONG deleted) {
    static_cast<Visits*>(caller)->Names.push_back(Text(&subkey->Name->String));
    return DeleteSubkeyCallback(context, key, caller, subkey, deleted);
}

TEST_F(RegistryHelpers, SubkeyWalksThatDelete) {
    MakeSubkeys({u"a", u"b", u"c", u"d"});
    HANDLE child, grandchild;
    ASSERT_EQ(Create(u"b", &child, base), STATUS_SUCCESS);
    ULONG one = 1;
    Set(u"v", REG_DWORD, &one, 4, child);
    ZwClose(child);
    // Every subkey is visited once although the index stays while subkeys go.
    Visits visits;
    // With no filter callback, every visited subkey is deleted, "b" included although it holds a
    // value.
    SubkeyDeleteContext all{nullptr, nullptr};
    ASSERT_EQ(EnumerateSubkeys(base, &visits, nullptr, CountingDelete, &all), STATUS_SUCCESS);
    EXPECT_EQ(visits.Names, (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
    EXPECT_TRUE(Subkeys().empty());

    MakeSubkeys({u"a", u"b", u"c", u"d"});
    SubkeyDeleteContext filtered{KeepNamesAfterB, nullptr};
    ASSERT_EQ(EnumerateSubkeys(base, nullptr, nullptr, DeleteSubkeyCallback, &filtered), STATUS_SUCCESS);
    EXPECT_EQ(Subkeys(), (std::vector<std::u16string>{u"c", u"d"}));

    int asked = 0;
    SubkeyDeleteContext stop{StopAtC, &asked};
    // After the filtered walk only "c" and "d" remain, so the first and only question is at "c". A
    // stopped walk returns STATUS_NO_MORE_ENTRIES.
    EXPECT_EQ(EnumerateSubkeys(base, nullptr, nullptr, DeleteSubkeyCallback, &stop), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(asked, 1);

    // A pattern limits the walk; a subkey that has subkeys stops it with the delete's failure.
    MakeSubkeys({u"X:", u"Y:", u"long"});
    ASSERT_EQ(Create(u"X:", &child, base), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"inner", &grandchild, child), STATUS_SUCCESS);
    ZwClose(grandchild);
    ZwClose(child);
    UNICODE_STRING pattern = RTL_CONSTANT_STRING(u"?:");
    // "?:" matches "X:" and "Y:" but not "long". "X:" sorts first and has a subkey, so its delete
    // fails and the walk ends with that status before reaching "Y:". All names are left, listed
    // case-insensitively.
    EXPECT_EQ(EnumerateSubkeys(base, nullptr, &pattern, DeleteSubkeyCallback, &all), STATUS_CANNOT_DELETE);
    EXPECT_EQ(Subkeys(), (std::vector<std::u16string>{u"c", u"d", u"long", u"X:", u"Y:"}));

    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"missing");
    // Deleting a subkey that does not exist counts as success.
    EXPECT_EQ(DeleteRegistrySubkey(base, &missing), STATUS_SUCCESS);
}

struct Seen {
    std::vector<std::u16string> Names;
    std::u16string KeyName;
};

// Records each value name and the key name passed in, and keeps every value.
ULONG Collect(PVOID context, HANDLE, PCUNICODE_STRING keyName, RegistryValueRecord* value) {
    auto* seen = static_cast<Seen*>(context);
    seen->Names.push_back(Text(&value->Name->String));
    seen->KeyName = Text(keyName);
    return REGISTRY_WALK_KEEP;
}

// "?:" matches the two-character names "C:" and "d:", not "AB:" or "Options". The key name arrives
// with its first three components in capitals.
TEST_F(RegistryHelpers, ValueWalksAndBinaryDeletes) {
    ULONG one = 1;
    for (const char16_t* name : {u"C:", u"Options", u"d:", u"AB:"}) Set(name, REG_DWORD, &one, 4);
    Seen seen;
    UNICODE_STRING pattern = RTL_CONSTANT_STRING(u"?:");
    ASSERT_EQ(ForEachRegistryValue(base, nullptr, &pattern, Collect, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen.Names, (std::vector<std::u16string>{u"C:", u"d:"}));
    EXPECT_EQ(seen.KeyName, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Helpers");

    // Only REG_BINARY values equal in length and bytes go.
    HANDLE mounted;
    ASSERT_EQ(Create(u"\\Registry\\Machine\\System\\MountedDevices", &mounted), STATUS_SUCCESS);
    const UCHAR id[8] = {1, 2, 3, 4, 5, 6, 7, 8}, longer[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9},
                other[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    Set(u"\\DosDevices\\R:", REG_BINARY, id, 8, mounted);
    Set(u"\\??\\Volume{1}", REG_BINARY, longer, 9, mounted);
    Set(u"\\DosDevices\\S:", REG_BINARY, other, 8, mounted);
    Set(u"\\DosDevices\\T:", REG_NONE, id, 8, mounted);
    Set(u"#{again}", REG_BINARY, id, 8, mounted);
    BinaryMatchRecord match{id, 8};
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\MountedDevices");
    // Deletes only REG_BINARY values whose length and bytes both equal the 8-byte id, so "R:" and
    // "#{again}" go. The 9-byte value, the one differing in its last byte and the REG_NONE copy
    // stay.
    ASSERT_EQ(DeleteRegistryValues(&path, nullptr, nullptr, &match), STATUS_SUCCESS);
    Seen left;
    ASSERT_EQ(ForEachRegistryValue(mounted, nullptr, nullptr, Collect, &left), STATUS_SUCCESS);
    EXPECT_EQ(left.Names, (std::vector<std::u16string>{u"\\??\\Volume{1}", u"\\DosDevices\\S:", u"\\DosDevices\\T:"}));
    ZwClose(mounted);
    // A null key handle is refused.
    EXPECT_EQ(ForEachRegistryValue(nullptr, nullptr, nullptr, Collect, &left), STATUS_INVALID_PARAMETER);
}

} // namespace
