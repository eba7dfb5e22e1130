// Running the independent checkers (dosfstools, mtools, exfatprogs, util-linux) from the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

struct CommandResult {
    int ExitCode;
    std::string Output; // standard output and standard error together
};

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

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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

// The checkers are required: a machine without them fails here with the package to install.
inline void RequireCheckers() {
    static const std::pair<const char*, const char*> tools[] = {
        {"fsck.fat", "dosfstools"},   {"mdir", "mtools"},           {"fsck.exfat", "exfatprogs"},
        {"dump.exfat", "exfatprogs"}, {"mkfs.exfat", "exfatprogs"}, {"blkid", "util-linux"},
        {"sfdisk", "fdisk"},          {"dd", "coreutils"},          {"fls", "sleuthkit"},
    };
    for (const auto& [tool, package] : tools) {
        if (RunCommand(std::string("command -v ") + tool).ExitCode != 0) {
            FAIL() << "checker '" << tool << "' is missing: install the Debian package " << package;
        }
    }
}

// A temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "format-check-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made) m_Path = made;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    std::string File(const std::string& name) const { return (std::filesystem::path(m_Path) / name).string(); }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};
