#pragma once
// The application title: the caption of the main window and of every message box, the tray icon's tooltip
// when nothing else is shown, and the start of the single-instance server's id.
inline constexpr const char* kApplicationTitle = "Quillbarrow RAM Disk";
