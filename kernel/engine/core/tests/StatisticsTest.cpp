// The statistics key: created at start, its four REG_QWORD counters written within a second and every
// second after, and gone after a reboot while the stored-disk keys stay.
#include "EngineTestSupport.h"

#include "VolumeStore.h"

#include <sim/Registry.h>

#include <cstdint>
#include <filesystem>

namespace {

struct QwordValue {
    NTSTATUS Status;
    ULONG Type;
    ULONG Length;
    ULONGLONG Value;
};

QwordValue ReadValue(HANDLE key, const char16_t* name) {
    UNICODE_STRING valueName{(USHORT)(std::char_traits<char16_t>::length(name) * 2),
                             (USHORT)(std::char_traits<char16_t>::length(name) * 2), const_cast<PWSTR>(name)};
    UCHAR buffer[64] = {};
    ULONG length = 0;
    QwordValue result{};
    result.Status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    if (NT_SUCCESS(result.Status)) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        result.Type = info->Type;
        result.Length = info->DataLength;
        std::memcpy(&result.Value, info->Data, info->DataLength < 8 ? info->DataLength : 8);
    }
    return result;
}

const char16_t* const kCounters[] = {u"DiskRead", u"DiskWrite", u"MemoryRead", u"MemoryWrite"};

class Statistics : public EngineTest {
protected:
    void SetUp() override {
        m_Folder = std::filesystem::temp_directory_path() / ("engine-statistics-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_Folder);
        Reboot(m_Folder.string());
    }
    void TearDown() override {
        EngineTest::TearDown();
        Boot(sim::MachineOptions{}); // the folder's machine shuts down before its folder goes
        std::filesystem::remove_all(m_Folder);
    }
    std::filesystem::path m_Folder;
};

TEST_F(Statistics, CountersArePublishedEverySecondAndVanishAtReboot) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKeyByPath(kServiceKey + u"\\Statistics", &key), STATUS_SUCCESS) << "created by the start";
    EXPECT_EQ(ReadValue(key, u"DiskRead").Status, STATUS_OBJECT_NAME_NOT_FOUND) << "nothing written before a second";

    sim::WaitForIdle(); // the statistics thread is in its one-second wait
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    ULONGLONG first[4];
    for (int i = 0; i < 4; i++) {
        QwordValue value = ReadValue(key, kCounters[i]);
        ASSERT_EQ(value.Status, STATUS_SUCCESS) << "value " << i;
        EXPECT_EQ(value.Type, (ULONG)REG_QWORD);
        EXPECT_EQ(value.Length, 8u);
        first[i] = value.Value;
    }

    // The read and write paths add to the counters; the next pass publishes them.
    SplitCounter* counters[] = {&DiskRead, &DiskWrite, &MemoryRead, &MemoryWrite};
    for (int i = 0; i < 4; i++) AddSplitCounter(counters[i], 4096 * (i + 1));
    sim::AdvanceClockMs(999);
    sim::WaitForIdle();
    EXPECT_EQ(ReadValue(key, u"MemoryWrite").Value, first[3]) << "not yet a second since the last pass";
    sim::AdvanceClockMs(1);
    sim::WaitForIdle();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ReadValue(key, kCounters[i]).Value, first[i] + 4096 * (i + 1)) << "value " << i;
    ZwClose(key);

    Reboot(m_Folder.string());
    EXPECT_EQ(OpenKeyByPath(kServiceKey + u"\\Statistics", &key), STATUS_OBJECT_NAME_NOT_FOUND) << "volatile";
    ASSERT_EQ(OpenKeyByPath(kServiceKey + u"\\Options\\Auto", &key), STATUS_SUCCESS) << "stored disks survive";
    ZwClose(key);
}

// A total past 2^63 is an unsigned sum of its slots, published as such.
TEST_F(Statistics, TotalsPastTwoToTheSixtyThreeArePublishedUnsigned) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKeyByPath(kServiceKey + u"\\Statistics", &key), STATUS_SUCCESS);
    sim::WaitForIdle();
    const ULONG64 before = ReadSplitCounter(&DiskRead);
    AddSplitCounterSlot(&DiskRead, 1, INT64_MAX);
    AddSplitCounterSlot(&DiskRead, 2, 4097);
    const ULONG64 expected = before + (1ull << 63) + 4096;
    EXPECT_EQ(ReadSplitCounter(&DiskRead), expected);
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    EXPECT_EQ(ReadValue(key, u"DiskRead").Value, expected);
    ZwClose(key);
    AddSplitCounterSlot(&DiskRead, 1, -INT64_MAX);
    AddSplitCounterSlot(&DiskRead, 2, -4097);
    EXPECT_EQ(ReadSplitCounter(&DiskRead), before);
}

// A value that cannot be written ends the pass: the values after it keep what the last pass wrote, and the
// next pass writes all four again, from the first.
TEST_F(Statistics, AFailingWriteEndsItsPass) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKeyByPath(kServiceKey + u"\\Statistics", &key), STATUS_SUCCESS);
    sim::WaitForIdle();
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    ULONGLONG first[4];
    for (int i = 0; i < 4; i++) first[i] = ReadValue(key, kCounters[i]).Value;
    SplitCounter* counters[] = {&DiskRead, &DiskWrite, &MemoryRead, &MemoryWrite};
    for (SplitCounter* counter : counters) AddSplitCounter(counter, 512);

    sim::FailRegistryValueWrites(u"DiskWrite");
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    const ULONGLONG afterFailure[] = {first[0] + 512, first[1], first[2], first[3]};
    for (int i = 0; i < 4; i++) EXPECT_EQ(ReadValue(key, kCounters[i]).Value, afterFailure[i]) << "value " << i;

    sim::ClearRegistryFaults();
    sim::AdvanceClockMs(1000);
    sim::WaitForIdle();
    for (int i = 0; i < 4; i++) EXPECT_EQ(ReadValue(key, kCounters[i]).Value, first[i] + 512) << "value " << i;
    ZwClose(key);
}

} // namespace
