// Running the independent tools (file-system checkers, blkid, The Sleuth Kit, ...) from the tests and
// reading what they print.
#pragma once

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

struct CommandResult {
    int ExitCode;
    std::string Output; // standard output and standard error together
};

// Runs a shell command; ExitCode -1 when it could not be run or did not exit.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.Output.append(chunk, got);
    int status = pclose(pipe);
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Whether the shell finds the tool.
inline bool HaveCommand(const std::string& tool) { return RunCommand("command -v " + tool).ExitCode == 0; }

// The text in single quotes for the shell.
inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A program of this build on a command line. When the build is for another architecture, its programs run
// through the build's emulator (OWN_PROGRAM_EMULATOR, CMake's cross-compiling emulator); the independent tools
// the tests also run are the host's own and run as they are.
inline std::string OwnProgram(const std::string& path) {
#ifdef OWN_PROGRAM_EMULATOR
    // Appended to one string: GCC 12 at -O2 misreads the moves of a chain of + on temporaries as reads past
    // the end of a string (-Warray-bounds).
    std::string command = OWN_PROGRAM_EMULATOR;
    command += ' ';
    command += Quote(path);
    return command;
#else
    return Quote(path);
#endif
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// `blkid -p -o export` output as a map; the backslashes blkid puts before blanks are taken out.
inline std::map<std::string, std::string> ParseExport(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const std::string& line : Lines(text)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value;
        for (size_t i = equals + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            value += line[i];
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// The first number after a marker in a tool's output, or (a marker starting with "<") the one right before
// the rest of the marker; ~0 when there is none.
inline unsigned long long NumberNear(const std::string& text, const std::string& marker) {
    bool before = !marker.empty() && marker[0] == '<';
    std::string key = before ? marker.substr(1) : marker;
    size_t at = text.find(key);
    if (at == std::string::npos) return ~0ull;
    if (before) {
        while (at > 0 && text[at - 1] == ' ') at--;
        while (at > 0 && std::isdigit((unsigned char)text[at - 1])) at--;
    } else {
        at += key.size();
        while (at < text.size() && std::isspace((unsigned char)text[at])) at++;
    }
    if (at >= text.size() || !std::isdigit((unsigned char)text[at])) return ~0ull;
    return std::stoull(text.substr(at));
}
