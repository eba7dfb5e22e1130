// The I/O manager's share-access record and the generic-rights mapping that file systems use on every
// create: which opens conflict, which are counted, and how the record follows updates and removals.
#include <wdm.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr ULONG kNone = 0, kR = FILE_SHARE_READ, kW = FILE_SHARE_WRITE, kD = FILE_SHARE_DELETE;
constexpr ULONG kRW = kR | kW, kRD = kR | kD, kRWD = kR | kW | kD;
// Rights that touch no data: an open asking only for these is neither checked for conflicts nor
// counted in the record, as the cases below expect.
constexpr ACCESS_MASK kAttributesOnly = FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// One create attempt: the rights asked for, the sharing granted to later opens, and the status
// IoCheckShareAccess must return.
struct Open {
    ACCESS_MASK Access;
    ULONG Share;
    NTSTATUS Expected;
};

struct ShareCase {
    const char* Name;
    std::vector<Open> Opens; // in order, each recorded (Update) when it is allowed
    SHARE_ACCESS After;      // OpenCount, Readers, Writers, Deleters, SharedRead, SharedWrite, SharedDelete
};

// Compares field by field so a failure names the counter that differs.
void ExpectRecord(const SHARE_ACCESS& actual, const SHARE_ACCESS& expected) {
    EXPECT_EQ(actual.OpenCount, expected.OpenCount);
    EXPECT_EQ(actual.Readers, expected.Readers);
    EXPECT_EQ(actual.Writers, expected.Writers);
    EXPECT_EQ(actual.Deleters, expected.Deleters);
    EXPECT_EQ(actual.SharedRead, expected.SharedRead);
    EXPECT_EQ(actual.SharedWrite, expected.SharedWrite);
    EXPECT_EQ(actual.SharedDelete, expected.SharedDelete);
}

// Worked case DeleteSharedWithReaders. The reader sharing read and delete makes {1,1,0,0,1,0,1}.
// The deleter sharing read is allowed, because the reader shared delete, giving {2,1,0,1,2,0,1}.
// The third reader shares only read, which would shut out the existing deleter, so it is refused
// and the record stays as it was.
const ShareCase kCases[] = {
    {"ReadersSharingRead",
     {{FILE_READ_DATA, kR, STATUS_SUCCESS}, {FILE_READ_DATA, kRW, STATUS_SUCCESS}},
     {2, 2, 0, 0, 2, 1, 0}},
    {"ReaderRefusesOpenerThatDoesNotShareRead",
     {{FILE_READ_DATA, kRW, STATUS_SUCCESS}, {FILE_WRITE_DATA, kW, STATUS_SHARING_VIOLATION}},
     {1, 1, 0, 0, 1, 1, 0}},
    {"NoShareReadRefusesALaterReader",
     {{FILE_READ_DATA, kNone, STATUS_SUCCESS}, {FILE_READ_DATA, kRWD, STATUS_SHARING_VIOLATION}},
     {1, 1, 0, 0, 0, 0, 0}},
    {"ExecuteCountsAsReading",
     {{FILE_EXECUTE, kNone, STATUS_SUCCESS}, {FILE_READ_DATA, kRWD, STATUS_SHARING_VIOLATION}},
     {1, 1, 0, 0, 0, 0, 0}},
    {"AppendCountsAsWriting",
     {{FILE_APPEND_DATA, kR, STATUS_SUCCESS}, {FILE_WRITE_DATA, kRW, STATUS_SHARING_VIOLATION}},
     {1, 0, 1, 0, 1, 0, 0}},
    {"DeleteNeedsDeleteSharing",
     {{DELETE, kRW, STATUS_SUCCESS},
      {DELETE, kRWD, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, kRW, STATUS_SHARING_VIOLATION}},
     {1, 0, 0, 1, 1, 1, 0}},
    {"DeleteSharedWithReaders",
     {{FILE_READ_DATA, kRD, STATUS_SUCCESS},
      {DELETE, kR, STATUS_SUCCESS},
      {FILE_READ_DATA, kR, STATUS_SHARING_VIOLATION}},
     {2, 1, 0, 1, 2, 0, 1}},
    {"AttributesOnlyNeverConflictsAndIsNotCounted",
     {{FILE_READ_DATA | FILE_WRITE_DATA | DELETE, kNone, STATUS_SUCCESS},
      {kAttributesOnly, kNone, STATUS_SUCCESS},
      {READ_CONTROL | WRITE_DAC, kNone, STATUS_SUCCESS}},
     {1, 1, 1, 1, 0, 0, 0}},
    {"AttributesOnlyFirstLeavesTheFileFree",
     {{kAttributesOnly, kNone, STATUS_SUCCESS}, {FILE_READ_DATA | FILE_WRITE_DATA, kNone, STATUS_SUCCESS}},
     {1, 1, 1, 0, 0, 0, 0}},
};

