#pragma once
// The program's own switches and its command line as one text.
#include <string>
#include <vector>

// A parameter (arguments[1..], the program's path excluded), searched from the last to the first, equals "-"
// or "/" followed by the name, compared exactly: "/Install" is no "install".
bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);

// The command line as the system reports it for a process: the program's path, then each parameter, separated
// by blanks; one holding a blank or a tab, or empty, stands in double quotes.
std::string JoinCommandLine(const std::vector<std::string>& arguments);
