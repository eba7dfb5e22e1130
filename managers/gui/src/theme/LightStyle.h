#pragma once
// The light style: Fusion, with the tool bars' extension chevron drawn in code instead of read from a
// picture file, and the tool bars and header sections painted in narrow strips (the same pixels, see
// drawControl). The application takes it as it starts, and the dark theme goes back to it.
#include <QProxyStyle>

class TLightStyle : public QProxyStyle {
    Q_OBJECT
public:
    TLightStyle();

    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    // The widest strip of a tool bar or a header section painted at once.
    static constexpr int kStrip = 64;
};
