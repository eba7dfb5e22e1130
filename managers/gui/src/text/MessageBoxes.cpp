/*
 * Maps each message-box call onto a request to the installed prompt service. Plain boxes never
 * offer the check box. The Once variants first look up an answer remembered for the exact text,
 * and store new answers as Win32 dialog result codes.
 */
#include "MessageBoxes.h"

#include "DontShowAgain.h"
#include "Prompt.h"

#include <windows.h>

namespace {

TPromptAnswer Ask(TPromptIcon icon, TPromptButtons buttons, const std::string& text) {
    return Prompt().Show({icon, buttons, text, false}).Answer;
}

// Remembered answers are kept as IDOK, IDCANCEL, IDYES or IDNO, and any other value falls back to
// IDCANCEL.
uint32_t ResultCode(TPromptAnswer answer) {
    switch (answer) {
    case TPromptAnswer::Ok: return IDOK;
    case TPromptAnswer::Cancel: return IDCANCEL;
    case TPromptAnswer::Yes: return IDYES;
    case TPromptAnswer::No: return IDNO;
    }
    return IDCANCEL;
}

// A box the user may suppress: the remembered answer when he did (`defaultAnswer` when none was kept),
// else the box's answer, remembered when he ticked the check box.
uint32_t AskOnce(TPromptIcon icon, TPromptButtons buttons, const std::string& text, uint32_t defaultAnswer) {
    // A stored 0 means the box was suppressed without an answer: AskYesNoOnce then gets IDNO,
    // which gives false.
    if (const std::optional<uint32_t> remembered = RememberedAnswer(text))
        return *remembered != 0 ? *remembered : defaultAnswer;
    const TPromptResult result = Prompt().Show({icon, buttons, text, true});
    const uint32_t answer = ResultCode(result.Answer);
    // Only a ticked box is remembered, keyed by the text shown.
    if (result.DontShowAgain) RememberAnswer(text, answer);
    return answer;
}

} // namespace

void ShowError(const std::string& text) { Ask(TPromptIcon::Error, TPromptButtons::Ok, text); }
void ShowInfo(const std::string& text) { Ask(TPromptIcon::Information, TPromptButtons::Ok, text); }
void ShowWarning(const std::string& text) { Ask(TPromptIcon::Warning, TPromptButtons::Ok, text); }

bool ConfirmWarning(const std::string& text) {
    return Ask(TPromptIcon::Warning, TPromptButtons::OkCancel, text) == TPromptAnswer::Ok;
}

bool Confirm(const std::string& text) {
    return Ask(TPromptIcon::Question, TPromptButtons::OkCancel, text) == TPromptAnswer::Ok;
}

bool AskYesNo(const std::string& text) {
    return Ask(TPromptIcon::Question, TPromptButtons::YesNo, text) == TPromptAnswer::Yes;
}

void ShowWarningOnce(const std::string& text) { AskOnce(TPromptIcon::Warning, TPromptButtons::Ok, text, IDOK); }

bool AskYesNoOnce(const std::string& text) {
    return AskOnce(TPromptIcon::Question, TPromptButtons::YesNo, text, IDNO) == IDYES;
}
