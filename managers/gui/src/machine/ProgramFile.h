#pragma once
// The program's own file as the machine names it.
#include <string>

// The full path of the running program (GetModuleFileNameW), UTF-8; empty when the machine cannot tell.
std::string ProgramFileName();
