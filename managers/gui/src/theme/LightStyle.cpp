#include "LightStyle.h"

#include "ToolBarExtensionIcon.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

#include <cstdint>

namespace {

// Strips of at most TLightStyle::kStrip pixels along one side of a rectangle, of nearly equal widths: none
// is so narrow that what Fusion draws near a section's right edge would fall outside the last one.
template <class Paint>
void ForEachStrip(const QRect& whole, bool across, Paint paint) {
    const int length = across ? whole.width() : whole.height();
    const int count = (length + TLightStyle::kStrip - 1) / TLightStyle::kStrip;
    for (int i = 0, from = 0; i < count; ++i) {
        const int to = int(int64_t(length) * (i + 1) / count);
        paint(across ? QRect(whole.left() + from, whole.top(), to - from, whole.height())
                     : QRect(whole.left(), whole.top() + from, whole.width(), to - from),
              i + 1 == count);
        from = to;
    }
}

} // namespace

TLightStyle::TLightStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("LightFusion"));
}

QIcon TLightStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option, const QWidget* widget) const {
    if (auto icon = ToolBarExtensionIcon(pixmap, option, widget, standardPalette().color(QPalette::ButtonText)))
        return *icon;
    return QProxyStyle::standardIcon(pixmap, option, widget);
}

// Fusion draws a main window's tool bar and each header section as a gradient with translucent lines along
// their length. A translucent line reaches the raster engine as one span per pixel, and a fill of some
// hundred spans is split over the engine's thread pool while the painting thread waits for it: on a busy
// machine those waits made most of the main window's first paint. Painted in strips of kStrip pixels every
// fill stays small and on the painting thread, and every pixel comes out as before:
// - the tool bar's strips are its whole picture under a clip, so each pixel is painted by the same fills once;
// - a horizontal header section's strips are sections of the strip's width, Fusion's gradient depending only
//   on the height; all but the last are drawn as a row's last section, which has no divider on its right.
void TLightStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const {
    const QRect whole = option ? option->rect : QRect();
    const bool wide = whole.width() > kStrip || whole.height() > kStrip;
    if (painter && wide && element == CE_ToolBar) {
        ForEachStrip(whole, whole.width() >= whole.height(), [&](const QRect& strip, bool) {
            painter->save();
            painter->setClipRect(strip, Qt::IntersectClip);
            QProxyStyle::drawControl(element, option, painter, widget);
            painter->restore();
        });
        return;
    }
    const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
    if (painter && header && element == CE_HeaderSection && header->orientation == Qt::Horizontal &&
        whole.width() > kStrip) {
        QStyleOptionHeaderV2 section;
        if (const auto* v2 = qstyleoption_cast<const QStyleOptionHeaderV2*>(option))
            section = *v2;
        else
            static_cast<QStyleOptionHeader&>(section) = *header;
        const QStyleOptionHeader::SectionPosition position = header->position;
        ForEachStrip(whole, true, [&](const QRect& strip, bool last) {
            section.rect = strip;
            section.position = last ? position : QStyleOptionHeader::End;
            QProxyStyle::drawControl(element, &section, painter, widget);
        });
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}
