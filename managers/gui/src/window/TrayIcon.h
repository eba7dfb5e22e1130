#pragma once
// The icon in the notification area. TCustomTrayIcon keeps the rules (visibility, the tooltip, the click
// made of a press and a release, the menu, re-adding after the shell restarts); a concrete icon gives the
// shell operations: TTrayIcon over QSystemTrayIcon where the desktop has a tray, a recording fake in tests.
#include "core/OSUtil.h"

#include <QIcon>
#include <QObject>
#include <QPoint>

#include <functional>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;

class TCustomTrayIcon : public QObject {
    Q_OBJECT
public:
    // The longest tooltip the shell keeps, in UTF-16 units.
    static constexpr int kMaxTipLength = 127;

    explicit TCustomTrayIcon(QObject* owner = nullptr);
    ~TCustomTrayIcon() override;

    bool Visible() const { return FVisible; }
    // Adds the icon to the notification area or takes it away; nothing when unchanged.
    void SetVisible(bool value);

    const std::string& Hint() const { return FHint; }
    // The tooltip is the hint cut to 127 UTF-16 units (never inside a surrogate pair), or the application
    // title when the hint is empty.
    void SetHint(const std::string& value);
    const std::string& Tooltip() const { return FTooltip; }

    bool CustomTip() const { return FCustomTip; }
    void SetCustomTip(bool value);

    const QIcon& Icon() const { return FIcon; }
    void SetIcon(const QIcon& icon);

    // The menu of a right click; not owned.
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* menu) { FPopupMenu = menu; }

    // The small icon size of the system, asked on first use.
    TSize GetIconSize();

    std::function<void(TCustomTrayIcon&)> OnClick;
    std::function<void(TCustomTrayIcon&)> OnPopupOpen;
    std::function<void(TCustomTrayIcon&)> OnPopupClose;

    // What the shell reports about the icon.
    void LeftButtonDown();
    void LeftButtonUp(); // OnClick once, after a press on the icon
    void ContextMenu(QPoint at);
    void PopupOpened();
    void PopupClosed();
    void TaskbarCreated(); // the shell restarted: a visible icon is added again
    void SessionEnding();  // the session ends: the icon goes

protected:
    // The shell's operations on the icon.
    virtual void ShellAdd() = 0;
    virtual void ShellModify() = 0;
    virtual void ShellDelete() = 0;
    // Shows the menu at `at` (screen coordinates).
    virtual void ShellPopup(QMenu& menu, QPoint at);
    // Puts the current icon and tooltip to the shell when visible.
    void Update();
    // Called by the concrete icon's destructor: the icon leaves the shell whether visible or not.
    void Release();

private:
    bool FVisible = false;
    bool FCustomTip = false;
    bool FLeftButtonDown = false;
    bool FReleased = false;
    bool FHasIconSize = false;
    TSize FIconSize;
    std::string FHint;
    std::string FTooltip;
    QIcon FIcon;
    QMenu* FPopupMenu = nullptr;
};

// The tooltip rule by itself: the hint cut to `kMaxTipLength` UTF-16 units, or the title when empty.
std::string TrayTooltip(const std::string& hint);

// The icon over Qt's system tray icon: shown and hidden with the icon, the tooltip and the menu kept
// current; a left click (Qt reports it once) is a press and a release.
class TTrayIcon final : public TCustomTrayIcon {
    Q_OBJECT
public:
    explicit TTrayIcon(QObject* owner = nullptr);
    ~TTrayIcon() override;

    // The desktop has a notification area (never on the offscreen platform).
    static bool IsAvailable();

protected:
    void ShellAdd() override;
    void ShellModify() override;
    void ShellDelete() override;

private:
    std::unique_ptr<QSystemTrayIcon> FTray;
};
