#pragma once
// The texts of the main window's status line: free memory in panel 0 and the engine's transfers in panel 1,
// and the width of a panel for its text.
#include "EngineStatistics.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// The formatters the texts go through: a byte count, a byte count per second, and the thousands separators
// put into the numbers of a text.
struct TStatusFormatters {
    std::function<QString(uint64_t)> Size;
    std::function<QString(uint64_t)> Speed;
    std::function<QString(const QString&)> Numbers;
};

// One and a half times the text's width, rounded up to a multiple of 50 pixels.
int StatusWidth(int textWidth);

// Panel 0: the gear, then the translated "Free RAM: %s" with the size, its numbers separated.
QString FreeMemoryText(uint64_t availableBytes, const TStatusFormatters& format);

// Panel 1: the icon, a blank and the transfer texts. In speed mode each difference to the previous reading
// is one second's transfer; a counter that went back (the engine started again) counts as no transfer. When
// the counters were read, they become the previous reading; without them the text is a single blank.
QString StatisticsText(const std::optional<TEngineCounters>& counters, TEngineCounters& last, bool speed,
                       const TStatusFormatters& format);
