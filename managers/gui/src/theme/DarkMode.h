#pragma once
// The graphical manager's dark theme. When the user's apps theme is dark (the AppsUseLightTheme value of the
// user's Personalize key is 0) and the system can draw windows dark, the whole application takes the fixed
// dark palette and the dark style over Fusion, once. Every window the program shows afterwards checks the
// value again as it is shown: a change is followed then, dark or back to the light style and the palette
// the program had before.
#include "WindowsVersion.h"

#include <QObject>
#include <QPalette>

#include <functional>

class TDarkMode : public QObject {
    Q_OBJECT
public:
    // isDarkTheme asks the user's registry (TOSUtil::IsDarkTheme in the program); version is the system's.
    TDarkMode(std::function<bool()> isDarkTheme, TWindowsVersion version, QObject* parent = nullptr);
    ~TDarkMode() override;

    // Applies the dark theme; does nothing when it is applied or the system cannot draw windows dark.
    void Apply();
    bool Applied() const { return FApplied; }

    // Asks the theme value again and applies or removes the dark theme when it changed.
    void Follow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Restore();

    std::function<bool()> FIsDarkTheme;
    TWindowsVersion FVersion;
    bool FApplied = false;
    bool FFollowing = false;
    QPalette FLightPalette;
};
