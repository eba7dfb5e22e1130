#include "LightStyle.h"

#include "ToolBarExtensionIcon.h"

#include <QStyleFactory>

TLightStyle::TLightStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("LightFusion"));
}

QIcon TLightStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option, const QWidget* widget) const {
    if (auto icon = ToolBarExtensionIcon(pixmap, option, widget, standardPalette().color(QPalette::ButtonText)))
        return *icon;
    return QProxyStyle::standardIcon(pixmap, option, widget);
}
