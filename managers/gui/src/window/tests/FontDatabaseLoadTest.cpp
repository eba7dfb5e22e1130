// The font database read on a thread of its own while the main thread goes on measuring texts, as the main
// window does while it is built: what the main thread measures then is what it measures once the load is over,
// in a process of its own, so that this load is the process's first.
#include "FontDatabaseLoad.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FontDatabaseLoad, TextsMeasuredWhileTheFontsLoadAreMeasuredAsAfter) {
    const QStringList texts = {QStringLiteral("Letter"), QStringLiteral("Size (MB)"), QStringLiteral("Disk Usage"),
                               QStringLiteral("Größe (MB)"), QStringLiteral("Дисковое пространство")};
    std::vector<int> during;
    QString familyDuring;
    {
        TFontDatabaseLoad load;
        TFontDatabaseLoad second; // a later window's: the database is loaded once
        const QFont font = QApplication::font();
        for (const QString& text : texts) during.push_back(QFontMetrics(font).horizontalAdvance(text));
        familyDuring = QFontInfo(font).family();
    }
    ASSERT_FALSE(QFontDatabase::families().isEmpty());
    const QFont again = QApplication::font();
    for (int i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].toStdString());
        EXPECT_GT(during[size_t(i)], 0);
        EXPECT_EQ(during[size_t(i)], QFontMetrics(again).horizontalAdvance(texts[i]));
    }
    EXPECT_EQ(familyDuring, QFontInfo(again).family());
}

} // namespace
