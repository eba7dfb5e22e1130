/*
 * Tests whether a switch appears among the parameters, and joins an argument list back into one
 * command line; neither function changes the list.
 */
#include "ProgramSwitches.h"

#include <algorithm>

bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name) {
    // The loop stops at i == 1, so arguments[0], the program's path, is never tested; an empty or
    // one-element list gives false.
    for (size_t i = arguments.size(); i > 1; --i) {
        const std::string& parameter = arguments[i - 1];
        if (parameter.size() == name.size() + 1 && (parameter[0] == '-' || parameter[0] == '/') &&
            parameter.compare(1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += ' ';
        // For example, "C:\My Files" and an empty argument are written in double quotes, while
        // "-q" is written as it stands.
        bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        line += argument;
        if (quote) line += '"';
    }
    return line;
}
