#pragma once
// The service that asks the user for a file name. The program shows its own dialog over the machine's files
// (TMachineFileDialog); tests install a scripted one that records what was asked and answers as the test says.
// Names are the machine's ("C:\Images\a.img").
#include <optional>
#include <string>

class QWidget;

enum class TFilePromptKind { Open, Save };

struct TFilePromptRequest {
    TFilePromptKind Kind = TFilePromptKind::Open;
    QWidget* Owner = nullptr;
    std::string Filter;        // Qt's form, already translated: "Quillbarrow Volume Image (*.img)"
    std::string DefaultSuffix; // without the dot: "img"
    std::string FileName;      // the name the field holds now, where the dialog starts
};

class IFilePrompt {
public:
    virtual ~IFilePrompt() = default;
    // The chosen name, or nothing when the user cancelled.
    virtual std::optional<std::string> Ask(const TFilePromptRequest& request) = 0;
};

// The machine's file dialog, modal over the request's owner. It does not ask before replacing a file: whoever
// writes the file asks.
class TMachineFilePrompt final : public IFilePrompt {
public:
    std::optional<std::string> Ask(const TFilePromptRequest& request) override;
};

// The service in use: the machine's one unless another was installed.
IFilePrompt& FilePrompt();
// Installs `prompt` (not owned; null: back to the machine's one) and returns the one it replaces.
IFilePrompt* SetFilePrompt(IFilePrompt* prompt);

// Installs a file prompt for one scope and puts the previous one back.
class TScopedFilePrompt {
public:
    explicit TScopedFilePrompt(IFilePrompt& prompt) : FPrevious(SetFilePrompt(&prompt)) {}
    ~TScopedFilePrompt() { SetFilePrompt(FPrevious); }
    TScopedFilePrompt(const TScopedFilePrompt&) = delete;
    TScopedFilePrompt& operator=(const TScopedFilePrompt&) = delete;

private:
    IFilePrompt* FPrevious;
};
