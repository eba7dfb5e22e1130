// Calendar conversions of 100 ns system times since 1601, and the machine's time zone.
#include <wdm.h>

#include <sim/Machine.h>

#include <atomic>

namespace {

constexpr LONGLONG kTicksPerMs = 10000;
constexpr LONGLONG kTicksPerDay = 86400LL * 1000 * kTicksPerMs;
// Minutes east of UTC, set by sim::SetTimeZoneBias; each conversion reads it once.
std::atomic<LONGLONG> g_BiasMinutes{0}; // local time = system time + bias

bool IsLeap(LONGLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int DaysInMonth(LONGLONG year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

} // namespace

// Splits the time into whole days since 1601-01-01 and the rest of the day, then subtracts years
// and then months one at a time. Time 0 gives 1601-01-01 00:00:00.000, weekday 1, since 0 counts
// as Sunday.
extern "C" VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    LONGLONG days = Time->QuadPart / kTicksPerDay;
    LONGLONG rest = Time->QuadPart % kTicksPerDay;
    TimeFields->Weekday = (CSHORT)((days + 1) % 7); // 1601-01-01 was a Monday
    LONGLONG year = 1601;
    for (;;) {
        LONGLONG length = IsLeap(year) ? 366 : 365;
        if (days < length) break;
        days -= length;
        year++;
    }
    int month = 1;
    while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
    TimeFields->Year = (CSHORT)year;
    TimeFields->Month = (CSHORT)month;
    TimeFields->Day = (CSHORT)(days + 1);
    LONGLONG ms = rest / kTicksPerMs;
    TimeFields->Hour = (CSHORT)(ms / 3600000);
    TimeFields->Minute = (CSHORT)(ms / 60000 % 60);
    TimeFields->Second = (CSHORT)(ms / 1000 % 60);
    TimeFields->Milliseconds = (CSHORT)(ms % 1000);
}

extern "C" BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    const TIME_FIELDS& f = *TimeFields;
    // Any field out of range returns FALSE with Time untouched; Day is checked against that
    // month's length in that year.
    if (f.Year < 1601 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > DaysInMonth(f.Year, f.Month) ||
        f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 ||
        f.Milliseconds < 0 || f.Milliseconds > 999) {
        return FALSE;
    }
    LONGLONG days = 0;
    for (LONGLONG y = 1601; y < f.Year; y++) days += IsLeap(y) ? 366 : 365;
    for (int m = 1; m < f.Month; m++) days += DaysInMonth(f.Year, m);
    days += f.Day - 1;
    // 1601-01-02 12:00 gives 1 day of 864000000000 ticks plus 432000000000 ticks, which is
    // 1296000000000.
    Time->QuadPart = days * kTicksPerDay +
                     ((LONGLONG)f.Hour * 3600000 + f.Minute * 60000 + f.Second * 1000 + f.Milliseconds) * kTicksPerMs;
    return TRUE;
}

extern "C" VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    // A bias of 60 adds 60 * 60 * 1000 * 10000 = 36000000000 ticks; ExLocalTimeToSystemTime
    // subtracts the same amount.
    LocalTime->QuadPart = SystemTime->QuadPart + g_BiasMinutes.load() * 60 * 1000 * kTicksPerMs;
}

extern "C" VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
    SystemTime->QuadPart = LocalTime->QuadPart - g_BiasMinutes.load() * 60 * 1000 * kTicksPerMs;
}

namespace sim {
void SetTimeZoneBias(LONGLONG minutesEastOfUtc) { g_BiasMinutes = minutesEastOfUtc; }
} // namespace sim
