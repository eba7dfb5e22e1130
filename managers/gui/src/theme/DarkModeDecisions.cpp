/*
 * Makes the dark theme's Windows decisions as plain functions over numbers and strings, driven by
 * small tables. It checks build thresholds for dark drawing and for the title-bar attribute. It
 * maps class lists to their dark classes, ignoring case. It converts a task-dialog request into a
 * question dialog, and TaskDialogButton undoes the offset that conversion adds to custom button
 * results.
 */
#include "DarkModeDecisions.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr uint32_t kFirstDarkBuild = 17763;
// Either of the two caption bits is enough for a window to count as captioned.
constexpr uint32_t kCaptionBits = 0x00C00000;

// Uses std::toupper on unsigned char, so each byte is converted on its own.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

const struct {
    const char* Light;
    const char* Dark;
} kDarkClasses[] = {
    {"TAB", "BrowserTab::Tab"},
    {"BUTTON", "DarkMode_Explorer::Button"},
    {"EDIT", "DarkMode_CFD::Edit"},
    {"COMBOBOX", "DarkMode_CFD::Combobox"},
    {"SCROLLBAR", "DarkMode_Explorer::ScrollBar"},
};

const struct {
    ETaskIcon Icon;
    EQuestionKind Kind;
} kIcons[] = {
    {ETaskIcon::Information, EQuestionKind::Information},
    {ETaskIcon::Warning, EQuestionKind::Warning},
    {ETaskIcon::Error, EQuestionKind::Error},
    {ETaskIcon::Shield, EQuestionKind::Shield},
    {ETaskIcon::QuestionHandle, EQuestionKind::Confirmation},
};

// Common buttons in the order the system shows them, with the dialog results they answer.
const struct {
    // Table order is display order, so Retry comes before Cancel even though its flag is larger.
    uint32_t Flag;
    const char* Text;
    int Result;
} kCommonButtons[] = {
    {0x01, "OK", 1}, {0x02, "Yes", 6}, {0x04, "No", 7}, {0x10, "Retry", 4}, {0x08, "Cancel", 2}, {0x20, "Close", 8},
};

} // namespace

bool DarkModeAvailable(uint32_t majorVersion, uint32_t build) { return majorVersion >= 10 && build >= kFirstDarkBuild; }

bool UsesPreferredAppMode(uint32_t build) { return build >= 18362; }

std::optional<int> TitleBarAttribute(uint32_t build, uint32_t windowStyle) {
    if (!(windowStyle & kCaptionBits) || build < kFirstDarkBuild) return std::nullopt;
    // For a captioned window, build 18362 gets 19 and build 19041 gets 20.
    return build < 18985 ? 19 : 20;
}

TThemeOpening DarkThemeOpening(const std::string& classes, bool hasWindow, bool ownWindow) {
    TThemeOpening unchanged{classes, false, false};
    if ((hasWindow && !ownWindow) || classes == "MONTHCAL") return unchanged;
    const std::string upper = Upper(classes);
    for (const auto& c : kDarkClasses) {
        // The dark-mode allowance is requested only when a window exists; for no window only the
        // class changes.
        if (upper == c.Light) return TThemeOpening{c.Dark, true, hasWindow};
    }
    return unchanged;
}

TQuestionDialog TaskDialogAsQuestion(const TTaskDialogRequest& request) {
    TQuestionDialog dialog;
    dialog.Caption = request.WindowTitle;
    dialog.Message = request.Content.empty() ? request.MainInstruction : request.Content;
    for (const auto& i : kIcons) {
        // There is no break, so the last match wins; None and OtherHandle keep the Information
        // default.
        if (i.Icon == request.Icon) dialog.Kind = i.Kind;
    }
    for (const auto& button : request.Buttons) {
        // Id 100 gives 0x1000 + 100 = 4196.
        const int result = button.Id + kCustomButtonResult;
        dialog.Buttons.push_back({button.Text, result});
        if (button.Id == request.DefaultButton) dialog.DefaultResult = result;
    }
    if (request.Buttons.empty()) {
        for (const auto& c : kCommonButtons) {
            if (!(request.CommonButtons & c.Flag)) continue;
            dialog.Buttons.push_back({c.Text, c.Result});
            // Without custom buttons, DefaultButton is compared with common results, so 2 selects
            // Cancel.
            if (c.Result == request.DefaultButton) dialog.DefaultResult = c.Result;
        }
    }
    if (dialog.Buttons.empty()) dialog.Buttons.push_back({"OK", 1});
    // A DefaultResult of 0 means none matched, so the first button becomes the default.
    if (!dialog.DefaultResult) dialog.DefaultResult = dialog.Buttons.front().Result;
    return dialog;
}

int TaskDialogButton(int questionResult) {
    // Reverses the offset: 4196 gives back 100, and common results below 0x1000 pass through
    // unchanged.
    return questionResult >= kCustomButtonResult ? questionResult - kCustomButtonResult : questionResult;
}
