// The engine's start: what it builds, the failure table (each failure leaves nothing behind and a later
// start succeeds), the control device's own answers, and the loadable driver.
#include "EngineTestSupport.h"

#include "DiskBusInterface.h"

#include "EngineTags.h"
#include "Housekeeping.h"
#include "KeyedTable.h"
#include "PoolTags.h"

#include <sim/Logon.h>
#include <sim/Verifier.h>

#include <cstdio>
#include <functional>

namespace {

// Returns the status of opening the named device for attribute access, so
// STATUS_OBJECT_NAME_NOT_FOUND means no device has that name; on success the file object's
// reference is dropped at once, because only existence is reported.
NTSTATUS LookUpDevice(const char16_t* text) {
    // Both lengths are in bytes and leave out any terminator, so the char16_t count is doubled: a
    // 9-character name such as "\Device\X" gives 18.
    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(text) * 2),
                        (USHORT)(std::char_traits<char16_t>::length(text) * 2), const_cast<PWSTR>(text)};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (NT_SUCCESS(status)) ObDereferenceObject(file);
    return status;
}

// Works like LookUpDevice, but for a symbolic link: it opens the link with query access only to
// learn whether it exists, then closes the handle.
NTSTATUS OpenLink(const char16_t* text) {
    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(text) * 2),
                        (USHORT)(std::char_traits<char16_t>::length(text) * 2), const_cast<PWSTR>(text)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE link = nullptr;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes);
    if (NT_SUCCESS(status)) ZwClose(link);
    return status;
}

// A volatile "Options" key: the engine's non-volatile "Options\Auto" cannot be created below it.
HANDLE CreateVolatileOptionsKey() {
    std::u16string path = kServiceKey + u"\\Options";
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT may only be used in functions returning
    // void.
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr), STATUS_SUCCESS);
    return key;
}

