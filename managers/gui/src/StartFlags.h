#pragma once
// Two facts read once, when first asked, and kept for the program's run: a theme change or a change of
// rights while it runs does not change them.

// The system's dark theme was in use.
bool DarkTheme();
// The program runs with administrator rights.
bool Elevated();
