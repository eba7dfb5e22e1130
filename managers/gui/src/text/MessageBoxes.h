#pragma once
// The program's message boxes, all titled with the application title and shown through the prompt service.
// Callers translate the text first.
#include <string>

void ShowError(const std::string& text);
void ShowInfo(const std::string& text);
void ShowWarning(const std::string& text);
// OK and Cancel with a warning sign: true for OK.
bool ConfirmWarning(const std::string& text);
// OK and Cancel with a question mark: true for OK.
bool Confirm(const std::string& text);
// Yes and No with a question mark: true for Yes.
bool AskYesNo(const std::string& text);

// With a "do not show again" check box. Once the user ticked it for a text, that text is not shown again:
// ShowWarningOnce stays silent, AskYesNoOnce gives the answer the user gave when he ticked it.
void ShowWarningOnce(const std::string& text);
bool AskYesNoOnce(const std::string& text);
