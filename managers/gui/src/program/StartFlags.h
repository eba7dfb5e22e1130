#pragma once
// A fact read once, when first asked, and kept for the program's run: a change of rights while it runs does
// not change it.

// The program runs with administrator rights.
bool Elevated();
