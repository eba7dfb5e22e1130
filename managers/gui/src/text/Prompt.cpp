/*
 * Shows a prompt request as a modal QMessageBox and returns the pressed button as a TPromptAnswer,
 * together with the check box state. Prompt() returns the service installed through SetPrompt, or
 * else a TQtPrompt made on first use.
 */
#include "Prompt.h"

#include "ApplicationTitle.h"

#include "core/Lang.h"

#include <QCheckBox>
#include <QMessageBox>

namespace {

// Not owned; null means the Qt prompt is used.
IPrompt* g_Prompt = nullptr;

QString Translated(std::u16string_view text) {
    const std::u16string translated = lang::Lang().Translate(text);
    return QString::fromUtf16(translated.data(), static_cast<qsizetype>(translated.size()));
}

QMessageBox::Icon IconOf(TPromptIcon icon) {
    switch (icon) {
    case TPromptIcon::Error: return QMessageBox::Critical;
    case TPromptIcon::Information: return QMessageBox::Information;
    case TPromptIcon::Warning: return QMessageBox::Warning;
    case TPromptIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

struct TButtons {
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Default; // the first button, as the system's message box has it
};

TButtons ButtonsOf(TPromptButtons buttons) {
    switch (buttons) {
    case TPromptButtons::Ok: return {QMessageBox::Ok, QMessageBox::Ok};
    case TPromptButtons::OkCancel: return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok};
    case TPromptButtons::YesNo: return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes};
    }
    return {QMessageBox::Ok, QMessageBox::Ok};
}

// Cancel also falls to the default branch, which gives Cancel for OkCancel.
TPromptAnswer AnswerOf(int button, TPromptButtons buttons) {
    switch (button) {
    case QMessageBox::Ok: return TPromptAnswer::Ok;
    case QMessageBox::Yes: return TPromptAnswer::Yes;
    case QMessageBox::No: return TPromptAnswer::No;
    default: // closed without a button: the box's cancelling answer
        return buttons == TPromptButtons::YesNo      ? TPromptAnswer::No
               : buttons == TPromptButtons::OkCancel ? TPromptAnswer::Cancel
                                                     : TPromptAnswer::Ok;
    }
}

// Made on first use and kept for the rest of the program's run.
TQtPrompt& QtPrompt() {
    static TQtPrompt prompt;
    return prompt;
}

} // namespace

TPromptResult TQtPrompt::Show(const TPromptRequest& request) {
    const TButtons buttons = ButtonsOf(request.Buttons);
    QMessageBox box(IconOf(request.Icon), QString::fromUtf8(kApplicationTitle), QString::fromStdString(request.Text),
                    buttons.Buttons);
    // Enter then presses the first button, OK or Yes.
    box.setDefaultButton(buttons.Default);
    QCheckBox* dontShowAgain = nullptr;
    if (request.OfferDontShowAgain) {
        // The shell's own text of this box.
        dontShowAgain = new QCheckBox(Translated(u"In the future, do not show me this dialog box"), &box);
        box.setCheckBox(dontShowAgain);
    }
    // exec blocks until the box is closed and returns the standard button that closed it.
    const int button = box.exec();
    // The check box belongs to the box, so its state is read here, before the box is destroyed.
    return {AnswerOf(button, request.Buttons), dontShowAgain != nullptr && dontShowAgain->isChecked()};
}

IPrompt& Prompt() { return g_Prompt != nullptr ? *g_Prompt : QtPrompt(); }

// The previous service is returned so that a caller such as TScopedPrompt can put it back.
IPrompt* SetPrompt(IPrompt* prompt) {
    IPrompt* previous = g_Prompt;
    g_Prompt = prompt;
    return previous;
}
