// Stored disks in the registry: a definition's values byte for byte, the records read back, the refusals
// that leave the registry as it was, the deletes, and the conversion of the old single-value form.
#include "StoredDiskTestSupport.h"

#include "DeviceCalls.h"
#include "OldStoredDiskConversion.h"
#include "PoolTags.h"

namespace {

constexpr NTSTATUS kInvalidParameter = STATUS_INVALID_PARAMETER;

StoredDisk FullDisk() {
    StoredDisk d;
    d.Letter = u'r';
    d.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_ALL_USERS;
    d.Properties = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    d.Size = 64ull << 20;
    d.FileSystem = FILE_SYSTEM_FAT;
    d.Label = "DATA";
    d.Path = u"\\??\\C:\\img\\r.img";
    d.Folders = {u"\\A", u"\\B\\C"};
    d.AutoflushFlags = SAVE_FLAG_FLUSH_FILE_SYSTEM;
    d.AutoflushPeriod = 600;
    d.AdditionalLetters = u"de";
    return d;
}

class StoredDiskRecords : public StartedEngineTest {
protected:
    NTSTATUS Add(const StoredDisk& disk) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAs(Admin(), [&](ControlClient& c) { status = c.Send(IOCTL_MEMV_ADD_AUTO_VOLUME, disk.Input(), ULONG{0}); });
        return status;
    }
    NTSTATUS Get(Bytes* reply) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAs(User(), [&](ControlClient& c) { status = GetStoredDisks(c, reply); });
        return status;
    }
    NTSTATUS Send(ULONG code, const Bytes& input) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAs(Admin(), [&](ControlClient& c) { status = c.Send(code, input, ULONG{0}); });
        return status;
    }
};

// The values of "R:" in their order, each with its type and bytes; then the record GET_AUTO_VOLUMES
// answers, laid out field by field.
TEST_F(StoredDiskRecords, ADefinitionIsStoredAndReadBackByteForByte) {
    ASSERT_EQ(Add(FullDisk()), STATUS_SUCCESS);
    const std::u16string key = kAutoKey + u"\\R:";
    const std::vector<std::u16string> order = {
        u"MountFlags", u"NumaNodeIndex", u"Properties",     u"FileSystem",  u"AutoflushFlags",   u"AutoflushPeriod",
        u"VolumeSize", u"ImageFilePath", u"InitialFolders", u"VolumeLabel", u"AdditionalLetters"};
    EXPECT_EQ(ValueNames(key), order);
    const struct {
        const char16_t* Name;
        ULONG Type;
        Bytes Data;
    } golden[] = {
        {u"MountFlags", REG_DWORD, Hex("0C000000")},
        {u"NumaNodeIndex", REG_DWORD, Hex("00000000")},
        {u"Properties", REG_DWORD, Hex("01000000")},
        {u"FileSystem", REG_DWORD, Hex("01000000")},
        {u"AutoflushFlags", REG_DWORD, Hex("01000000")},
        {u"AutoflushPeriod", REG_DWORD, Hex("58020000")},
        {u"VolumeSize", REG_QWORD, Hex("0000000400000000")},
        {u"ImageFilePath", REG_SZ, Utf16z(u"\\??\\C:\\img\\r.img")},
        {u"InitialFolders", REG_BINARY, Hex("0400 5C00 4100  0800 5C00 4200 5C00 4300")},
        {u"VolumeLabel", REG_BINARY, Hex("44415441")},
        {u"AdditionalLetters", REG_SZ, Hex("4400 4500 0000")},
    };
    for (const auto& g : golden) {
        RawValue v = ReadRawValue(key, g.Name);
        ASSERT_EQ(v.Status, STATUS_SUCCESS) << engineclient::Narrow(g.Name);
        EXPECT_EQ(v.Type, g.Type);
        EXPECT_EQ(v.Data, g.Data);
    }

    Bytes reply;
    ASSERT_EQ(Get(&reply), STATUS_SUCCESS) << "any user may read the definitions";
    Bytes expected = Hex("01000000"                   // count
                         "5200"                       // DriveLetter, upper-cased
                         "0C000000 00000000 01000000" // MountFlags, NumaNodeIndex, Properties
                         "0000000400000000"           // VolumeSize
                         "01000000 0400 2000"         // FileSystem, LabelLength, PathLength
                         "10000000"                   // FoldersLength
                         "01000000 58020000"          // AutoflushFlags, AutoflushPeriod
                         "02 4400 4500");             // AdditionalLetterCount, letters upper-cased
    expected.resize(4 + 95, 0);
    Bytes tail = Hex("44415441");
    Bytes path = Utf16z(u"\\??\\C:\\img\\r.img");
    path.resize(path.size() - 2);
    Bytes folders = Hex("0400 5C00 4100  0800 5C00 4200 5C00 4300");
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), path.begin(), path.end());
    expected.insert(expected.end(), folders.begin(), folders.end());
    EXPECT_EQ(reply, expected);
}

