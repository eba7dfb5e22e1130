#pragma once
// The service that shows message boxes. The program shows them with Qt; tests install a scripted one that
// records what would have been shown and answers as the test says, so that no test waits on a modal box.
#include <string>

enum class TPromptIcon { Error, Information, Warning, Question };
enum class TPromptButtons { Ok, OkCancel, YesNo };
enum class TPromptAnswer { Ok, Cancel, Yes, No };

struct TPromptRequest {
    TPromptIcon Icon = TPromptIcon::Information;
    TPromptButtons Buttons = TPromptButtons::Ok;
    std::string Text;                // UTF-8, already translated; the caption is always the application title
    bool OfferDontShowAgain = false; // a "do not show again" check box under the text
};

struct TPromptResult {
    TPromptAnswer Answer = TPromptAnswer::Ok;
    bool DontShowAgain = false; // the check box was ticked
};

class IPrompt {
public:
    virtual ~IPrompt() = default;
    virtual TPromptResult Show(const TPromptRequest& request) = 0;
};

// QMessageBox titled with the application title, without an owner window.
class TQtPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override;
};

// The service in use: the Qt one unless another was installed.
IPrompt& Prompt();
// Installs `prompt` (not owned; null: back to the Qt one) and returns the one it replaces.
IPrompt* SetPrompt(IPrompt* prompt);

// Installs a prompt for one scope and puts the previous one back.
class TScopedPrompt {
public:
    explicit TScopedPrompt(IPrompt& prompt) : FPrevious(SetPrompt(&prompt)) {}
    ~TScopedPrompt() { SetPrompt(FPrevious); }
    TScopedPrompt(const TScopedPrompt&) = delete;
    TScopedPrompt& operator=(const TScopedPrompt&) = delete;

private:
    IPrompt* FPrevious;
};
