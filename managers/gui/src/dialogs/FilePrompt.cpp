/*
 * Keeps the installed file prompt as a pointer it does not own; FilePrompt falls back to one
 * static machine prompt when nothing is installed.
 */
#include "FilePrompt.h"

#include "MachineFileDialog.h"

namespace {

IFilePrompt* g_FilePrompt = nullptr;

} // namespace

std::optional<std::string> TMachineFilePrompt::Ask(const TFilePromptRequest& request) {
    TMachineFileDialog dialog(request, request.Owner);
    // A rejected dialog gives no name.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.ChosenFile();
}

IFilePrompt& FilePrompt() {
    static TMachineFilePrompt machinePrompt;
    return g_FilePrompt ? *g_FilePrompt : machinePrompt;
}

IFilePrompt* SetFilePrompt(IFilePrompt* prompt) {
    IFilePrompt* previous = g_FilePrompt;
    g_FilePrompt = prompt;
    return previous;
}
