// The object namespace: devices, symbolic links, the DOS device directory.
#include "EchoControl.h"

#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Queries the name twice: first with no buffer, which must fail with STATUS_INFO_LENGTH_MISMATCH
// and report the size needed, then with a buffer of exactly that size. The std::string serves only
// as raw storage for the OBJECT_NAME_INFORMATION header and the characters after it.
std::u16string NameOf(PVOID object) {
    ULONG needed = 0;
    EXPECT_EQ(ObQueryNameString(object, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
    std::string buffer(needed, '\0');
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    EXPECT_EQ(ObQueryNameString(object, info, needed, &needed), STATUS_SUCCESS);
    // Name.Length counts bytes, so it is halved to get characters. For example, "\Device\Echo" has
    // a Length of 24 and yields 12 char16_t.
    return std::u16string(info->Name.Buffer, info->Name.Length / 2);
}

// Each test constructs its own sim::Machine as a fixture member, and that machine is what loads
// drivers and is queried for them.
class Namespace : public ::testing::Test {
protected:
    sim::Machine machine;
};

TEST_F(Namespace, LinksResolveThroughTheDosDeviceDirectoryCaseInsensitively) {
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    // There are three DOS-device directory aliases plus the device path itself, each in a
    // different letter case. Every one must reach the same device object.
    for (const char16_t* path : {u"\\??\\Echo", u"\\DosDevices\\ECHO", u"\\GLOBAL??\\echo", u"\\device\\echo"}) {
        // SCOPED_TRACE takes a narrow string, so each char16_t is narrowed to char. That is enough
        // for these ASCII paths.
        SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        // The returned file object is referenced, and that reference keeps the device pointer
        // valid. It is dropped at the end of each iteration so the next spelling starts from the
        // same counts.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, machine.Driver(u"Echo")->DeviceObject);
        // Whichever alias or case opened the device, the name reported is the one the device was
        // created with.
        EXPECT_EQ(NameOf(device), u"\\Device\\Echo");
        EXPECT_EQ(NameOf(machine.Driver(u"Echo")), u"\\Driver\\Echo");
        ObDereferenceObject(file);
    }
}

// The order of steps matters. A link is created, creating it again collides, it is opened through
// another alias, it is deleted through a third alias, deleting it under the first name then fails,
// and creating a link in a directory that does not exist fails.
TEST_F(Namespace, LinkLifecycle) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\Probe");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Nowhere");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // A second create under the same name collides even though the target is identical.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    UNICODE_STRING open = RTL_CONSTANT_STRING(u"\\DosDevices\\PROBE");
    // The link itself is found through \DosDevices with a different case. The failure comes from
    // following it to \Device\Nowhere, which was never created.
    EXPECT_EQ(IoGetDeviceObjectPointer(&open, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND)
        << "the link resolves to its missing target";
    UNICODE_STRING global = RTL_CONSTANT_STRING(u"\\GLOBAL??\\probe");
    EXPECT_EQ(IoDeleteSymbolicLink(&global), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING badPath = RTL_CONSTANT_STRING(u"\\NoDirectory\\Probe");
    // When the parent directory is missing, the result is STATUS_OBJECT_PATH_NOT_FOUND rather than
    // name-not-found.
    EXPECT_EQ(IoCreateSymbolicLink(&badPath, &target), STATUS_OBJECT_PATH_NOT_FOUND);
}

} // namespace

namespace {

TEST_F(Namespace, LinkTargetsAreQueriedWithWindowsBufferRules) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\GLOBAL??\\Q:");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Volume7");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the link named after the creating handle is closed just below, so it can
    // be reopened by name.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_PERMANENT, nullptr,
                               nullptr);
    HANDLE created;
    ASSERT_EQ(ZwCreateSymbolicLinkObject(&created, SYMBOLIC_LINK_ALL_ACCESS, &attributes, &target), STATUS_SUCCESS);
    ZwClose(created);

    HANDLE link;
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes), STATUS_SUCCESS);
    struct Case {
        USHORT MaximumLength;
        NTSTATUS Status;
        bool Terminated;
    };
    // target.Length is in bytes and excludes a terminator. "\Device\Volume7" has 15 characters, so
    // length is 30.
    const USHORT length = target.Length;
    // With length 30 the cases are: 28 bytes is too small, 30 bytes fits the text with no room for
    // a NUL, and 32 bytes fits the text plus a NUL.
    for (const Case& c : {Case{(USHORT)(length - 2), STATUS_BUFFER_TOO_SMALL, false},
                          Case{length, STATUS_SUCCESS, false}, Case{(USHORT)(length + 2), STATUS_SUCCESS, true}}) {
        SCOPED_TRACE(c.MaximumLength);
        WCHAR buffer[64];
        // Pre-filling with '#' shows whether the call wrote a terminator into buffer[15], the slot
        // just past the 15 characters.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        UNICODE_STRING out{0, c.MaximumLength, buffer};
        ULONG returned = 0;
        EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &out, &returned), c.Status);
        // returned is the full size including the terminator, 30 + 2 = 32, in every case,
        // including the one that fails as too small.
        EXPECT_EQ(returned, (ULONG)length + 2);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"\\Device\\Volume7");
            EXPECT_EQ(buffer[length / 2] == 0, c.Terminated);
        }
    }
    // A permanent link outlives its handles until it is made temporary.
    ZwClose(link);
    // The link is reopened with SYMBOLIC_LINK_ALL_ACCESS rather than the query-only right used
    // above, for the ZwMakeTemporaryObject call.
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(ZwMakeTemporaryObject(link), STATUS_SUCCESS);
    ZwClose(link);
    // Once the link is temporary and its last handle is closed, its name no longer resolves.
    EXPECT_EQ(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The test reads from the Echo device and expects STATUS_INVALID_DEVICE_REQUEST. Both the status
// IoCallDriver returns and the one left in the IO_STATUS_BLOCK are checked.
TEST_F(Namespace, UnsetMajorFunctionsAnswerInvalidDeviceRequest) {
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    PDEVICE_OBJECT device = machine.Driver(u"Echo")->DeviceObject;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    char buffer[512];
    LARGE_INTEGER offset{};
    // This builds a 512-byte read at offset 0. On completion the IRP stores its status in iosb and
    // signals the event.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer, sizeof(buffer), &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(device, irp);
    // If the IRP is still pending, the test waits for the event and takes the final status from
    // iosb. Otherwise the returned status is already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
