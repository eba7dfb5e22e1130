#pragma once
// Compares a fresh grab with the picture stored in testing/screenshots. Font rendering may differ by a few
// pixels between machines, so the pictures match when they have the same size and at most kMaxDifferingShare
// of their pixels differ by more than kChannelTolerance in any channel. With MEMGUI_UPDATE_SCREENSHOTS=1 in
// the environment the fresh grab is stored instead.
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>

namespace guitest {

inline constexpr int kChannelTolerance = 40;
inline constexpr double kMaxDifferingShare = 0.02;

inline ::testing::AssertionResult MatchesStoredPicture(const QImage& fresh, const QString& name) {
    const QString path = QStringLiteral(SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
    const QImage grabbed = fresh.convertToFormat(QImage::Format_ARGB32);
    if (const char* update = std::getenv("MEMGUI_UPDATE_SCREENSHOTS"); update != nullptr && *update == '1') {
        if (!grabbed.save(path)) return ::testing::AssertionFailure() << "cannot write " << path.toStdString();
        return ::testing::AssertionSuccess();
    }
    const QImage stored = QImage(path).convertToFormat(QImage::Format_ARGB32);
    if (stored.isNull()) return ::testing::AssertionFailure() << "no stored picture " << path.toStdString();
    if (stored.size() != grabbed.size())
        return ::testing::AssertionFailure() << "size " << grabbed.width() << "x" << grabbed.height() << ", stored "
                                             << stored.width() << "x" << stored.height();
    long differing = 0;
    for (int y = 0; y < stored.height(); y++)
        for (int x = 0; x < stored.width(); x++) {
            const QRgb a = stored.pixel(x, y);
            const QRgb b = grabbed.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > kChannelTolerance ||
                std::abs(qGreen(a) - qGreen(b)) > kChannelTolerance ||
                std::abs(qBlue(a) - qBlue(b)) > kChannelTolerance ||
                std::abs(qAlpha(a) - qAlpha(b)) > kChannelTolerance)
                differing++;
        }
    const double share = static_cast<double>(differing) / (stored.width() * stored.height());
    if (share > kMaxDifferingShare)
        return ::testing::AssertionFailure()
               << differing << " pixels (" << share * 100 << "%) differ from " << path.toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace guitest
