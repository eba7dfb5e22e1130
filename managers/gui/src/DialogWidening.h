#pragma once
// Dialogs laid out for English are widened for a language with longer texts: once per dialog, by the
// language's window scale, from the width the layout asks for.
#include "core/Lang.h"

class QWidget;

// The width for a language: round(width × scale), halves to even.
int WidenedWidth(int width, double scale);
// Widens the dialog once (a marker property on it) when the language's window scale is above 1.
void WidenDialogForLanguage(QWidget* dialog, const lang::TLanguage& language = lang::Lang());