class EngineStart : public EngineTest {
protected:
    // Nothing of a failed start may remain: device, link, pool, logon routine, housekeeping thread.
    void ExpectNothingLeft(const std::vector<const void*>& before) {
        // A null DeviceObject on the driver object shows that every device the start had created
        // was deleted again.
        EXPECT_EQ(Driver()->DeviceObject, nullptr);
        EXPECT_EQ(LookUpDevice(MEMV_CONTROL_DEVICE_NAME), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(OpenLink(MEMV_CONTROL_LINK_NAME), STATUS_OBJECT_NAME_NOT_FOUND);
        // Only blocks with the engine's and library's tag prefixes that are missing from the
        // snapshot count; any leftover is listed by tag and size.
        EXPECT_EQ(DescribeNewEngineBlocks(before), "") << "pool left behind";
        EXPECT_EQ(sim::LogonSessionRoutineCount(), 0u);
        EXPECT_FALSE(IsHousekeepingThreadRunning());
        // A failed start must also reset these globals to null, not only free what they pointed
        // to.
        EXPECT_EQ(ClientTable, nullptr);
        EXPECT_EQ(VolumeTable, nullptr);
        EXPECT_EQ(BusControlDevice, nullptr);
    }
};

// Each case boots a fresh machine, breaks one step and checks the failing status and that nothing
// remains; it then mends the cause and starts again on that same machine.
TEST_F(EngineStart, EachFailureUndoesTheStartAndALaterStartSucceeds) {
    struct Case {
        const char* Name;
        bool WithBus;
        std::function<void()> Break; // makes the start fail
        std::function<void()> Mend;  // makes the next start succeed
        NTSTATUS Expected;           // 0: the status of looking up the bus device
    };
    // Captured by reference by the key case, so the handle that Break creates is the one that Mend
    // deletes and closes.
    HANDLE options = nullptr;
    const Case cases[] = {
        {"bus not loaded", false, [] {},
         [this] { ASSERT_EQ(Machine().LoadDriver(FAKE_BUS_DRIVER, kBusService), STATUS_SUCCESS); }, 0},
        {"bus answers with data", true, [] { ASSERT_EQ(SetBusAnswer(FAKEBUS_ANSWER_DATA), STATUS_SUCCESS); },
         [] { ASSERT_EQ(SetBusAnswer(FAKEBUS_ACCEPT), STATUS_SUCCESS); }, STATUS_DEVICE_DATA_ERROR},
        {"bus refuses", true, [] { ASSERT_EQ(SetBusAnswer(FAKEBUS_FAIL, STATUS_INVALID_USER_BUFFER), STATUS_SUCCESS); },
         [] { ASSERT_EQ(SetBusAnswer(FAKEBUS_ACCEPT), STATUS_SUCCESS); }, STATUS_INVALID_USER_BUFFER},
        {"key creation fails", true, [&] { options = CreateVolatileOptionsKey(); },
         [&] {
             EXPECT_EQ(ZwDeleteKey(options), STATUS_SUCCESS);
             ZwClose(options);
         },
         STATUS_CHILD_MUST_BE_VOLATILE},
        {"housekeeping thread does not start", true, [] { sim::FailPoolAllocation(TAG_ENGINE_THREAD, 1); }, [] {},
         STATUS_INSUFFICIENT_RESOURCES},
        {"volume table not created", true, [] { sim::FailPoolAllocation(TAG_KEYED_TABLE, 2); }, [] {},
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Boot also forgets the driver image's globals; with WithBus false the bus driver is not
        // loaded at all.
        Boot(sim::MachineOptions{}, c.WithBus);
        // An Expected of 0 takes the status of looking up the bus control device on this machine,
        // which the start must pass through unchanged.
        NTSTATUS expected = c.Expected ? c.Expected : LookUpDevice(DISKBUS_CONTROL_DEVICE_NAME);
        // Makes sure every case really expects a failure; otherwise the undo checks below would
        // prove nothing.
        ASSERT_FALSE(NT_SUCCESS(expected));
        // Taken after the boot, so blocks of the machine, the bus and the host driver are ignored
        // and only the start's own blocks can show up later.
        std::vector<const void*> before = EngineBlockAddresses();
        c.Break();
        EXPECT_EQ(StartEngineNow(), expected);
        // Cleared before the checks and the retry, so an unused fault cannot make the retry fail.
        sim::ClearPoolFaults();
        ExpectNothingLeft(before);
        c.Mend();
        ULONGLONG failedCookie = VolumeHandles.Cookie;
        ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
        // A different cookie shows that the retry set up the volume handles anew rather than
        // keeping the failed start's value.
        EXPECT_NE(VolumeHandles.Cookie, failedCookie);
        EXPECT_TRUE(IsHousekeepingThreadRunning());
        EXPECT_EQ(LookUpDevice(MEMV_CONTROL_DEVICE_NAME), STATUS_SUCCESS);
        EXPECT_EQ(OpenLink(MEMV_CONTROL_LINK_NAME), STATUS_SUCCESS);
    }
}

TEST_F(EngineStart, RegistersItsCallbackTableWithTheBus) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    FakeBusRegistration registration = BusRegistration();
    EXPECT_EQ(registration.Count, 1u);
    ASSERT_EQ(registration.InputLength, sizeof(DISKBUS_ENGINE_CALLBACKS));
    DISKBUS_ENGINE_CALLBACKS table;
    // The bus double recorded the raw input bytes; they are copied into a typed table so that each
    // entry can be checked.
    std::memcpy(&table, registration.Callbacks, sizeof(table));
    EXPECT_EQ(table.Reserved, nullptr);
    EXPECT_NE(table.Notify, nullptr);
    EXPECT_NE(table.Read, nullptr);
    EXPECT_NE(table.Write, nullptr);
    EXPECT_NE(table.Query, nullptr);
    EXPECT_NE(BusControlDevice, nullptr);
    HANDLE key = nullptr;
    // After the start, both the Options key and its Auto child must exist; each opened handle is
    // closed at once.
    for (const char16_t* subkey : {u"\\Options", u"\\Options\\Auto"}) {
        EXPECT_EQ(OpenKeyByPath(kServiceKey + subkey, &key), STATUS_SUCCESS);
        ZwClose(key);
    }
    EXPECT_EQ(sim::LogonSessionRoutineCount(), 1u);
}

// The digest of the control device's name, computed by python3 hashlib over its UTF-16LE bytes, each
// 8-byte group reversed (the library's output order).
TEST_F(EngineStart, ControlNameDigestIsTheSha512OfTheDeviceName) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    // Needs python3 on the path. The backslashes are halved three times, by the C++ literal, the
    // shell's double quotes and the Python literal, so eight in the source become one in the
    // hashed name.
    FILE* pipe = popen("python3 -c \"import hashlib; "
                       "d = hashlib.sha512('\\\\\\\\Device\\\\\\\\QuillbarrowVolume'.encode('utf-16-le')).digest(); "
                       "print(b''.join(d[i:i + 8][::-1] for i in range(0, 64, 8)).hex())\"",
                       "r");
    ASSERT_NE(pipe, nullptr);
    // Room for 128 hex digits, the newline and the terminator.
    char hex[160] = {};
    ASSERT_NE(fgets(hex, sizeof(hex), pipe), nullptr);
    pclose(pipe);
    std::string expected(hex, 128);
    char actual[129] = {};
    // Each of the 64 digest bytes becomes two lowercase hex digits; a size of 3 fits two digits
    // plus the terminator, and the last terminator lands in actual[128].
    for (int i = 0; i < 64; i++) std::snprintf(actual + 2 * i, 3, "%02x", ControlNameDigest[i]);
    EXPECT_EQ(std::string(actual), expected);
    // A fixed prefix, so a broken script run cannot also produce the value that is compared.
    EXPECT_EQ(expected.substr(0, 16), "b38d18f89d3985d0");
}

