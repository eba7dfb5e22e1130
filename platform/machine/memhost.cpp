// The machine process: boots a simulated machine, loads drivers, serves programs, shuts down.
// For now it runs one session: boot, load the echo test driver, talk to it from a user-mode program, shut down.
#include "EchoControl.h"

#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/User.h>
#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Say(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

int RunEchoSession(const std::string& driverPath, const std::string& folder) {
    sim::MachineOptions options;
    options.Folder = folder;
    options.ManualClock = false;
    int failures = 0;
    sim::SetReportHandler([&](const std::string& text) {
        Say("machine reports: %s", text.c_str());
        failures++;
    });
    {
        sim::Machine machine(options);
        Say("booted machine in %s", machine.Folder().c_str());
        NTSTATUS status = machine.LoadDriver(driverPath, u"Echo");
        Say("loaded driver %s as service Echo: status 0x%08X", driverPath.c_str(), (unsigned)status);
        if (!NT_SUCCESS(status)) return 1;
        sim::UserProcess app("echo-client.exe");
        app.Run([&] {
            UNICODE_STRING name = RTL_CONSTANT_STRING(ECHO_LINK_NAME);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK iosb{};
            HANDLE handle = nullptr;
            NTSTATUS open = NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr, 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                         nullptr, 0);
            Say("user-mode program opened \\??\\Echo: status 0x%08X", (unsigned)open);
            if (!NT_SUCCESS(open)) {
                failures++;
                return;
            }
            char text[] = "Quillbarrow";
            char reply[sizeof(text)] = {};
            NTSTATUS control = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, IOCTL_ECHO_REVERSE, text,
                                                     (ULONG)std::strlen(text), reply, sizeof(reply));
            Say("buffered device control sent \"%s\": status 0x%08X, %llu bytes back: \"%s\"", text, (unsigned)control,
                (unsigned long long)iosb.Information, reply);
            if (!NT_SUCCESS(control) || std::strcmp(reply, "worrablliuQ") != 0) failures++;
            Say("closed the handle: status 0x%08X", (unsigned)NtClose(handle));
        });
        machine.Shutdown();
        Say("shut down; pool blocks left from this boot: %s", failures ? "see reports above" : "none");
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::string driver = ECHO_DRIVER_PATH;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
        else if (arg == "--driver" && i + 1 < argc) driver = argv[++i];
        else {
            std::fprintf(stderr, "usage: memhost [--folder DIR] [--driver FILE]\n");
            return 2;
        }
    }
    return RunEchoSession(driver, folder);
}
