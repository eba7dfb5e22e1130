#pragma once
// What the dark theme decides on Windows, as plain functions: whether the system can draw a window dark,
// which title-bar attribute a window gets, which theme class a control's theme is opened under, and how a
// task dialog is shown as the program's own question dialog while the theme is applied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Windows 10 build 17763 or later: the first system whose windows can be drawn dark.
bool DarkModeAvailable(uint32_t majorVersion, uint32_t build);

// The dark-mode entry point that sets the process's preferred mode took its current form in build 18362.
bool UsesPreferredAppMode(uint32_t build);

// The window attribute that turns a title bar dark: none for a window without a caption bit (0x00C00000)
// or before build 17763; 19 below build 18985; 20 from it on.
std::optional<int> TitleBarAttribute(uint32_t build, uint32_t windowStyle);

// How a control's theme is opened: under which class list, whether for no window (the dark classes are
// opened that way), and whether the window is first allowed dark mode.
struct TThemeOpening {
    std::string Classes;
    bool ForNoWindow = false;
    bool AllowDarkMode = false;
    bool operator==(const TThemeOpening&) const = default;
};
// A window of the program's own (marked) or no window: TAB, BUTTON, EDIT, COMBOBOX and SCROLLBAR (any case)
// go to their dark classes; a foreign window, MONTHCAL and every other class list are opened unchanged.
TThemeOpening DarkThemeOpening(const std::string& classes, bool hasWindow, bool ownWindow);

// A task dialog as the program asks for it.
enum class ETaskIcon { None, Information, Warning, Error, Shield, QuestionHandle, OtherHandle };
struct TTaskButton {
    int Id = 0;
    std::string Text;
};
struct TTaskDialogRequest {
    std::string WindowTitle, MainInstruction, Content;
    ETaskIcon Icon = ETaskIcon::None;
    std::vector<TTaskButton> Buttons;
    uint32_t CommonButtons = 0; // TDCBF_ flags: OK 1, Yes 2, No 4, Cancel 8, Retry 0x10, Close 0x20
    int DefaultButton = 0;
};

// The question dialog that shows it.
enum class EQuestionKind { Information, Warning, Error, Shield, Confirmation };
struct TQuestionButton {
    std::string Text;
    int Result = 0;
    bool operator==(const TQuestionButton&) const = default;
};
struct TQuestionDialog {
    std::string Caption, Message;
    EQuestionKind Kind = EQuestionKind::Information;
    std::vector<TQuestionButton> Buttons;
    int DefaultResult = 0;
};

// Custom buttons' results are their ids plus this, so that they never meet a common button's result.
inline constexpr int kCustomButtonResult = 0x1000;

// Caption the window title, message the content; the icon by the table of the theme; each custom button
// with result id + 0x1000. A dialog whose content is empty shows its main instruction, and one without
// custom buttons shows its common buttons (results their ids: OK 1, Cancel 2, Retry 4, Yes 6, No 7,
// Close 8), so that neither comes up empty.
TQuestionDialog TaskDialogAsQuestion(const TTaskDialogRequest& request);
// The button id the task dialog reports for the question dialog's result.
int TaskDialogButton(int questionResult);