TEST_F(EngineStart, ControlDeviceOpensForUsersAndRefusesReadsAndForeignCodes) {
    ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    // Runs as the default user, not as an administrator, to show that ordinary users may open the
    // device.
    sim::UserProcess app{"app.exe", sim::DefaultUser()};
    app.Run([] {
        ControlClient client;
        ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS) << "Users may open the control device";
        // FILE_OPENED shows that the open reached the existing device object rather than creating
        // anything.
        EXPECT_EQ(client.OpenInformation, (ULONG_PTR)FILE_OPENED);
        for (ULONG code : {0x222000u, 0x22204Cu, 0x2D1080u}) {
            EXPECT_EQ(client.Send(code, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        }
    });
    // Reads and writes on the control device.
    UNICODE_STRING name = RTL_CONSTANT_STRING(MEMV_CONTROL_DEVICE_NAME);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    for (ULONG major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
        UCHAR buffer[512] = {};
        LARGE_INTEGER offset{};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // A 512-byte transfer at offset 0; if the driver pends the request, the event must be
        // awaited before iosb holds the final status.
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, sizeof(buffer), &offset, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST) << "major function " << major;
    }
    ObDereferenceObject(file);
}

// The loadable driver: refused without the bus, leaving nothing behind; started once the bus runs.
TEST(EngineDriver, StartsOnlyWithTheBus) {
    // A plain machine without the fixture, so the engine's own driver entry runs instead of the
    // do-nothing host driver.
    sim::Machine machine;
    std::vector<const void*> before = EngineBlockAddresses();
    uint64_t reports = sim::ReportCount();
    // With no bus loaded, the driver load must fail with exactly the status that looking up the
    // bus device gives.
    NTSTATUS missing = LookUpDevice(DISKBUS_CONTROL_DEVICE_NAME);
    EXPECT_EQ(machine.LoadDriver(ENGINE_DRIVER, kEngineService), missing);
    // The simulator must record no new report during the failed load.
    EXPECT_EQ(sim::ReportCount(), reports) << "the failed start left something behind";
    EXPECT_EQ(machine.Driver(kEngineService), nullptr);
    EXPECT_EQ(LookUpDevice(MEMV_CONTROL_DEVICE_NAME), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DescribeNewEngineBlocks(before), "");

    ASSERT_EQ(machine.LoadDriver(FAKE_BUS_DRIVER, kBusService), STATUS_SUCCESS);
    ASSERT_EQ(machine.LoadDriver(ENGINE_DRIVER, kEngineService), STATUS_SUCCESS);
    sim::UserProcess app{"app.exe"};
    app.Run([] {
        ControlClient client;
        EXPECT_EQ(client.OpenStatus, STATUS_SUCCESS);
        // An all-zero registration must reach the engine's own checks and be refused, which shows
        // that the loaded driver's control device handles engine requests.
        NotifyRegistration registration{0, 0};
        EXPECT_EQ(client.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0),
                  STATUS_INVALID_PARAMETER);
    });
}

} // namespace
