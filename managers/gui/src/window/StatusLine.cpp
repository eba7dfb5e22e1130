/*
 * Builds the status line's texts: a rounded width, the free-RAM line, and the engine's disk and
 * memory counters. The counters are shown as speeds (growth since the previous reading) or as
 * totals. StatisticsText stores each reading in `last`.
 */
#include "StatusLine.h"

#include "Translation.h"

namespace {

const QString kDiskPrefix = QStringLiteral("SSD:  \u25B2");
const QString kMemoryPrefix = QStringLiteral("RAM:  \u25B2");
const QString kWriteMark = QStringLiteral("  \u25BC");

// A counter that went down gives 0 instead of wrapping.
uint64_t Growth(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

QString Pair(const QString& prefix, const QString& read, const QString& write) {
    return prefix + read + kWriteMark + write;
}

} // namespace

// Adds half the width again, then rounds up to a multiple of 50: 100 gives 150, and 101 gives 200.
int StatusWidth(int textWidth) { return ((textWidth + textWidth / 2 + 49) / 50) * 50; }

QString FreeMemoryText(uint64_t availableBytes, const TStatusFormatters& format) {
    QString text = Tr("Free RAM: %s", {Utf16(format.Size(availableBytes))});
    return QStringLiteral("\u2699\uFE0F") + format.Numbers(text);
}

QString StatisticsText(const std::optional<TEngineCounters>& counters, TEngineCounters& last, bool speed,
                       const TStatusFormatters& format) {
    // With no counters, the result is a single space and `last` is left unchanged.
    if (!counters) return QStringLiteral(" ");
    const TEngineCounters& now = *counters;
    QString disk, memory, icon;
    if (speed) {
        // The disk part appears only once a previous reading was nonzero and a counter rose, so
        // the first reading shows no disk speed.
        if ((last.DiskRead > 0 && now.DiskRead > last.DiskRead) ||
            (last.DiskWrite > 0 && now.DiskWrite > last.DiskWrite))
            disk = Pair(kDiskPrefix, format.Speed(Growth(now.DiskRead, last.DiskRead)),
                        format.Speed(Growth(now.DiskWrite, last.DiskWrite)));
        // A steady memory reading still shows, as zero speeds.
        if (now.MemoryRead >= last.MemoryRead || now.MemoryWrite >= last.MemoryWrite)
            memory = Pair(kMemoryPrefix, format.Speed(Growth(now.MemoryRead, last.MemoryRead)),
                          format.Speed(Growth(now.MemoryWrite, last.MemoryWrite)));
        icon = QStringLiteral("\u26A1");
    } else {
        if (now.DiskRead != 0 || now.DiskWrite != 0)
            disk = Pair(kDiskPrefix, format.Size(now.DiskRead), format.Size(now.DiskWrite));
        memory = Pair(kMemoryPrefix, format.Size(now.MemoryRead), format.Size(now.MemoryWrite));
        icon = QString::fromUcs4(U"\U0001F4C8");
    }
    // If one part is empty, only the other is shown, with no bar.
    QString text = !disk.isEmpty() && !memory.isEmpty() ? disk + QStringLiteral("  |  ") + memory : disk + memory;
    last = now;
    return icon + QLatin1Char(' ') + text;
}
