// memhost booting its folder: a new folder is set up with the services of the engine and the bus and their
// driver files, the drivers start from the registry in the system's order, and the next boot of the folder
// follows its registry as it was left.
#include "CheckerTools.h"
#include "BootedMachine.h"
#include "MachineSetup.h"

#include <sim/Machine.h>
#include <sim/PlugPlay.h>

#include <filesystem>
#include <functional>

namespace {

CommandResult Memhost(const std::string& arguments) { return RunCommand(Quote(MEMHOST_PATH) + " " + arguments); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where a service's start line is in the output; npos when it did not start.
size_t StartLine(const std::string& output, const std::string& service, const std::string& status = "0x00000000") {
    size_t line = output.find("started service " + service + " ");
    if (line == std::string::npos) return line;
    size_t end = output.find('\n', line);
    return output.substr(line, end - line).find("status " + status) == std::string::npos ? std::string::npos : line;
}

NTSTATUS OpenServiceKey(const std::u16string& service, HANDLE* key) {
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
}

NTSTATUS SetServiceValue(const std::u16string& service, const char16_t* value, ULONG type, const void* data,
                         ULONG size) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenServiceKey(service, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    status = ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size);
    ZwClose(key);
    return status;
}

TEST(Memhost, SetsANewFolderUpAndStartsItsDrivers) {
    TemporaryFolder folder;
    CommandResult first = Memhost(Quote(folder.Path()));
    ASSERT_EQ(first.ExitCode, 0) << first.Output;
    EXPECT_TRUE(Contains(first.Output, "set the new machine up: status 0x00000000")) << first.Output;
    size_t bus = StartLine(first.Output, "MEMDPort"), engine = StartLine(first.Output, "MEMVEngine");
    ASSERT_NE(bus, std::string::npos) << first.Output;
    ASSERT_NE(engine, std::string::npos) << first.Output;
    EXPECT_LT(bus, engine) << "the bus's service first: the engine depends on it";
    EXPECT_TRUE(Contains(first.Output, "pool blocks left from this boot: none")) << first.Output;
    std::filesystem::path drivers = folder.File("drives/C/Windows/System32/drivers");
    EXPECT_TRUE(std::filesystem::exists(drivers / "memve.sys"));
    EXPECT_TRUE(std::filesystem::exists(drivers / "memdbus.sys"));

    CommandResult second = Memhost("--folder " + Quote(folder.Path()));
    ASSERT_EQ(second.ExitCode, 0) << second.Output;
    EXPECT_FALSE(Contains(second.Output, "set the new machine up")) << "set up once: " << second.Output;
    EXPECT_NE(StartLine(second.Output, "MEMVEngine"), std::string::npos) << second.Output;
}

// Changes made to the registry of a folder that was set up, by a machine booted on it in this process.
TEST(Memhost, TheNextBootFollowsTheRegistry) {
    struct Case {
        const char* Name;
        std::function<NTSTATUS()> Change;
        int ExitCode;
        bool EngineStarts;
        const char* Output;
    };
    const ULONG disabled = SERVICE_DISABLED;
    const std::u16string laterGroup(u"Filter\0", 7); // REG_SZ with its terminator
    const Case cases[] = {
        {"the engine disabled",
         [&] { return SetServiceValue(u"MEMVEngine", u"Start", REG_DWORD, &disabled, sizeof(disabled)); }, 0, false,
         "started service MEMDPort"},
        {"the bus's service in a group after the engine's",
         [&] {
             return SetServiceValue(u"MEMDPort", u"Group", REG_SZ, laterGroup.data(), (ULONG)laterGroup.size() * 2);
         },
         0, true, "started service MEMDPort"},
        {"the bus's service removed",
         [] {
             HANDLE key = nullptr;
             NTSTATUS status = OpenServiceKey(u"MEMDPort", &key);
             if (!NT_SUCCESS(status)) return status;
             status = ZwDeleteKey(key);
             ZwClose(key);
             return status;
         },
         1, false, "(depends on MEMDPort)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        ASSERT_EQ(Memhost(Quote(folder.Path())).ExitCode, 0);
        {
            sim::MachineOptions options;
            options.Folder = folder.Path();
            sim::Machine machine(options);
            EXPECT_TRUE(machine::IsSetUp()) << "the set-up's mark is kept in the hive";
            ASSERT_EQ(c.Change(), STATUS_SUCCESS);
            machine.Shutdown();
        }
        CommandResult run = Memhost(Quote(folder.Path()));
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_FALSE(Contains(run.Output, "set the new machine up")) << run.Output;
        EXPECT_TRUE(Contains(run.Output, c.Output)) << run.Output;
        EXPECT_EQ(StartLine(run.Output, "MEMVEngine") != std::string::npos, c.EngineStarts) << run.Output;
        if (c.EngineStarts) {
            EXPECT_LT(StartLine(run.Output, "MEMDPort"), StartLine(run.Output, "MEMVEngine"));
        }
    }
}

// Every boot of a machine rebooted in one run starts its drivers again, each boot leaving nothing behind.
TEST(Memhost, RebootsBootTheFolderAgain) {
    TemporaryFolder folder;
    CommandResult run = Memhost("--reboots 2 " + Quote(folder.Path()));
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    size_t first = run.Output.find("rebooted the machine (1 of 2)");
    size_t second = run.Output.find("rebooted the machine (2 of 2)");
    ASSERT_NE(first, std::string::npos) << run.Output;
    ASSERT_NE(second, std::string::npos) << run.Output;
    EXPECT_NE(StartLine(run.Output.substr(first, second - first), "MEMVEngine"), std::string::npos) << run.Output;
    EXPECT_NE(StartLine(run.Output.substr(second), "MEMVEngine"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("set the new machine up", first), std::string::npos) << "set up once: " << run.Output;
    EXPECT_FALSE(Contains(run.Output, "machine reports")) << run.Output;
}

// The set-up makes the bus's root-enumerated device, which the hive keeps: the next boot finds the same one.
// The bus's service, memdbus, is added to it and starts it, on each boot.
TEST(Memhost, TheBusRootDeviceIsMadeOnceAndKept) {
    TemporaryFolder folder;
    sim::MachineOptions options;
    options.Folder = folder.Path();
    machine::BootedMachine booted(options);
    ASSERT_TRUE(booted.Started());
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        sim::WaitForPlugPlay();
        PDEVICE_OBJECT pdo = sim::RootDevice(u"Root\\MEMD\\0000");
        ASSERT_NE(pdo, nullptr);
        sim::DeviceNodeInfo info;
        ASSERT_TRUE(sim::QueryDeviceNode(pdo, &info));
        EXPECT_EQ(info.HardwareIds, std::vector<std::u16string>{u"Root\\MEMD"});
        EXPECT_EQ(info.Service, u"MEMDPort");
        EXPECT_EQ(info.State, sim::DeviceNodeState::Started);
        EXPECT_EQ(info.Problem, STATUS_SUCCESS);
        EXPECT_EQ(sim::RootDevice(u"Root\\MEMD\\0001"), nullptr);
        ASSERT_TRUE(booted.Reboot());
    }
}

// An empty machine: set up, with neither the services of the engine and the bus nor their files or the
// bus's device, and so on every boot of its folder, whatever its drivers folder holds.
TEST(Memhost, AnEmptyMachineHasNoneOfTheProductsDrivers) {
    TemporaryFolder folder;
    sim::MachineOptions options;
    options.Folder = folder.Path();
    machine::BootedMachine booted(options, machine::BuiltDrivers(), machine::MachineContents::Empty);
    EXPECT_TRUE(booted.SetUpNow());
    EXPECT_EQ(booted.SetUpStatus(), STATUS_SUCCESS);
    std::filesystem::path drivers = folder.File("drives/C/Windows/System32/drivers");
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        EXPECT_TRUE(booted.Started());
        EXPECT_TRUE(booted.Drivers().empty());
        EXPECT_TRUE(machine::IsSetUp());
        for (const char16_t* service : {u"MEMDPort", u"MEMVEngine"}) {
            HANDLE key = nullptr;
            EXPECT_EQ(OpenServiceKey(service, &key), STATUS_OBJECT_NAME_NOT_FOUND);
        }
        sim::WaitForPlugPlay();
        EXPECT_EQ(sim::RootDevice(u"Root\\MEMD\\0000"), nullptr);
        EXPECT_TRUE(std::filesystem::is_directory(drivers));
        EXPECT_FALSE(std::filesystem::exists(drivers / "memve.sys"));
        EXPECT_FALSE(std::filesystem::exists(drivers / "memdbus.sys"));
        ASSERT_TRUE(booted.Reboot());
        EXPECT_FALSE(booted.SetUpNow()) << "set up once";
    }
}

// A bare word is a folder only when it is one already or a path: a mistyped command is refused and makes
// no folder. "existing" is a folder in the current one, "./fresh" a new one there.
TEST(Memhost, AnUnknownCommandIsRefusedAndMakesNoFolder) {
    TemporaryFolder folder;
    std::filesystem::create_directory(folder.File("existing"));
    const struct {
        const char* Arguments;
        int ExitCode;
        const char* Output;
    } cases[] = {
        {"bogus", 2, "memhost: unknown command \"bogus\""},
        {"strat --folder x", 2, "memhost: unknown command \"strat\""},
        {"existing", 0, "the machine started its drivers and shut down"},
        {"./fresh", 0, "set the new machine up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments);
        CommandResult run = RunCommand("cd " + Quote(folder.Path()) + " && " + Quote(MEMHOST_PATH) + " " + c.Arguments);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_TRUE(Contains(run.Output, c.Output)) << run.Output;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.File("bogus")));
    EXPECT_FALSE(std::filesystem::exists(folder.File("strat")));
    EXPECT_FALSE(std::filesystem::exists(folder.File("x")));
}

TEST(Memhost, BadUsage) {
    for (const char* arguments : {"--fs fat", "a b", "--folder", "--reboots", "--reboots x", "--reboots -1"}) {
        SCOPED_TRACE(arguments);
        CommandResult run = Memhost(arguments);
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        EXPECT_TRUE(Contains(run.Output, "usage")) << run.Output;
    }
}

} // namespace
