/*
 * Implements the notification-area icon's shared rules and their Qt-backed form. Each setter
 * stores its value and returns early when nothing changed. A change of hint, tip flag or icon goes
 * through Update, which reaches the shell only while the icon is visible; visibility itself
 * switches between ShellAdd and ShellDelete. Shell events come in through the public report
 * methods and go out to the On* callbacks. A concrete icon must call Release from its own
 * destructor, because in the base destructor the derived ShellDelete no longer runs.
 */
#include "TrayIcon.h"

#include "ApplicationTitle.h"

#include "core/Text.h"

#include <QMenu>
#include <QSystemTrayIcon>

// Example: a 130-unit hint is cut to 127 units; if unit 126 is a high surrogate, only 126 are
// kept, so its low half is dropped with it.
std::string TrayTooltip(const std::string& hint) {
    if (hint.empty()) return kApplicationTitle;
    std::u16string tip = Utf8ToUtf16(hint);
    if (tip.size() > static_cast<size_t>(TCustomTrayIcon::kMaxTipLength)) {
        size_t length = TCustomTrayIcon::kMaxTipLength;
        // A surrogate pair is kept whole or left out whole.
        if (tip[length - 1] >= 0xD800 && tip[length - 1] <= 0xDBFF) length--;
        tip.resize(length);
    }
    return Utf16ToUtf8(tip);
}

// Built from an empty hint, so the tooltip is the application title until a hint is set.
TCustomTrayIcon::TCustomTrayIcon(QObject* owner) : QObject(owner), FTooltip(TrayTooltip({})) {}

TCustomTrayIcon::~TCustomTrayIcon() = default;

void TCustomTrayIcon::SetVisible(bool value) {
    if (value == FVisible) return;
    FVisible = value;
    if (value)
        ShellAdd();
    else
        ShellDelete();
}

void TCustomTrayIcon::SetHint(const std::string& value) {
    if (value == FHint) return;
    FHint = value;
    FTooltip = TrayTooltip(value);
    Update();
}

void TCustomTrayIcon::SetCustomTip(bool value) {
    if (value == FCustomTip) return;
    FCustomTip = value;
    Update();
}

void TCustomTrayIcon::SetIcon(const QIcon& icon) {
    FIcon = icon;
    Update();
}

TSize TCustomTrayIcon::GetIconSize() {
    if (!FHasIconSize) {
        FIconSize = OSUtilInstance().GetSmallIconSize();
        FHasIconSize = true;
    }
    return FIconSize;
}

void TCustomTrayIcon::Update() {
    if (FVisible) ShellModify();
}

void TCustomTrayIcon::Release() {
    if (FReleased) return;
    // The flag makes a second call do nothing, so the icon is taken from the shell at most once.
    FReleased = true;
    ShellDelete();
}

void TCustomTrayIcon::LeftButtonDown() { FLeftButtonDown = true; }

void TCustomTrayIcon::LeftButtonUp() {
    if (!FLeftButtonDown || !OnClick) return;
    OnClick(*this);
    FLeftButtonDown = false;
}

void TCustomTrayIcon::ContextMenu(QPoint at) {
    if (FPopupMenu != nullptr) ShellPopup(*FPopupMenu, at);
}

void TCustomTrayIcon::ShellPopup(QMenu& menu, QPoint at) { menu.popup(at); }

void TCustomTrayIcon::PopupOpened() {
    if (OnPopupOpen) OnPopupOpen(*this);
}

void TCustomTrayIcon::PopupClosed() {
    if (OnPopupClose) OnPopupClose(*this);
}

void TCustomTrayIcon::TaskbarCreated() {
    if (FVisible) ShellAdd();
}

void TCustomTrayIcon::SessionEnding() { ShellDelete(); }

// Ownership stays with the unique_ptr rather than a Qt parent, so the tray icon still exists while
// the destructor body runs Release.
TTrayIcon::TTrayIcon(QObject* owner) : TCustomTrayIcon(owner), FTray(std::make_unique<QSystemTrayIcon>()) {
    FTray->setToolTip(QString::fromStdString(Tooltip()));
    connect(FTray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Qt reports a finished left click once; the menu of a right click is Qt's context menu.
        if (reason == QSystemTrayIcon::Trigger) {
            LeftButtonDown();
            LeftButtonUp();
        }
    });
}

// Members are destroyed only after this body, so ShellDelete can still hide FTray here.
TTrayIcon::~TTrayIcon() { Release(); }

bool TTrayIcon::IsAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TTrayIcon::ShellAdd() {
    // Without a notification area (the offscreen platform, a bare X server) there is nothing to show it in;
    // the icon keeps its state and its menu all the same.
    if (!IsAvailable()) return;
    // The icon, tooltip and menu are applied before show, so the icon first appears with its
    // current state.
    ShellModify();
    FTray->show();
}

void TTrayIcon::ShellModify() {
    FTray->setIcon(Icon());
    FTray->setToolTip(QString::fromStdString(Tooltip()));
    FTray->setContextMenu(PopupMenu());
}

void TTrayIcon::ShellDelete() { FTray->hide(); }
