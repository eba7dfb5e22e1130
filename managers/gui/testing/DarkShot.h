#pragma once
// Dark pictures of the program's windows: the dark theme applied for a scope as the program follows the user's
// value, and a count of the light areas a dark picture must not have.
#include "DarkMode.h"

#include <QAbstractItemView>
#include <QImage>
#include <QRect>
#include <QToolButton>
#include <QWidget>

#include <vector>

namespace guitest {

// The dark theme while it lives; afterwards the look the application had before, exactly.
class TDarkScope {
public:
    TDarkScope() : FMode([this] { return FDark; }, TWindowsVersion{10, 0, 19045}) { FMode.Follow(); }
    ~TDarkScope() {
        FDark = false;
        FMode.Follow();
    }
    TDarkScope(const TDarkScope&) = delete;
    TDarkScope& operator=(const TDarkScope&) = delete;

private:
    bool FDark = true;
    TDarkMode FMode;
};

// Light areas: 8 by 8 blocks (every 4 pixels) whose pixels are all light, outside the rectangles given (the
// pictures a window shows, which keep their own colours). Text and glyph strokes are thinner than that.
inline int LightBlocks(const QImage& picture, const std::vector<QRect>& kept = {}) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int blocks = 0;
    for (int y = 0; y + 8 <= image.height(); y += 4) {
        for (int x = 0; x + 8 <= image.width(); x += 4) {
            const QRect block(x, y, 8, 8);
            bool skipped = false;
            for (const QRect& rect : kept) skipped = skipped || rect.intersects(block);
            if (skipped) continue;
            bool light = true;
            for (int dy = 0; dy < 8 && light; dy++) {
                for (int dx = 0; dx < 8 && light; dx++) light = qGray(image.pixel(x + dx, y + dy)) >= 150;
            }
            blocks += light;
        }
    }
    return blocks;
}

// The place of a child widget in its window's grab.
inline QRect PlaceIn(const QWidget* window, const QWidget* child) {
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

// Where the window shows icons, which keep their own colours: the icon above a tool button's text, and the
// icon at the left of an item view's rows.
inline std::vector<QRect> IconPlaces(const QWidget* window) {
    std::vector<QRect> places;
    for (const QToolButton* button : window->findChildren<QToolButton*>()) {
        if (!button->isVisible() || button->icon().isNull()) continue;
        const QSize icon = button->iconSize();
        const QPoint top = button->mapTo(window, QPoint((button->width() - icon.width()) / 2, 0));
        places.emplace_back(top.x() - 2, top.y(), icon.width() + 4, icon.height() + 8);
    }
    for (const QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || view->model() == nullptr) continue;
        for (int row = 0; row < view->model()->rowCount(); row++) {
            const QModelIndex index = view->model()->index(row, 0);
            if (index.data(Qt::DecorationRole).isNull()) continue;
            const QRect cell = view->visualRect(index);
            const QPoint at = view->viewport()->mapTo(window, cell.topLeft());
            places.emplace_back(at.x(), at.y(), cell.height() + 8, cell.height());
        }
    }
    return places;
}

} // namespace guitest