class ShareAccessCases : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareAccessCases, ChecksAndRecordsEachOpen) {
    const ShareCase& c = GetParam();
    SHARE_ACCESS record{};
    // Each open gets its own file object, allocated up front so their addresses stay put. With
    // Update TRUE, an allowed open writes its rights into its file object and is counted in
    // record.
    std::vector<FILE_OBJECT> files(c.Opens.size());
    for (size_t i = 0; i < c.Opens.size(); i++) {
        const Open& open = c.Opens[i];
        EXPECT_EQ(IoCheckShareAccess(open.Access, open.Share, &files[i], &record, TRUE), open.Expected) << "open " << i;
    }
    ExpectRecord(record, c.After);
}

// Test names come from Name, so every Name must contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Io, ShareAccessCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return info.param.Name; });

TEST(ShareAccess, CheckWithoutUpdateLeavesTheRecordButSetsTheFileObject) {
    SHARE_ACCESS record{};
    FILE_OBJECT first{}, second{};
    ASSERT_EQ(IoCheckShareAccess(FILE_READ_DATA, kRD, &first, &record, TRUE), STATUS_SUCCESS);
    // With Update FALSE the check still fills in second's access and share flags but leaves the
    // record untouched.
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA | DELETE, kRW, &second, &record, FALSE), STATUS_SUCCESS);
    ExpectRecord(record, {1, 1, 0, 0, 1, 0, 1});
    EXPECT_TRUE(second.ReadAccess);
    EXPECT_FALSE(second.WriteAccess);
    EXPECT_TRUE(second.DeleteAccess);
    EXPECT_TRUE(second.SharedRead);
    EXPECT_TRUE(second.SharedWrite);
    EXPECT_FALSE(second.SharedDelete);
    // The open the check allowed is then counted from its file object.
    IoUpdateShareAccess(&second, &record);
    ExpectRecord(record, {2, 2, 0, 1, 2, 1, 1});
    // A refused check changes nothing.
    FILE_OBJECT third{};
    // The write is refused because only one of the two opens shares write (SharedWrite 1 against
    // OpenCount 2).
    EXPECT_EQ(IoCheckShareAccess(FILE_WRITE_DATA, kRWD, &third, &record, TRUE), STATUS_SHARING_VIOLATION);
    ExpectRecord(record, {2, 2, 0, 1, 2, 1, 1});
}

TEST(ShareAccess, SetStartsTheRecordOfAFirstOpen) {
    // Sevens in every field show that IoSetShareAccess overwrites the record rather than adding to
    // it.
    SHARE_ACCESS record{7, 7, 7, 7, 7, 7, 7};
    FILE_OBJECT file{};
    IoSetShareAccess(FILE_WRITE_DATA, kRD, &file, &record);
    ExpectRecord(record, {1, 0, 1, 0, 1, 0, 1});
    EXPECT_TRUE(file.WriteAccess);
    // An open that takes no data rights leaves an empty record.
    FILE_OBJECT attributes{};
    IoSetShareAccess(kAttributesOnly, kNone, &attributes, &record);
    ExpectRecord(record, {});
    EXPECT_FALSE(attributes.ReadAccess || attributes.WriteAccess || attributes.DeleteAccess);
}

TEST(ShareAccess, RemoveGivesBackWhatTheOpenTookAndShared) {
    SHARE_ACCESS record{};
    FILE_OBJECT exclusive{}, attributes{}, reader{};
    ASSERT_EQ(IoCheckShareAccess(FILE_READ_DATA | FILE_WRITE_DATA, kNone, &exclusive, &record, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoCheckShareAccess(kAttributesOnly, kNone, &attributes, &record, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, kRWD, &reader, &record, TRUE), STATUS_SHARING_VIOLATION);
    IoRemoveShareAccess(&attributes, &record); // not counted: removes nothing
    ExpectRecord(record, {1, 1, 1, 0, 0, 0, 0});
    IoRemoveShareAccess(&exclusive, &record);
    ExpectRecord(record, {});
    // reader can be used again because the refused check earlier recorded nothing for it.
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, kRWD, &reader, &record, TRUE), STATUS_SUCCESS);
    ExpectRecord(record, {1, 1, 0, 0, 1, 1, 1});
}

TEST(GenericMapping, ReplacesGenericRightsWithTheMappedOnes) {
    // Read, write and execute are distinct bits and all is their union, so each output shows which
    // generic bits were replaced. For example, GENERIC_WRITE | GENERIC_EXECUTE gives 0x2 | 0x4 =
    // 0x6.
    const GENERIC_MAPPING mapping{0x1, 0x2, 0x4, 0xF};
    struct {
        ACCESS_MASK In, Out;
    } cases[] = {
        {GENERIC_READ, 0x1},
        {GENERIC_WRITE | GENERIC_EXECUTE, 0x6},
        {GENERIC_ALL | SYNCHRONIZE, 0xF | SYNCHRONIZE},
        {GENERIC_READ | 0x100, 0x101},      // specific rights stay
        {MAXIMUM_ALLOWED, MAXIMUM_ALLOWED}, // not a generic right
        {DELETE | READ_CONTROL, DELETE | READ_CONTROL},
    };
    for (const auto& c : cases) {
        ACCESS_MASK mask = c.In;
        RtlMapGenericMask(&mask, &mapping);
        EXPECT_EQ(mask, c.Out) << std::hex << c.In;
    }
}

} // namespace
