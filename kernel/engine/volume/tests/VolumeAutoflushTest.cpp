// The autosave timer on the machine clock: which periods arm it and for how long, the save it starts at the
// boundary and the re-arm after it, and the order of the checks of the save routines.
#include "VolumeTestSupport.h"

#include "DirtyBitmap.h"
#include "StoreIo.h"
#include "VolumeSave.h"
#include "VolumeStore.h"

#include <sim/Memory.h>
#include <sim/Process.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

constexpr ULONGLONG kSecond = 10000000; // 100 ns units

class VolumeAutoflush : public VolumeTest {
protected:
    // A RAM volume whose image is to be at C:\<name> (the file is not made here).
    VolumeObject* CreateVolumeWithImage(const std::string& name) {
        VolumeObject* volume = CreateRamVolume(MiB);
        if (!volume) return nullptr;
        std::string text = "\\??\\C:\\" + name;
        std::u16string path(text.begin(), text.end());
        UNICODE_STRING counted{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
        EXPECT_EQ(DuplicateUnicodeString(&volume->Store->ImagePath, &counted), STATUS_SUCCESS);
        return volume;
    }
    static fs::path HostFile(const std::string& name) { return fs::path(sim::HostDriveFolder('C')) / name; }
    // How far ahead the timer is due; 0 when it is not armed.
    static ULONGLONG DueIn(VolumeObject* volume) {
        if (!volume->AutoflushTimer.Inserted) return 0;
        return volume->AutoflushTimer.DueTime.QuadPart - KeQueryInterruptTime();
    }
};

TEST_F(VolumeAutoflush, PeriodsArmTheTimerOnlyWhileTheirMillisecondsFitThirtyOneBits) {
    struct Case {
        ULONG Period;
        ULONGLONG Due; // 0: not armed
    };
    const Case cases[] = {
        {60, 60 * kSecond}, {1, kSecond}, {2147483, 2147483 * kSecond}, {2147484, 0}, {3000000, 0},
        {0xFFFFFFFF, 0},    {0, 0},
    };
    VolumeObject* volume = CreateVolumeWithImage("rule.img");
    ASSERT_TRUE(volume);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Period);
        // Armed first, so that a period which arms nothing must also stop the pending timer.
        ASSERT_EQ(SetVolumeAutoflush(volume, 10, 0), STATUS_SUCCESS);
        ASSERT_EQ(DueIn(volume), 10 * kSecond);
        ASSERT_EQ(SetVolumeAutoflush(volume, c.Period, SAVE_FLAG_FLUSH_FILE_SYSTEM), STATUS_SUCCESS);
        EXPECT_EQ(volume->AutoflushPeriod, c.Period) << "the period is kept even when it arms nothing";
        EXPECT_EQ(volume->AutoflushFlags, (ULONG)SAVE_FLAG_FLUSH_FILE_SYSTEM);
        EXPECT_EQ(DueIn(volume), c.Due);
    }
}

// The save comes at the period's end on the machine clock, not before; a missing image is written whole
// (header block and data, and no trailer: a timed save ends the file after its data); the timer runs again
// from the save's end.
TEST_F(VolumeAutoflush, TheTimedSaveComesAtThePeriodsEndAndReArms) {
    VolumeObject* volume = CreateVolumeWithImage("timed.img");
    ASSERT_TRUE(volume);
    std::vector<UCHAR> data(4096, 0x6B);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(WriteStore(volume->Store, 0, data.data(), 512 * 1024, (ULONG)data.size(), &iosb), STATUS_SUCCESS);
    ASSERT_EQ(SetVolumeAutoflush(volume, 60, 0), STATUS_SUCCESS);
    sim::AdvanceClockMs(59999);
    sim::WaitForIdle();
    EXPECT_FALSE(fs::exists(HostFile("timed.img"))) << "no save before the period has passed";
    sim::AdvanceClockMs(1);
    sim::WaitForIdle();
    ASSERT_TRUE(fs::exists(HostFile("timed.img")));
    EXPECT_EQ(fs::file_size(HostFile("timed.img")), MiB + 4096);
    EXPECT_EQ(DueIn(volume), 60 * kSecond) << "re-armed for a full period after the save";
    EXPECT_TRUE(volume->Store->DirtyBitmap && !IsSectorDirty(volume->Store->DirtyBitmap, 1024));

    // Stopped: no further save however long the clock runs.
    ASSERT_EQ(SetVolumeAutoflush(volume, 0, 0), STATUS_SUCCESS);
    fs::remove(HostFile("timed.img"));
    sim::AdvanceClockMs(120000);
    sim::WaitForIdle();
    EXPECT_FALSE(fs::exists(HostFile("timed.img")));
}

// A full save writes the data from the pages where the store's chunks map them: no new mapping of them (each
// would pay page-table work for every page it touches), and the file holds every byte.
TEST_F(VolumeAutoflush, AFullSaveWritesFromTheChunksWithoutMappingThePagesAgain) {
    VolumeObject* volume = CreateVolumeWithImage("whole.img");
    ASSERT_TRUE(volume);
    std::vector<UCHAR> data(MiB);
    for (size_t i = 0; i < data.size(); i++) data[i] = (UCHAR)(i * 131 + i / 4096);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(WriteStore(volume->Store, 0, data.data(), 0, (ULONG)data.size(), &iosb), STATUS_SUCCESS);
    uint64_t mappings = sim::MappingAttempts(KernelMode);
    ASSERT_EQ(SaveVolumeImage(volume, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(sim::MappingAttempts(KernelMode), mappings);
    std::ifstream file(HostFile("whole.img"), std::ios::binary);
    std::vector<UCHAR> saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(saved.size(), 4096 + MiB + 4096) << "header block, data, trailer block";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), saved.begin() + 4096));
}

// "No store" is answered before any other field of the volume is looked at; a RAM volume without image and a
// volume of another kind cannot have an autosave.
TEST_F(VolumeAutoflush, ChecksOfTheSaveRoutines) {
    VolumeObject* plain = CreateRamVolume(MiB);
    ASSERT_TRUE(plain);
    EXPECT_EQ(SetVolumeAutoflush(plain, 60, 0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(SaveVolumeImage(plain, 0, nullptr), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(TimedSaveVolume(plain), STATUS_INVALID_DEVICE_STATE);
    ClearVolumeFlags(plain, VOLUME_FLAG_MEMORY);
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\??\\C:\\kind.img");
    ASSERT_EQ(DuplicateUnicodeString(&plain->Store->ImagePath, &path), STATUS_SUCCESS);
    EXPECT_EQ(SetVolumeAutoflush(plain, 60, 0), STATUS_INVALID_DEVICE_STATE);
    SetVolumeFlags(plain, VOLUME_FLAG_MEMORY);

    VolumeStore* store = plain->Store;
    plain->Store = nullptr; // as a stored disk's volume whose store was detached
    plain->AutoflushFlags = SAVE_FLAG_FLUSH_FILE_SYSTEM;
    EXPECT_EQ(SetVolumeAutoflush(plain, 60, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TimedSaveVolume(plain), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SaveVolumeImage(plain, SAVE_FLAG_FLUSH_FILE_SYSTEM, &path), STATUS_INVALID_DEVICE_STATE);
    plain->Store = store;
    EXPECT_FALSE(fs::exists(HostFile("kind.img")));
    EXPECT_EQ(SetVolumeAutoflush(nullptr, 60, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SaveVolumeImage(nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TimedSaveVolume(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
