// Drive letters through the library against the running engine: a global letter seen by every program,
// a private one only by its own logon, letters free again once their volume is unmounted, and the
// engine's letters-changed event reaching the callback.
#include "VolkitTestSupport.h"

#include <dbt.h>

namespace {

class VolkitLetters : public VolkitTest {};

bool HasEvent(const std::vector<SeenEvent>& events, SeenEvent wanted) {
    return std::find(events.begin(), events.end(), wanted) != events.end();
}

TEST_F(VolkitLetters, AGlobalLetterIsEveryonesUntilItsVolumeGoes) {
    uint64_t volume = 0;
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        volume = CreateVolume(16 * MiB, FILE_SYSTEM_FAT);
        EXPECT_EQ(VolkitIsLetterUsed(u'R'), 0);
        ASSERT_EQ(VolkitCreateLink(volume, 0, u'r', 0), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitIsLetterUsed(u'R'), 1);
        EXPECT_TRUE(EventLog::Of().WaitFor([volume](const std::vector<SeenEvent>& events) {
            return HasEvent(events, {volume, MEMV_EVENT_LETTERS_CHANGED});
        }));
        uint16_t letter = 0;
        EXPECT_EQ(VolkitQueryVolumeLetter(volume, &letter), 1);
        EXPECT_EQ(letter, u'R');
        uint64_t found = 0;
        EXPECT_EQ(VolkitFindVolumeByLetter(u'r', &found), 1);
        EXPECT_EQ(found, volume);
        EXPECT_EQ(VolkitIsMemoryVolume(u'R'), 1);
        // The letter is taken now: without options bit 0 the library refuses it itself.
        EXPECT_EQ(VolkitCreateLink(volume, 0, u'R', 0), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ALREADY_ASSIGNED);
        VolkitInitialize(nullptr); // the library is one per process: the other program starts its own
    });
    // Another user's program sees the global letter.
    AsProgram(kBob, [&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(VolkitIsLetterUsed(u'R'), 1);
        uint64_t found = 0;
        EXPECT_EQ(VolkitFindVolumeByLetter(u'R', &found), 1);
        EXPECT_EQ(found, volume);
        VolkitInitialize(nullptr);
    });
    win32sim::ClearBroadcasts();
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(VolkitUnmount(volume, 1), 1) << VolkitGetErrorCode();
        std::vector<win32sim::Broadcast> broadcasts = win32sim::Broadcasts();
        ASSERT_EQ(broadcasts.size(), 1u);
        EXPECT_EQ(broadcasts[0].WParam, (WPARAM)DBT_DEVICEREMOVECOMPLETE);
    });
    Settle();
    InApp([] {
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{});
        EXPECT_EQ(VolkitIsLetterUsed(u'R'), 0);
    });
}

// A private letter is its logon's alone: another user's program has the volume in its cache, but neither
// sees the letter nor finds the volume by it.
TEST_F(VolkitLetters, APrivateLetterIsFoundOnlyByItsOwnLogon) {
    uint64_t volume = 0;
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        volume = CreateVolume(4 * MiB, FILE_SYSTEM_NONE, MEMV_MOUNT_ALL_USERS);
        ASSERT_EQ(VolkitCreateLink(volume, 1, u'S', 1), 1) << VolkitGetErrorCode();
        VolumeInformation information{};
        ASSERT_EQ(VolkitQueryVolumeInformation(volume, &information), 1);
        EXPECT_EQ(+information.SessionLocal, 1u);
        EXPECT_EQ(+information.LogonId, (uint64_t)kAlice.LogonId.LowPart);
        EXPECT_EQ(VolkitIsLetterUsed(u'S'), 1);
        uint64_t found = 0;
        EXPECT_EQ(VolkitFindVolumeByLetter(u'S', &found), 1);
        EXPECT_EQ(found, volume);
        VolkitInitialize(nullptr);
    });
    AsProgram(kBob, [&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{volume});
        EXPECT_EQ(VolkitIsLetterUsed(u'S'), 0);
        EXPECT_EQ(VolkitFindVolumeByLetter(u'S', nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_OBJECT_NOT_FOUND);
        VolkitInitialize(nullptr);
    });
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        EXPECT_EQ(VolkitUnmount(volume, 1), 1) << VolkitGetErrorCode();
    });
}

} // namespace