// A second definition of a letter replaces the first whole: nothing of the first survives, and a RAM disk
// without image or folders stores neither value.
TEST_F(StoredDiskRecords, RewritingALetterLeavesOnlyTheNewDefinition) {
    ASSERT_EQ(Add(FullDisk()), STATUS_SUCCESS);
    StoredDisk plain;
    plain.Letter = u'R';
    ASSERT_EQ(Add(plain), STATUS_SUCCESS);
    const std::vector<std::u16string> order = {u"MountFlags",     u"NumaNodeIndex",   u"Properties", u"FileSystem",
                                               u"AutoflushFlags", u"AutoflushPeriod", u"VolumeSize"};
    EXPECT_EQ(ValueNames(kAutoKey + u"\\R:"), order);
    Bytes reply;
    ASSERT_EQ(Get(&reply), STATUS_SUCCESS);
    ASSERT_EQ(reply.size(), 4u + 95u);
    AutoVolumeRecord record;
    std::memcpy(&record, reply.data() + 4, sizeof(record));
    EXPECT_EQ(+record.PathLength, 0);
    EXPECT_EQ(+record.FoldersLength, 0u);
    EXPECT_EQ(+record.LabelLength, 0);
    EXPECT_EQ(+record.AdditionalLetterCount, 0);
    EXPECT_EQ(+record.VolumeSize, 16ull << 20);
}

// Every refused definition leaves the letter's earlier definition as it was.
TEST_F(StoredDiskRecords, RefusedDefinitionsLeaveTheRegistryUntouched) {
    StoredDisk kept = FullDisk();
    ASSERT_EQ(Add(kept), STATUS_SUCCESS);
    const Bytes before = ReadRawValue(kAutoKey + u"\\R:", u"ImageFilePath").Data;
    const struct {
        const char* Name;
        std::function<void(StoredDisk&)> Change;
        NTSTATUS Expected;
    } cases[] = {
        {"letter is a digit", [](StoredDisk& d) { d.Letter = u'1'; }, kInvalidParameter},
        {"file system 5", [](StoredDisk& d) { d.FileSystem = 5; }, kInvalidParameter},
        {"neither memory nor path",
         [](StoredDisk& d) {
             d.MountFlags = 0;
             d.Path.clear();
         },
         kInvalidParameter},
        {"odd folders length", [](StoredDisk& d) { d.FoldersLengthOverride = 3; }, kInvalidParameter},
        {"27 additional letters", [](StoredDisk& d) { d.LetterCountOverride = 27; }, kInvalidParameter},
        {"additional letter not a letter", [](StoredDisk& d) { d.AdditionalLetters = u"d#"; }, kInvalidParameter},
    };
    for (const auto& c : cases) {
        StoredDisk disk = FullDisk();
        disk.Size = 1ull << 20;
        c.Change(disk);
        EXPECT_EQ(Add(disk), c.Expected) << c.Name;
        EXPECT_EQ(ReadRawValue(kAutoKey + u"\\R:", u"VolumeSize").Data, Le<uint64_t>(64ull << 20)) << c.Name;
        EXPECT_EQ(ReadRawValue(kAutoKey + u"\\R:", u"ImageFilePath").Data, before) << c.Name;
        EXPECT_FALSE(KeyExists(kAutoKey + u"\\1:")) << c.Name;
    }
    // Ordinary users store nothing.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunAs(User(),
          [&](ControlClient& c) { status = c.Send(IOCTL_MEMV_ADD_AUTO_VOLUME, StoredDisk{}.Input(), ULONG{0}); });
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
}

