#pragma once
// The program's own switches and its command line as one text.
#include <string>
#include <vector>

// A parameter (arguments[1..], the program's path excluded), searched from the last to the first, equals "-"
// or "/" followed by the name, compared exactly: "/Install" is no "install".
bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);

// The command line as the system reports it for a process: the program's path, then each parameter, separated
// by blanks, each written so that SplitCommandLine (the system's own reading) gives it back unchanged: one
// that is empty or holds a blank, a tab or a double quote stands in double quotes, with its quotes and the
// backslashes before them escaped by backslashes.
std::string JoinCommandLine(const std::vector<std::string>& arguments);
