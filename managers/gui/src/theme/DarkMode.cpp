#include "DarkMode.h"

#include "DarkModeDecisions.h"
#include "DarkPalette.h"
#include "DarkStyle.h"
#include "LightStyle.h"

#include <QApplication>
#include <QEvent>
#include <QStyle>
#include <QWidget>

TDarkMode::TDarkMode(std::function<bool()> isDarkTheme, TWindowsVersion version, QObject* parent)
    : QObject(parent), FIsDarkTheme(std::move(isDarkTheme)), FVersion(version) {
    qApp->installEventFilter(this);
}

TDarkMode::~TDarkMode() {
    if (qApp) qApp->removeEventFilter(this);
}

void TDarkMode::Apply() {
    if (FApplied || !DarkModeAvailable(FVersion.Major, FVersion.Build)) return;
    FLightPalette = QApplication::palette();
    QApplication::setStyle(new TDarkStyle);
    QApplication::setPalette(DarkApplicationPalette());
    FApplied = true;
}

void TDarkMode::Restore() {
    if (!FApplied) return;
    QApplication::setStyle(new TLightStyle);
    QApplication::setPalette(FLightPalette);
    FApplied = false;
}

void TDarkMode::Follow() {
    if (FFollowing) return;
    FFollowing = true;
    const bool dark = FIsDarkTheme();
    const bool was = FApplied;
    if (dark && !FApplied) Apply();
    if (!dark && FApplied) Restore();
    // Qt hands the new palette to widgets through posted events: the form being shown takes it now, before
    // its first frame is drawn.
    if (FApplied != was) QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
    FFollowing = false;
}

// A form's show event (not a menu's or a tool tip's) comes before the window is mapped, so its first frame already has the new look.
bool TDarkMode::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return QObject::eventFilter(watched, event);
    const QWidget* widget = static_cast<const QWidget*>(watched);
    const Qt::WindowType type = widget->windowType();
    if (widget->isWindow() && type != Qt::Popup && type != Qt::ToolTip) Follow();
    return QObject::eventFilter(watched, event);
}
