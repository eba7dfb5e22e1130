#pragma once
// The icon of a tool bar's extension button, the chevron that opens the buttons that do not fit, drawn in
// code: Fusion reads it from a picture file, which makes Qt load its image plugins on every start.
#include <QColor>
#include <QIcon>
#include <QStyle>

#include <optional>

// The chevron for SP_ToolBarHorizontalExtensionButton (pointing to the end of the line: right, or left when
// the option's, else the widget's, else the application's layout runs right to left) and
// SP_ToolBarVerticalExtensionButton (pointing down), in the colour; nothing for any other standard pixmap.
std::optional<QIcon> ToolBarExtensionIcon(QStyle::StandardPixmap pixmap, const QStyleOption* option,
                                          const QWidget* widget, const QColor& color);
