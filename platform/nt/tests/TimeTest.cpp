// Calendar fields of system times, checked against dates whose 100 ns counts are known.
#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

namespace {

struct TimeCase {
    LONGLONG Ticks;
    TIME_FIELDS Fields; // Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday
};

TEST(TimeFields, ConvertBothWays) {
    const TimeCase cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
        {116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},                      // the Unix epoch, a Thursday
        {125911584000000000LL, {2000, 1, 1, 0, 0, 0, 0, 6}},                      // a Saturday
        {125962560000000000LL + 863990000000LL, {2000, 2, 29, 23, 59, 59, 0, 2}}, // leap day of a century leap year
        {134116128000000000LL + 450123LL * 10000, {2025, 12, 31, 0, 7, 30, 123, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ticks);
        LARGE_INTEGER time;
        time.QuadPart = c.Ticks;
        TIME_FIELDS fields{};
        RtlTimeToTimeFields(&time, &fields);
        EXPECT_EQ(fields.Year, c.Fields.Year);
        EXPECT_EQ(fields.Month, c.Fields.Month);
        EXPECT_EQ(fields.Day, c.Fields.Day);
        EXPECT_EQ(fields.Hour, c.Fields.Hour);
        EXPECT_EQ(fields.Minute, c.Fields.Minute);
        EXPECT_EQ(fields.Second, c.Fields.Second);
        EXPECT_EQ(fields.Milliseconds, c.Fields.Milliseconds);
        EXPECT_EQ(fields.Weekday, c.Fields.Weekday);
        LARGE_INTEGER back{};
        TIME_FIELDS input = c.Fields;
        ASSERT_TRUE(RtlTimeFieldsToTime(&input, &back));
        EXPECT_EQ(back.QuadPart, c.Ticks);
    }
    TIME_FIELDS bad = {2001, 2, 29, 0, 0, 0, 0, 0};
    LARGE_INTEGER ignored;
    EXPECT_FALSE(RtlTimeFieldsToTime(&bad, &ignored)) << "2001 is not a leap year";
}

// The system time moves a clock tick at a time, as on Windows; the precise form follows the clock itself.
TEST(SystemTime, MovesByClockTicks) {
    sim::Machine machine;
    const LONGLONG tick = KeQueryTimeIncrement();
    LARGE_INTEGER first, precise, later;
    KeQuerySystemTime(&first);
    KeQuerySystemTimePrecise(&precise);
    const LONGLONG into = precise.QuadPart - first.QuadPart; // how far the clock is into the tick
    ASSERT_GE(into, 0);
    ASSERT_LT(into, tick);
    sim::AdvanceClock((ULONGLONG)(tick - 1 - into));
    KeQuerySystemTime(&later);
    EXPECT_EQ(later.QuadPart, first.QuadPart) << "within the tick";
    KeQuerySystemTimePrecise(&precise);
    EXPECT_EQ(precise.QuadPart, first.QuadPart + tick - 1);
    sim::AdvanceClock(1);
    KeQuerySystemTime(&later);
    EXPECT_EQ(later.QuadPart, first.QuadPart + tick) << "the next tick";
}

} // namespace
