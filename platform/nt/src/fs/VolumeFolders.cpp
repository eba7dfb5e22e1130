/*
 * Helpers shared by the on-disk formats: the system clock, conversion between NT times and FAT's
 * packed date and clock fields (optionally through local time), and case-blind whole-name
 * comparison.
 */
#include "VolumeFolders.h"

#include <nt/rtl.h>
#include <nt/time.h>

namespace ntos::folders {

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now;
}

void ToFatTime(LARGE_INTEGER time, bool local, uint16_t* date, uint16_t* clock, uint8_t* hundredths) {
    LARGE_INTEGER shown = time;
    if (local) ExSystemTimeToLocalTime(&time, &shown);
    TIME_FIELDS t;
    RtlTimeToTimeFields(&shown, &t);
    // FAT dates count years from 1980, so earlier times become midnight, 1 January 1980.
    if (t.Year < 1980) t = TIME_FIELDS{1980, 1, 1, 0, 0, 0, 0, 0};
    *date = (uint16_t)((t.Year - 1980) << 9 | t.Month << 5 | t.Day);
    *clock = (uint16_t)(t.Hour << 11 | t.Minute << 5 | t.Second / 2);
    // The clock keeps two-second steps and hundredths carries the odd second, so 13.25 s stores 6
    // in the clock and 125 here.
    if (hundredths) *hundredths = (uint8_t)((t.Second % 2) * 100 + t.Milliseconds / 10);
}

LARGE_INTEGER FromFatTime(uint16_t date, uint16_t clock, uint8_t hundredths, bool local) {
    TIME_FIELDS t{};
    t.Year = (CSHORT)(1980 + (date >> 9));
    t.Month = (CSHORT)((date >> 5) & 15);
    t.Day = (CSHORT)(date & 31);
    t.Hour = (CSHORT)(clock >> 11);
    t.Minute = (CSHORT)((clock >> 5) & 63);
    t.Second = (CSHORT)((clock & 31) * 2 + hundredths / 100);
    t.Milliseconds = (CSHORT)((hundredths % 100) * 10);
    LARGE_INTEGER shown{}, time{};
    // Fields the runtime rejects, such as month 0, yield a zero time.
    if (!RtlTimeFieldsToTime(&t, &shown)) return time;
    if (local)
        ExLocalTimeToSystemTime(&shown, &time);
    else
        time = shown;
    return time;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

} // namespace ntos::folders
