// The status line's texts and widths: free memory, the engine's transfers in both modes, and the panel width
// rule, over formatters that show what they were given.
#include "StatusLine.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <QString>

#include <gtest/gtest.h>

#include <functional>

#include <optional>

namespace {

// The formatters tag what they were given: the first prefixes "s" (totals and free memory), the
// second "v" (speeds), the third wraps the translated text in angle brackets, so each expected
// string shows which formatter produced each part.
TStatusFormatters Shown() {
    return {[](uint64_t bytes) { return QStringLiteral("s%1").arg(bytes); },
            [](uint64_t bytes) { return QStringLiteral("v%1").arg(bytes); },
            [](const QString& text) { return QStringLiteral("<") + text + QStringLiteral(">"); }};
}

// The prefixes that open the speed text and the totals text.
const QString kSpeed = QStringLiteral("\u26A1 ");
const QString kTotals = QString::fromUcs4(U"\U0001F4C8") + QStringLiteral(" ");

// The width is the text width times 1.5, rounded up to a multiple of 50: 33 gives 49.5, so 50; 34
// gives 51, so 100; 134 gives 201, so 250; 0 stays 0.
TEST(StatusLine, TheWidthIsOneAndAHalfTimesTheTextRoundedUpToFifty) {
    const int cases[][2] = {{0, 0}, {1, 50}, {33, 50}, {34, 100}, {99, 150}, {100, 150}, {101, 200}, {134, 250}};
    for (const auto& c : cases) EXPECT_EQ(StatusWidth(c[0]), c[1]) << c[0];
}

// The text is translated in the machine user's language, which the machine gives.
TEST(StatusLine, FreeMemoryIsTheGearAndTheTranslatedText) {
    sim::Machine machine;
    sim::UserProcess process("memgui.exe", sim::UserIdentity{"alice", false, 2, {0x7101, 0}});
    // The checks run inside the process, so the text is translated in that process's user's
    // language.
    process.Run([] {
        EXPECT_EQ(FreeMemoryText(123456789, Shown()), QStringLiteral("\u2699\uFE0F<Free RAM: s123456789>"));
        // A zero byte count is formatted like any other value, not left out.
        EXPECT_EQ(FreeMemoryText(0, Shown()), QStringLiteral("\u2699\uFE0F<Free RAM: s0>"));
    });
}

TEST(StatusLine, StatisticsTextsFollowTheCountersAndTheMode) {
    struct Case {
        const char* name;
        bool speed;
        TEngineCounters last;
        // The four counters are SSD up, SSD down, RAM up and RAM down: from {5,7,100,200} to
        // {15,7,150,260} the speed text shows SSD 10 and 0, RAM 50 and 60.
        std::optional<TEngineCounters> now;
        QString text;
    } cases[] = {
        {"first speed reading: RAM as one second, no disk text",
         true,
         {},
         TEngineCounters{40, 50, 100, 200},
         kSpeed + QStringLiteral("RAM:  \u25B2v100  \u25BCv200")},
        {"both grow",
         true,
         {5, 7, 100, 200},
         TEngineCounters{15, 7, 150, 260},
         kSpeed + QStringLiteral("SSD:  \u25B2v10  \u25BCv0  |  RAM:  \u25B2v50  \u25BCv60")},
        {"disk idle",
         true,
         {5, 7, 100, 200},
         TEngineCounters{5, 7, 100, 200},
         kSpeed + QStringLiteral("RAM:  \u25B2v0  \u25BCv0")},
        {"disk writes only",
         true,
         {0, 7, 0, 0},
         TEngineCounters{0, 9, 0, 0},
         kSpeed + QStringLiteral("SSD:  \u25B2v0  \u25BCv2  |  RAM:  \u25B2v0  \u25BCv0")},
        {"a counter went back: no transfer, never below zero",
         true,
         {0, 0, 500, 500},
         TEngineCounters{0, 0, 100, 600},
         kSpeed + QStringLiteral("RAM:  \u25B2v0  \u25BCv100")},
        {"both RAM counters went back", true, {0, 0, 500, 500}, TEngineCounters{0, 0, 100, 100}, kSpeed},
        {"totals without image transfers",
         false,
         {9, 9, 9, 9},
         TEngineCounters{0, 0, 100, 200},
         kTotals + QStringLiteral("RAM:  \u25B2s100  \u25BCs200")},
        {"totals with image transfers",
         false,
         {},
         TEngineCounters{0, 3, 100, 200},
         kTotals + QStringLiteral("SSD:  \u25B2s0  \u25BCs3  |  RAM:  \u25B2s100  \u25BCs200")},
        {"no statistics key, speed", true, {1, 2, 3, 4}, std::nullopt, QStringLiteral(" ")},
        {"no statistics key, totals", false, {1, 2, 3, 4}, std::nullopt, QStringLiteral(" ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because StatisticsText replaces the previous reading it is given by reference.
        TEngineCounters last = c.last;
        EXPECT_EQ(StatisticsText(c.now, last, c.speed, Shown()), c.text);
        EXPECT_EQ(last, c.now.value_or(c.last)) << "a reading becomes the previous one; none leaves it";
    }
}

TEST(StatusLine, SpeedsAreDifferencesFromTheSecondTickOn) {
    TEngineCounters last;
    // The first reading, against empty counters, only becomes the previous one here.
    StatisticsText(TEngineCounters{1000, 0, 4096, 8192}, last, true, Shown());
    // Differences from the first tick: 1500-1000 gives 500 for SSD up, 5096-4096 gives 1000 for
    // RAM up, and the unchanged counters give 0.
    EXPECT_EQ(StatisticsText(TEngineCounters{1500, 0, 5096, 8192}, last, true, Shown()),
              kSpeed + QStringLiteral("SSD:  \u25B2v500  \u25BCv0  |  RAM:  \u25B2v1000  \u25BCv0"));
}

} // namespace
