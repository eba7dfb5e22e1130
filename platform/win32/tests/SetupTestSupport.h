// What the setup calls' tests share: a machine with a program of a user in which the calls run, and
// files written into the machine's C: drive.
#pragma once

#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include <newdev.h>
#include <setupapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <stdlib.h>

namespace setuptest {

namespace fs = std::filesystem;

inline const sim::UserIdentity kAdmin{"ann", true, 1, {0x5101, 0}};
inline const sim::UserIdentity kUser{"alice", false, 1, {0x5102, 0}};

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The host path of a path on the machine's C: drive ("Windows\\INF\\oem0.inf").
inline fs::path HostC(const std::string& relative) {
    std::string path = relative;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return fs::path(sim::HostDriveFolder('C')) / path;
}

inline void WriteHostFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A machine in a folder of the test's own, which outlives a restart of the machine.
class SetupTest : public ::testing::Test {
protected:
    SetupTest() {
        std::string pattern = (fs::temp_directory_path() / "setup-XXXXXX").string();
        m_Folder = mkdtemp(pattern.data()) ? pattern : std::string();
        Boot();
    }
    ~SetupTest() override {
        if (m_Machine) m_Machine->Shutdown();
        m_Machine.reset();
        std::error_code ignored;
        if (!m_Folder.empty()) fs::remove_all(m_Folder, ignored);
    }

    sim::Machine& Machine() { return *m_Machine; }
    void Boot() {
        sim::MachineOptions options;
        options.Folder = m_Folder;
        m_Machine = std::make_unique<sim::Machine>(options);
    }
    void PowerOff() {
        m_Machine->Shutdown();
        m_Machine.reset();
    }

    // Runs the body on a user-mode thread of a program of the identity.
    static void As(const sim::UserIdentity& who, const std::function<void()>& body) {
        sim::UserProcess process("setup.exe", who);
        process.Run(body);
    }

    std::string m_Folder;
    std::unique_ptr<sim::Machine> m_Machine;
};

} // namespace setuptest
