#include "ProgramSwitches.h"

#include <algorithm>

bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name) {
    for (size_t i = arguments.size(); i > 1; --i) {
        const std::string& parameter = arguments[i - 1];
        if (parameter.size() == name.size() + 1 && (parameter[0] == '-' || parameter[0] == '/') &&
            parameter.compare(1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

namespace {

// One argument as the system's command-line reader takes it back whole: quoted when it is empty or holds a
// blank, a tab or a quote; inside the quotes a quote is escaped by a backslash, and the backslashes before
// a quote or before the closing quote are doubled.
void AppendQuoted(std::string& line, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

} // namespace

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += ' ';
        AppendQuoted(line, argument);
    }
    return line;
}
