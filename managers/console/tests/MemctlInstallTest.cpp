// memctl's driver installation on a new machine without the product's drivers, run by `memhost run` from
// a folder on the machine's C: drive that also holds memve.sys, memdbus.sys and memdbus.inf: install as
// an administrator, a RAM disk made and read back, the drivers loaded from what installation wrote after a
// reboot, a second install, removal with the driver files gone at the next boot; a standard user's
// install fails with access denied and changes nothing.
#include "RunningMachineFixture.h"

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MemctlInstall : public RunningMachineFixture {
protected:
    MemctlInstall() { m_Empty = true; }
    void SetUp() override {
        RunningMachineFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::path tools = fs::path(Folder()) / "drives" / "C" / "Tools";
        fs::create_directories(tools);
        for (const char* file : {MEMCTL_PATH, ENGINE_DRIVER, BUS_DRIVER, BUS_PACKAGE}) {
            fs::copy_file(file, tools / fs::path(file).filename(), fs::copy_options::overwrite_existing);
        }
        m_Memctl = (tools / "memctl").string();
    }
    CommandResult Memctl(const std::string& arguments, bool administrator = false) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + (administrator ? " --admin" : "") +
                          " -- " + Quote(m_Memctl) + " " + arguments);
    }
    fs::path Drivers() const { return fs::path(Folder()) / "drives" / "C" / "Windows" / "System32" / "drivers"; }
    std::set<std::string> DriverFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Drivers())) names.insert(entry.path().filename().string());
        return names;
    }
    // A RAM disk made with the letter R, read back and checked, and deleted.
    void DiskWorks() {
        CommandResult added = Memctl("/add:R /size:16M /fs:fat /label:Inst");
        ASSERT_EQ(added.ExitCode, 0) << added.Output;
        std::string image = m_Folder.File("r.img");
        CommandResult read = RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " -- " +
                                        Quote(VOLREAD_PATH) + " R " + Quote(image));
        EXPECT_EQ(read.ExitCode, 0) << read.Output;
        CommandResult check = RunCommand("fsck.fat -n " + Quote(image));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        CommandResult deleted = Memctl("/del:R");
        EXPECT_EQ(deleted.ExitCode, 0) << deleted.Output;
    }

    std::string m_Memctl;
};

TEST_F(MemctlInstall, InstallsRebootsReinstallsAndUninstalls) {
    RequireCheckers();
    const std::set<std::string> before = DriverFiles();
    EXPECT_EQ(before.count("memve.sys") + before.count("memdbus.sys"), 0u);
    // No engine before the installation: the library's ERROR_FILE_NOT_FOUND does not exit as bad input.
    CommandResult noEngine = Memctl("/add:R /size:16M");
    EXPECT_EQ(noEngine.ExitCode, 1) << noEngine.Output;
    EXPECT_EQ(noEngine.Output, "Volume error: Cannot initialise library\n\nWin32 error code = 2: The system "
                               "cannot find the file specified.\n");

    CommandResult installed = Memctl("/install", true);
    ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
    EXPECT_EQ(installed.Output, "");
    std::set<std::string> after = DriverFiles();
    EXPECT_EQ(after.count("memve.sys"), 1u);
    EXPECT_EQ(after.count("memdbus.sys"), 1u);
    DiskWorks();

    // The next boot loads both drivers from the services and the device installation wrote.
    CommandResult reboot = Memhost("reboot");
    ASSERT_EQ(reboot.ExitCode, 0) << reboot.Output;
    DiskWorks();
    CommandResult again = Memctl("/install", true);
    EXPECT_EQ(again.ExitCode, 0) << again.Output;
    DiskWorks();

    CommandResult removed = Memctl("/uninstall", true);
    ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_EQ(removed.Output, "");
    reboot = Memhost("reboot");
    ASSERT_EQ(reboot.ExitCode, 0) << reboot.Output;
    EXPECT_EQ(DriverFiles(), before) << "the driver files went at the boot after the removal";
    EXPECT_NE(Memctl("/add:R /size:16M").ExitCode, 0) << "no engine after the removal";
}

TEST_F(MemctlInstall, AStandardUsersInstallIsRefusedAndChangesNothing) {
    const std::set<std::string> before = DriverFiles();
    CommandResult installed = Memctl("/install");
    EXPECT_EQ(installed.ExitCode, 5) << installed.Output;
    EXPECT_TRUE(Contains(installed.Output, "Unable to install/uninstall disk driver:        5 ")) << installed.Output;
    EXPECT_EQ(DriverFiles(), before);
    CommandResult reboot = Memhost("reboot");
    ASSERT_EQ(reboot.ExitCode, 0) << reboot.Output;
    EXPECT_NE(Memctl("/add:R /size:16M").ExitCode, 0) << "still no engine";
}

} // namespace