// A write that fails after some values are in takes the letter's subkey with it, the earlier definition
// included: no half definition is listed or created at the next boot, and the letter can be stored again.
TEST_F(StoredDiskRecords, AFailedWriteLeavesNoSubkey) {
    ASSERT_EQ(Add(FullDisk()), STATUS_SUCCESS);
    // The request's own copy of the path, the path's value, then the additional letters' value: the third
    // fails, with every other value written.
    sim::FailPoolAllocation(MakePoolTag("Vatv"), 3);
    StoredDisk other = FullDisk();
    other.Size = 1ull << 20;
    EXPECT_EQ(Add(other), STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearPoolFaults();
    EXPECT_FALSE(KeyExists(kAutoKey + u"\\R:"));
    Bytes reply;
    ASSERT_EQ(Get(&reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, Hex("00000000"));
    ASSERT_EQ(Add(other), STATUS_SUCCESS);
    EXPECT_EQ(ReadRawValue(kAutoKey + u"\\R:", u"VolumeSize").Data, Le<uint64_t>(1ull << 20));
}

// Names that are not a letter and a colon are not stored disks: reading passes over them, delete-all
// removes every two-character name that begins with a letter.
TEST_F(StoredDiskRecords, ReadingAndDeletingGoByTheSubkeyName) {
    ASSERT_EQ(Add(FullDisk()), STATUS_SUCCESS);
    const uint32_t word = 0;
    const uint64_t size = 1 << 20;
    for (const char16_t* name : {u"RR", u"1:", u"S:"}) {
        std::u16string key = kAutoKey + u"\\" + name;
        for (const char16_t* value : {u"MountFlags", u"NumaNodeIndex", u"Properties", u"FileSystem"})
            ASSERT_EQ(SetRawValue(key, value, REG_DWORD, &word, 4), STATUS_SUCCESS);
        ASSERT_EQ(SetRawValue(key, u"VolumeSize", REG_QWORD, &size, 8), STATUS_SUCCESS);
    }
    // A label stored as text reads as its 8-bit characters; missing autosave values read as 0.
    ASSERT_EQ(SetRawValue(kAutoKey + u"\\S:", u"VolumeLabel", REG_SZ, u"Text", 10), STATUS_SUCCESS);
    Bytes reply;
    ASSERT_EQ(Get(&reply), STATUS_SUCCESS);
    ASSERT_GE(reply.size(), 4u);
    uint32_t count;
    std::memcpy(&count, reply.data(), 4);
    ASSERT_EQ(count, 2u) << "R: and S:";
    size_t offset = 4 + 95 + 4 + 32 + 16;
    ASSERT_EQ(reply.size(), offset + 95 + 4);
    AutoVolumeRecord s;
    std::memcpy(&s, reply.data() + offset, sizeof(s));
    EXPECT_EQ(+s.DriveLetter, u'S');
    EXPECT_EQ(+s.LabelLength, 4);
    EXPECT_EQ(+s.AutoflushPeriod, 0u);
    EXPECT_EQ(std::string(reply.end() - 4, reply.end()), "Text");

    // A required value of the wrong type fails the read.
    ASSERT_EQ(SetRawValue(kAutoKey + u"\\S:", u"MountFlags", REG_SZ, u"x", 4), STATUS_SUCCESS);
    EXPECT_EQ(Get(&reply), STATUS_OBJECT_TYPE_MISMATCH);

    EXPECT_EQ(Send(IOCTL_MEMV_DELETE_AUTO_VOLUME, Bytes{'Q', 0}), STATUS_SUCCESS) << "no definition to delete";
    EXPECT_EQ(Send(IOCTL_MEMV_DELETE_AUTO_VOLUME, Bytes{'s', 0}), STATUS_SUCCESS);
    EXPECT_FALSE(KeyExists(kAutoKey + u"\\S:"));
    EXPECT_EQ(Send(IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, Bytes{}), STATUS_SUCCESS);
    EXPECT_FALSE(KeyExists(kAutoKey + u"\\R:"));
    EXPECT_FALSE(KeyExists(kAutoKey + u"\\RR"));
    EXPECT_TRUE(KeyExists(kAutoKey + u"\\1:"));
    ASSERT_EQ(Get(&reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, Hex("00000000")) << "no stored disk: a count of 0";
}

// The old single-value form, converted at start: a well-formed value becomes the letter's subkey; one
// whose lengths do not add up, or whose letter is not a letter, is deleted without a subkey; one the
// writer refuses (neither memory nor path) stays for the next start.
TEST_F(EngineTest, OldStoredDisksAreConvertedAtStart) {
    auto old = [](uint16_t letter, uint32_t flags, uint64_t size, const std::string& label, const std::u16string& path,
                  int lengthError) {
        Bytes data = Le<uint16_t>(letter);
        for (const Bytes& part :
             {Le<uint32_t>(flags), Le<uint32_t>(VOLUME_PROPERTY_SAVE_ON_SHUTDOWN), Le<uint64_t>(size),
              Le<uint32_t>(FILE_SYSTEM_NTFS), Le<uint16_t>((uint16_t)label.size()),
              Le<uint16_t>((uint16_t)(path.size() * 2 + lengthError))})
            data.insert(data.end(), part.begin(), part.end());
        data.insert(data.end(), label.begin(), label.end());
        engineclient::Append(data, path.data(), path.size() * 2);
        return data;
    };
    const uint32_t disabled = MEMV_MOUNT_MEMORY | MEMV_MOUNT_AUTO_DISABLED;
    const struct {
        const char16_t* Name;
        Bytes Data;
        bool ValueStays;
        bool SubkeyMade;
    } cases[] = {
        {u"S:", old(u'S', disabled, 1ull << 30, "Disk", u"\\x.im", 0), false, true},
        {u"T:", old(u'T', disabled, 1ull << 30, "Disk", u"\\x.im", 2), false, false},
        {u"U:", old(u'1', disabled, 1ull << 30, "Disk", u"", 0), false, false},
        {u"V:", old(u'V', 0, 1ull << 20, "", u"", 0), true, false},
    };
    HANDLE options = nullptr;
    ASSERT_EQ(CreateKeyByPath(kOptionsKey, &options), STATUS_SUCCESS);
    ZwClose(options);
    for (const auto& c : cases)
        ASSERT_EQ(SetRawValue(kAutoKey, c.Name, REG_BINARY, c.Data.data(), (ULONG)c.Data.size()), STATUS_SUCCESS);
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    sim::WaitForIdle();
    for (const auto& c : cases) {
        EXPECT_EQ(NT_SUCCESS(ReadRawValue(kAutoKey, c.Name).Status), c.ValueStays) << (char)c.Name[0];
        EXPECT_EQ(KeyExists(kAutoKey + u"\\" + c.Name), c.SubkeyMade) << (char)c.Name[0];
    }
    const std::u16string s = kAutoKey + u"\\S:";
    EXPECT_EQ(ReadRawValue(s, u"MountFlags").Data, Le<uint32_t>(disabled));
    EXPECT_EQ(ReadRawValue(s, u"NumaNodeIndex").Data, Le<uint32_t>(0));
    EXPECT_EQ(ReadRawValue(s, u"Properties").Data, Le<uint32_t>(1));
    EXPECT_EQ(ReadRawValue(s, u"VolumeSize").Data, Le<uint64_t>(1ull << 30));
    EXPECT_EQ(ReadRawValue(s, u"FileSystem").Data, Le<uint32_t>(FILE_SYSTEM_NTFS));
    EXPECT_EQ(ReadRawValue(s, u"AutoflushPeriod").Data, Le<uint32_t>(0));
    EXPECT_EQ(ReadRawValue(s, u"VolumeLabel").Data, Hex("4469736B"));
    EXPECT_EQ(ReadRawValue(s, u"ImageFilePath").Data, Utf16z(u"\\x.im"));
    EXPECT_EQ(ReadRawValue(s, u"InitialFolders").Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
