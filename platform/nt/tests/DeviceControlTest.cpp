// A test driver loaded into a machine answers buffered device controls sent from a user-mode thread.
#include "EchoControl.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Result of OpenEcho; Handle is meaningful only when Status is success.
struct Opened {
    NTSTATUS Status;
    HANDLE Handle;
};

// Opens the Echo device through ECHO_LINK_NAME from the current user process, for synchronous I/O,
// sharing read and write so that several opens in one test do not conflict.
Opened OpenEcho(ACCESS_MASK access) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(ECHO_LINK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    NTSTATUS status = NtCreateFile(&handle, access, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return {status, handle};
}

class DeviceControl : public ::testing::Test {
protected:
    // Members are built before SetUp, so the machine and app exist when the driver loads.
    void SetUp() override { ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS); }
    sim::Machine machine;
    sim::UserProcess app{"app.exe"};
};

struct BufferedCase {
    const char* Name;
    ULONG Code;
    std::string Input;
    ULONG OutputLength;
    NTSTATUS Status;
    ULONG_PTR Information;
    std::string Output; // the caller's buffer afterwards (filled with '.' before the call)
};

TEST_F(DeviceControl, BufferedCopyBack) {
    // Output is the first 8 bytes of a 9-byte '.'-filled buffer. Reversing "abcdef" into 4 bytes
    // gives "fedc" with Information 4; reversing "abc" into 6 gives "cba" with Information 3.
    const BufferedCase cases[] = {
        {"output shorter than input", IOCTL_ECHO_REVERSE, "abcdef", 4, STATUS_SUCCESS, 4, "fedc...."},
        {"output longer than input", IOCTL_ECHO_REVERSE, "abc", 6, STATUS_SUCCESS, 3, "cba....."},
        {"no output length: nothing copied back", IOCTL_ECHO_REVERSE, "abc", 0, STATUS_SUCCESS, 0, "........"},
        {"completed later", IOCTL_ECHO_REVERSE_PENDING, "xyz", 3, STATUS_SUCCESS, 3, "zyx....."},
        {"marked pending, completed at once", IOCTL_ECHO_REVERSE_PENDING_INLINE, "xyz", 3, STATUS_SUCCESS, 3,
         "zyx....."},
        {"pending without the mark, completed later", IOCTL_ECHO_REVERSE_PENDING_UNMARKED, "xyz", 3, STATUS_SUCCESS, 3,
         "zyx....."},
        {"only Information bytes come back", IOCTL_ECHO_SCRIBBLE, "abc", 8, STATUS_SUCCESS, 0, "........"},
        {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), "a", 4,
         STATUS_INVALID_DEVICE_REQUEST, 0, "........"},
    };
    // Each case opens, calls and closes inside the process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        app.Run([&] {
            Opened echo = OpenEcho(GENERIC_READ | GENERIC_WRITE);
            ASSERT_EQ(echo.Status, STATUS_SUCCESS);
            char output[9] = "........";
            std::string input = c.Input;
            IO_STATUS_BLOCK iosb{};
            // Preset so that a success leaving Information untouched shows up; for failing cases
            // Information is not checked.
            iosb.Information = 0xDEAD;
            NTSTATUS status = NtDeviceIoControlFile(echo.Handle, nullptr, nullptr, nullptr, &iosb, c.Code, input.data(),
                                                    (ULONG)input.size(), output, c.OutputLength);
            EXPECT_EQ(status, c.Status);
            if (NT_SUCCESS(c.Status)) {
                EXPECT_EQ(iosb.Information, c.Information);
            }
            EXPECT_EQ(std::string(output, 8), c.Output);
            EXPECT_EQ(NtClose(echo.Handle), STATUS_SUCCESS);
        });
    }
}

