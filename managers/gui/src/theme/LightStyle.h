#pragma once
// The light style: Fusion, with the tool bars' extension chevron drawn in code instead of read from a
// picture file. The application takes it as it starts, and the dark theme goes back to it.
#include <QProxyStyle>

class TLightStyle : public QProxyStyle {
    Q_OBJECT
public:
    TLightStyle();

    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
