// The managers' "install" and "uninstall": the engine file and the bus package beside the program,
// handed to the control library's installer.
#pragma once

#include <string>

// The folder of the running program's own file on the machine, with its backslash: not of the first
// parameter, which a command typed at a prompt gives as the bare program name. Empty when the system cannot tell.
std::string ProgramFolder();
// ProgramFolder is the running program's folder with its trailing backslash. Answers the library's
// result; never raises.
bool InstallDiskDriver(bool Install, const std::string& ProgramFolder);
// "Unable to install/uninstall disk driver: %8X %s" with the library's error code and its system text.
std::string DriverSetupErrorText();
// When Ok is false, shows DriverSetupErrorText in an error box without owner and with the system's caption.
void ShowDriverSetupError(bool Ok);