// A request answered pending and completed by a worker, answered pending without the mark, or marked and
// completed at once, is finished exactly once, whichever of the sender and the completion gets there
// first (run many times, so that the worker's completion falls before and after the sender's return; a
// request finished twice stops the machine, one never finished hangs).
TEST_F(DeviceControl, PendingRequestsFinishOnceWhicheverSideIsFirst) {
    app.Run([&] {
        Opened echo = OpenEcho(GENERIC_READ | GENERIC_WRITE);
        ASSERT_EQ(echo.Status, STATUS_SUCCESS);
        // i % 3 cycles the three pending forms, 500 requests each.
        const ULONG codes[] = {IOCTL_ECHO_REVERSE_PENDING, IOCTL_ECHO_REVERSE_PENDING_UNMARKED,
                               IOCTL_ECHO_REVERSE_PENDING_INLINE};
        for (int i = 0; i < 1500; i++) {
            // The third byte changes per pass so an earlier result cannot match: at i = 27 the
            // input is "abb" and the expected output "bba".
            char input[4] = {'a', 'b', (char)('a' + i % 26), 0};
            char output[4] = {};
            IO_STATUS_BLOCK iosb{};
            ASSERT_EQ(
                NtDeviceIoControlFile(echo.Handle, nullptr, nullptr, nullptr, &iosb, codes[i % 3], input, 3, output, 3),
                STATUS_SUCCESS);
            ASSERT_EQ(iosb.Information, 3u);
            const std::string reversed = {input[2], 'b', 'a'};
            ASSERT_EQ(std::string(output, 3), reversed);
        }
        EXPECT_EQ(NtClose(echo.Handle), STATUS_SUCCESS);
    });
}

TEST_F(DeviceControl, HandleAccessIsChecked) {
    app.Run([&] {
        Opened readOnly = OpenEcho(GENERIC_READ);
        ASSERT_EQ(readOnly.Status, STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        // A write-only control is refused on a handle opened for read only and accepted on one
        // opened for read and write.
        EXPECT_EQ(NtDeviceIoControlFile(readOnly.Handle, nullptr, nullptr, nullptr, &iosb, IOCTL_ECHO_WRITE_ONLY,
                                        nullptr, 0, nullptr, 0),
                  STATUS_ACCESS_DENIED);
        NtClose(readOnly.Handle);
        Opened readWrite = OpenEcho(GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(NtDeviceIoControlFile(readWrite.Handle, nullptr, nullptr, nullptr, &iosb, IOCTL_ECHO_WRITE_ONLY,
                                        nullptr, 0, nullptr, 0),
                  STATUS_SUCCESS);
        NtClose(readWrite.Handle);
    });
}

TEST_F(DeviceControl, HandlesAreChecked) {
    app.Run([&] {
        IO_STATUS_BLOCK iosb{};
        // An arbitrary handle value is refused both by the device control and by NtClose.
        EXPECT_EQ(NtDeviceIoControlFile((HANDLE)0x1234, nullptr, nullptr, nullptr, &iosb, IOCTL_ECHO_REVERSE, nullptr,
                                        0, nullptr, 0),
                  STATUS_INVALID_HANDLE);
        EXPECT_EQ(NtClose((HANDLE)0x1234), STATUS_INVALID_HANDLE);
        EXPECT_EQ(OpenEcho(GENERIC_READ).Status == STATUS_SUCCESS, true);
    });
    // A handle of one process means nothing in another.
    sim::UserProcess other{"other.exe"};
    HANDLE handle = nullptr;
    // The handle is left open in app; only its value is carried into other.
    app.Run([&] { handle = OpenEcho(GENERIC_READ).Handle; });
    other.Run([&] { EXPECT_EQ(NtClose(handle), STATUS_INVALID_HANDLE); });
}

TEST_F(DeviceControl, MissingNamesAreReported) {
    app.Run([&] {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\??\\NoSuchDevice");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        EXPECT_EQ(NtCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

// EXPECT_DEATH runs the block in a separate process; the driver's completion claims more
// Information than the output length, and the machine stops with the matched message.
TEST(DeviceControlDeath, InformationAboveOutputLengthStops) {
    EXPECT_DEATH(
        {
            sim::Machine machine;
            machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo");
            sim::UserProcess app{"app.exe"};
            app.Run([] {
                Opened echo = OpenEcho(GENERIC_READ | GENERIC_WRITE);
                // A 4-byte output buffer, so the Information the driver reports exceeds the length
                // passed.
                char output[4];
                IO_STATUS_BLOCK iosb{};
                NtDeviceIoControlFile(echo.Handle, nullptr, nullptr, nullptr, &iosb, IOCTL_ECHO_OVERSTATE, nullptr, 0,
                                      output, sizeof(output));
            });
        },
        "STOP: 0x000000C4.*Information above the output length");
}

} // namespace
