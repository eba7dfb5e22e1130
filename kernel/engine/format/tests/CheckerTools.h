// The independent checkers (dosfstools, mtools, exfatprogs, util-linux, ...) that the engine's tests
// require, run through ToolCommands.h, and a temporary folder for the images they read.
#pragma once

#include "ToolCommands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The checkers are required: a machine without them fails here with the package to install.
inline void RequireCheckers() {
    static const std::pair<const char*, const char*> tools[] = {
        {"fsck.fat", "dosfstools"},   {"mdir", "mtools"},           {"fsck.exfat", "exfatprogs"},
        {"dump.exfat", "exfatprogs"}, {"mkfs.exfat", "exfatprogs"}, {"blkid", "util-linux"},
        {"sfdisk", "fdisk"},          {"dd", "coreutils"},          {"fls", "sleuthkit"},
    };
    for (const auto& [tool, package] : tools) {
        if (!HaveCommand(tool)) {
            FAIL() << "checker '" << tool << "' is missing: install the Debian package " << package;
        }
    }
}

// A partition as sfdisk --dump gives it.
struct DumpedPartition {
    unsigned long long Start = 0, Size = 0;
    std::string Type;
};

inline std::vector<DumpedPartition> SfdiskPartitions(const std::string& dump) {
    std::vector<DumpedPartition> partitions;
    for (const std::string& text : Lines(dump)) {
        size_t at = text.find("start=");
        DumpedPartition p;
        char type[16] = {};
        if (at != std::string::npos && std::sscanf(text.c_str() + at, "start= %llu, size= %llu, type=%15[0-9a-fA-F]",
                                                   &p.Start, &p.Size, type) == 3) {
            p.Type = type;
            partitions.push_back(p);
        }
    }
    return partitions;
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
