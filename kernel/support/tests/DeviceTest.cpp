// Device creation with a descriptor, extension headers, the synchronous device-control sender, the storage
// number query, and granting a user access to a device by adding an ACE.
#include "DeviceExtensionHeader.h"
#include "DeviceIoctl.h"
#include "ObjectSecurity.h"
#include "SupportTest.h"
#include "TaggedReference.h"

#include <sim/Hooks.h>
#include <sim/User.h>

#include <wdmsec.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Three test control codes with buffered I/O, handled by Control below.
constexpr ULONG IOCTL_TEST_REVERSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_PENDING = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_FAIL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIrpTag = 0x20707249; // the I/O manager's IRPs

std::atomic<ULONG> g_NumberAnswerLength{12};
// Device and major function of the last control request Control saw. The SendDeviceIoctl cases
// check them to see which device received the request and how.
std::atomic<PDEVICE_OBJECT> g_LastTarget{nullptr};
std::atomic<UCHAR> g_LastMajor{0};

// It returns the status so a dispatch routine can return it directly after completing the request.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OpenClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// One routine serves both device control and internal device control. It records its target, then
// answers by control code.
NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g_LastTarget = device;
    g_LastMajor = stack->MajorFunction;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength,
          out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_REVERSE: {
        ULONG n = in < out ? in : out;
        // With buffered I/O, input and output share one system buffer, so the input is copied
        // before being overwritten. The first min(in, out) bytes become the input read from its
        // end. For "abcd" with 6 out: n is 4, the buffer becomes "dcba", and Information is 4.
        std::vector<UCHAR> copy(buffer, buffer + in);
        for (ULONG i = 0; i < n; i++) buffer[i] = copy[in - 1 - i];
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_TEST_PENDING:
        // The request is marked pending before the detached thread completes it, filling out bytes
        // with 'p'. For 3 out the caller sees "ppp" and 3.
        IoMarkIrpPending(irp);
        std::thread([irp, out] {
            std::memset(irp->AssociatedIrp.SystemBuffer, 'p', out);
            Complete(irp, STATUS_SUCCESS, out);
        }).detach();
        return STATUS_PENDING;
    // It fails with Information 5. The test expects the caller's length to stay untouched (99) on
    // failure.
    case IOCTL_TEST_FAIL: return Complete(irp, STATUS_DEVICE_NOT_READY, 5);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, 3, 1};
        std::memcpy(buffer, &number, sizeof(number));
        return Complete(irp, STATUS_SUCCESS, g_NumberAnswerLength.load());
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

const sim::UserIdentity kUser{"bob", false, 1, {0x60001, 0}};
const sim::UserIdentity kAdmin{"alice", true, 1, {0x60002, 0}};

// Opens the device by its own queried name from a simulated process running as the given identity.
// It returns NtCreateFile's status and closes the handle on success.
NTSTATUS OpenAs(const sim::UserIdentity& who, PDEVICE_OBJECT device, ACCESS_MASK access) {
    std::vector<UCHAR> buffer(512);
    ULONG length;
    EXPECT_EQ(ObQueryNameString(device, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()), (ULONG)buffer.size(),
                                &length),
              STATUS_SUCCESS);
    UNICODE_STRING name = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data())->Name;
    sim::UserProcess process("app.exe", who);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    process.Run([&] {
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        status = NtCreateFile(&handle, access, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0,
                              nullptr, 0);
        if (NT_SUCCESS(status)) NtClose(handle);
    });
    return status;
}

// Reads the user SID from the token of a process running as the identity and copies exactly
// RtlLengthSid bytes of it.
std::vector<UCHAR> UserSid(const sim::UserIdentity& who) {
    std::vector<UCHAR> sid;
    sim::UserProcess process("app.exe", who);
    process.Run([&] {
        HANDLE token;
        ASSERT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
        UCHAR buffer[128];
        ULONG length;
        ASSERT_EQ(ZwQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
        PSID user = reinterpret_cast<PTOKEN_USER>(buffer)->User.Sid;
        sid.assign(static_cast<PUCHAR>(user), static_cast<PUCHAR>(user) + RtlLengthSid(user));
        ZwClose(token);
    });
    return sid;
}

// An ACE reduced to comparable fields, so whole DACLs can be compared with ==.
struct AceText {
    UCHAR Type, Flags;
    ACCESS_MASK Mask;
    std::vector<UCHAR> Sid;
    bool operator==(const AceText&) const = default;
};

// The DACL of an object as a list of ACEs; NULL DACL: a single ACE of type 0xFF.
std::vector<AceText> Dacl(PVOID object) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(QueryObjectSecurityDescriptor(object, nullptr, &descriptor), STATUS_SUCCESS);
    std::vector<AceText> aces;
    BOOLEAN present = FALSE, defaulted;
    PACL dacl = nullptr;
    RtlGetDaclSecurityDescriptor(descriptor, &present, &dacl, &defaulted);
    if (present && !dacl) aces.push_back({0xFF, 0, 0, {}});
    for (ULONG i = 0; dacl && i < dacl->AceCount; i++) {
        PACCESS_ALLOWED_ACE ace;
        // Every ACE is read through the allowed-ACE layout. Denied ACEs share that layout, so
        // type, flags, mask and SID come out right for both.
        RtlGetAce(dacl, i, (PVOID*)&ace);
        auto* sid = reinterpret_cast<PUCHAR>(&ace->SidStart);
        aces.push_back(
            {ace->Header.AceType, ace->Header.AceFlags, ace->Mask, std::vector<UCHAR>(sid, sid + RtlLengthSid(sid))});
    }
    PoolFreeRoutine(&descriptor);
    return aces;
}

// Builds a SID in bytes: revision 1, the count of subauthorities, a six-byte authority with the
// value in its last byte, then each subauthority as four bytes. WellKnown(5, {32, 544}) gives 8 +
// 2 × 4 = 16 bytes.
std::vector<UCHAR> WellKnown(UCHAR authority, std::initializer_list<ULONG> subs) {
    std::vector<UCHAR> sid(8 + 4 * subs.size());
    sid[0] = 1;
    sid[1] = (UCHAR)subs.size();
    sid[7] = authority;
    size_t at = 8;
    for (ULONG s : subs) {
        std::memcpy(&sid[at], &s, 4);
        at += 4;
    }
    return sid;
}

class Devices : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, u"SupportDevices"), STATUS_SUCCESS);
        driver = Machine().Driver(u"SupportDevices");
        DriverObject = driver;
        DeviceExtensionSize = 48;
        driver->MajorFunction[IRP_MJ_CREATE] = OpenClose;
        driver->MajorFunction[IRP_MJ_CLEANUP] = OpenClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = OpenClose;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Control;
    }
    void Release() override {
        // Devices are deleted newest first. Each upper device is detached from the device below it
        // first, and the reference taken by IoGetLowerDeviceObject is dropped.
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            PDEVICE_OBJECT lower = IoGetLowerDeviceObject(*it);
            if (lower) {
                IoDetachDevice(lower);
                ObDereferenceObject(lower);
            }
            IoDeleteDevice(*it);
        }
        // This waits for the detached threads started by IOCTL_TEST_PENDING before the driver
        // object is cleared.
        sim::WaitForIdle();
        DriverObject = nullptr;
    }
    PDEVICE_OBJECT Make(ULONG characteristics = FILE_AUTOGENERATED_DEVICE_NAME,
                        DEVICE_TYPE type = FILE_DEVICE_UNKNOWN) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(CreateDeviceObject(type, DO_DIRECT_IO, characteristics, &device), STATUS_SUCCESS);
        if (!device) return nullptr;
        // The initializing flag is cleared so the device can be opened and attached to.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices.push_back(device);
        return device;
    }
    // A named device created with the given SDDL descriptor, used by the DACL tests.
    PDEVICE_OBJECT MakeSecure(const char16_t* sddl) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, sddl);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDeviceSecure(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                       &text, nullptr, &device),
                  STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices.push_back(device);
        return device;
    }
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> devices;
};

TEST_F(Devices, CreatedDevicesCarryTheirDescriptor) {
    PDEVICE_OBJECT device = Make();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->Flags & DO_DIRECT_IO);
    EXPECT_TRUE(device->Flags & DO_DEVICE_HAS_NAME) << "an autogenerated name";
    EXPECT_EQ(device->Size, sizeof(DEVICE_OBJECT) + 48);
    EXPECT_EQ(OpenAs(kUser, device, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(kUser, device, GENERIC_READ | GENERIC_WRITE), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(kAdmin, device, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(sim::SystemUser(), device, GENERIC_ALL), STATUS_SUCCESS);
    // Without an autogenerated name: a plain device without a descriptor.
    PDEVICE_OBJECT plain = Make(0);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->Flags & DO_DEVICE_HAS_NAME);
    PSECURITY_DESCRIPTOR none = nullptr;
    BOOLEAN allocated;
    EXPECT_EQ(ObGetObjectSecurity(plain, &none, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(none, nullptr);
    // A NULL output pointer is rejected.
    EXPECT_EQ(CreateDeviceObject(FILE_DEVICE_UNKNOWN, 0, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Devices, ExtensionHeaders) {
    PDEVICE_OBJECT lower = Make(0), upper = Make(0);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    auto* header = static_cast<DeviceExtensionHeader*>(upper->DeviceExtension);
    struct Case {
        const char* Name;
        PDEVICE_OBJECT Device, Below;
        ULONG KindSize, Flags;
        NTSTATUS Expected;
        ULONG HeaderFlags;
        bool Kind;
    };
    const Case cases[] = {
        {"control device", lower, nullptr, 0, INIT_HEADER_CONTROL, STATUS_SUCCESS, HEADER_FLAG_CONTROL, false},
        {"volume device", upper, nullptr, 8, 0, STATUS_SUCCESS, 0, true},
        {"child disk: bits only added", upper, nullptr, 216 - 208, INIT_HEADER_CHILD, STATUS_SUCCESS, HEADER_FLAG_CHILD,
         true},
        {"bus device over a lower device", upper, lower, 8, INIT_HEADER_ATTACHED | INIT_HEADER_BUS, STATUS_SUCCESS,
         HEADER_FLAG_CHILD | HEADER_FLAG_ATTACHED | HEADER_FLAG_BUS, true},
        {"attached without a lower device", lower, nullptr, 0, INIT_HEADER_ATTACHED, STATUS_INVALID_DEVICE_STATE, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto* h = static_cast<DeviceExtensionHeader*>(c.Device->DeviceExtension);
        // Only the lower device's header is zeroed before each case. The upper header keeps its
        // flags from case to case, so the child case adds HEADER_FLAG_CHILD and the bus case adds
        // to that.
        if (c.Device == lower) std::memset(h, 0, sizeof(*h));
        ASSERT_EQ(InitDeviceExtensionHeader(c.Device, c.Below, c.KindSize, c.Flags), c.Expected);
        if (c.Expected != STATUS_SUCCESS) continue;
        EXPECT_EQ(h->Flags, c.HeaderFlags);
        // With a kind record, its pointer lies 40 bytes into the extension. Without one, the
        // pointer is NULL.
        EXPECT_EQ(h->KindRecord, c.Kind ? (PVOID)((PUCHAR)h + 40) : nullptr);
        EXPECT_EQ(h->KindRecordSize, c.KindSize);
    }
    // After the bus case, the upper header records the lower device both as LowerDevice and as
    // DeviceBelow.
    EXPECT_EQ(header->LowerDevice, lower);
    EXPECT_EQ(header->DeviceBelow, lower);
    EXPECT_EQ(header->FileSystemBelow, 0u) << "the driver below is neither Fastfat nor Ntfs";
    EXPECT_FALSE(DriverNameEquals(lower, u"\\DRIVER\\SupportDevices", FALSE));
    // The same name fails with FALSE and matches with TRUE as the third argument.
    EXPECT_TRUE(DriverNameEquals(lower, u"\\DRIVER\\SupportDevices", TRUE));
    EXPECT_FALSE(IsRawFileSystemDevice(lower));
    EXPECT_FALSE(IsRawFileSystemDevice(nullptr));
    EXPECT_EQ(InitDeviceExtensionHeader(nullptr, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(Devices, SendDeviceIoctl) {
    PDEVICE_OBJECT lower = Make(0), upper = Make(0);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    LONG_PTR references = ObGetObjectPointerCount(upper);
    struct Case {
        const char* Name;
        PDEVICE_OBJECT Device;
        ULONG Flags, Code;
        std::string Input;
        ULONG OutputLength;
        NTSTATUS Expected;
        ULONG Returned;     // 99: left as it was
        std::string Output; // the output buffer afterwards (filled with '.')
        PDEVICE_OBJECT Target;
        UCHAR Major;
    };
    // Sent without flags, a request to the lower device reaches the top of its stack. With
    // DEVICE_IOCTL_INTERNAL, it goes to the named device itself as an internal control.
    const Case cases[] = {
        {"to the top of the stack", lower, 0, IOCTL_TEST_REVERSE, "abcd", 6, STATUS_SUCCESS, 4, "dcba..", upper,
         IRP_MJ_DEVICE_CONTROL},
        {"internal: to the device itself", lower, DEVICE_IOCTL_INTERNAL, IOCTL_TEST_REVERSE, "xy", 2, STATUS_SUCCESS, 2,
         "yx....", lower, IRP_MJ_INTERNAL_DEVICE_CONTROL},
        {"completed later on another thread", upper, 0, IOCTL_TEST_PENDING, "", 3, STATUS_SUCCESS, 3, "ppp...", upper,
         IRP_MJ_DEVICE_CONTROL},
        {"failure leaves the length alone", upper, 0, IOCTL_TEST_FAIL, "a", 4, STATUS_DEVICE_NOT_READY, 99, "......",
         upper, IRP_MJ_DEVICE_CONTROL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string output(6, '.');
        std::string input = c.Input;
        // 99 shows whether SendDeviceIoctl wrote the returned length at all.
        ULONG returned = 99;
        EXPECT_EQ(SendDeviceIoctl(c.Device, c.Flags, c.Code, input.empty() ? nullptr : input.data(),
                                  (ULONG)input.size(), output.data(), c.OutputLength, &returned),
                  c.Expected);
        EXPECT_EQ(returned, c.Returned);
        EXPECT_EQ(output, c.Output);
        EXPECT_EQ(g_LastTarget.load(), c.Target);
        EXPECT_EQ(g_LastMajor.load(), c.Major);
    }
    // Arguments are checked before any request exists (an armed fault keeps the I/O manager's lookaside out
    // of the way, so every IRP allocation would reach the pool and be counted).
    sim::FailAllPoolAllocations(kIrpTag);
    uint64_t irps = sim::PoolAllocationCount(kIrpTag);
    char buffer[4];
    EXPECT_EQ(SendDeviceIoctl(nullptr, 0, IOCTL_TEST_REVERSE, nullptr, 0, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendDeviceIoctl(upper, 0, IOCTL_TEST_REVERSE, nullptr, 4, buffer, 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendDeviceIoctl(upper, 0, IOCTL_TEST_REVERSE, buffer, 4, nullptr, 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::PoolAllocationCount(kIrpTag), irps);
    sim::ClearPoolFaults();
    // A NULL pointer for the returned length is accepted.
    EXPECT_EQ(SendDeviceIoctl(upper, 0, IOCTL_TEST_REVERSE, buffer, 4, buffer, 4, nullptr), STATUS_SUCCESS)
        << "no length pointer";
    EXPECT_EQ(ObGetObjectPointerCount(upper), references) << "no reference left behind";
}

// The reference on the top of the stack is the library's: it is dropped with the library's tag, also when no
// request could be built.
TEST_F(Devices, SendDeviceIoctlDropsTheStackReferenceWithTheTag) {
    PDEVICE_OBJECT lower = Make(0), upper = Make(0);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    LookUpTaggedReferenceRoutines();
    ASSERT_NE(DereferenceWithTagRoutine, nullptr);
    LONG_PTR references = ObGetObjectPointerCount(upper);
    struct Case {
        const char* Name;
        ULONG Flags;
        bool FailIrp;
        NTSTATUS Expected;
        uint64_t TaggedCalls;
    };
    const Case cases[] = {
        {"to the top of the stack", 0, false, STATUS_SUCCESS, 1},
        {"no request built", 0, true, STATUS_INSUFFICIENT_RESOURCES, 1},
        {"internal: no reference taken", DEVICE_IOCTL_INTERNAL, false, STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        char buffer[4] = {'a', 'b', 'c', 'd'};
        if (c.FailIrp) sim::FailAllPoolAllocations(kIrpTag);
        uint64_t tagged = sim::TaggedReferenceCallCount();
        EXPECT_EQ(SendDeviceIoctl(lower, c.Flags, IOCTL_TEST_REVERSE, buffer, 4, buffer, 4, nullptr), c.Expected);
        // One tagged dereference is expected even when building the IRP fails. The internal form
        // takes no reference, so it makes no tagged call.
        EXPECT_EQ(sim::TaggedReferenceCallCount() - tagged, c.TaggedCalls);
        sim::ClearPoolFaults();
        EXPECT_EQ(ObGetObjectPointerCount(upper), references) << "no reference left behind";
    }
    ReferenceWithTagRoutine = nullptr;
    DereferenceWithTagRoutine = nullptr;
    ReferenceByHandleWithTagRoutine = nullptr;
}

TEST_F(Devices, StorageDeviceNumber) {
    // Both are disk devices, but the second carries FILE_FLOPPY_DISKETTE in its characteristics.
    PDEVICE_OBJECT disk = Make(0, FILE_DEVICE_DISK), floppy = Make(FILE_FLOPPY_DISKETTE, FILE_DEVICE_DISK);
    STORAGE_DEVICE_NUMBER number{};
    g_NumberAnswerLength = 12;
    ASSERT_EQ(GetStorageDeviceNumber(disk, &number), STATUS_SUCCESS);
    EXPECT_EQ(number.DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, 3u);
    EXPECT_EQ(number.PartitionNumber, 1u);
    // An answer shorter than the 12-byte structure is refused with STATUS_DEVICE_DATA_ERROR.
    g_NumberAnswerLength = 8;
    EXPECT_EQ(GetStorageDeviceNumber(disk, &number), STATUS_DEVICE_DATA_ERROR);
    g_NumberAnswerLength = 12;
    g_LastTarget = nullptr;
    EXPECT_EQ(GetStorageDeviceNumber(floppy, &number), STATUS_BAD_DEVICE_TYPE);
    EXPECT_EQ(g_LastTarget.load(), nullptr) << "nothing sent to a floppy";
    EXPECT_EQ(GetStorageDeviceNumber(nullptr, &number), STATUS_INVALID_PARAMETER);
}

TEST_F(Devices, AddObjectAceGrantsAccessAndKeepsTheRest) {
    // A protected DACL with three ACEs: an allow with container inherit, a deny of 0x2 with object
    // inherit, and an allow of read.
    PDEVICE_OBJECT device = MakeSecure(u"D:P(A;CI;GA;;;BA)(D;OI;0x2;;;WD)(A;;GR;;;BU)");
    std::vector<AceText> before = Dacl(device);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(OpenAs(kUser, device, GENERIC_READ | GENERIC_WRITE), STATUS_ACCESS_DENIED);
    std::vector<UCHAR> bob = UserSid(kUser);
    // The request is 8 bytes ahead of the SID, followed by a copy of the user's SID.
    std::vector<UCHAR> request(8 + bob.size());
    auto* ace = reinterpret_cast<AceRequest*>(request.data());
    std::memcpy(&ace->Sid, bob.data(), bob.size());

    ace->Flags = ACE_REQUEST_ALLOW;
    ace->AccessMask = 0;
    // An allow request with an empty access mask is invalid.
    EXPECT_EQ(AddObjectAce(device, ace), STATUS_INVALID_PARAMETER);
    ace->Flags = 0;
    ace->AccessMask = FILE_ALL_ACCESS;
    // Without ACE_REQUEST_ALLOW nothing is requested, and the DACL stays exactly as it was.
    EXPECT_EQ(AddObjectAce(device, ace), STATUS_ACE_NOT_REQUESTED);
    EXPECT_EQ(Dacl(device), before);
    EXPECT_EQ(AddObjectAce(device, nullptr), STATUS_INVALID_PARAMETER_MIX);
    EXPECT_EQ(AddObjectAce(nullptr, ace), STATUS_INVALID_PARAMETER);

    ace->Flags = ACE_REQUEST_ALLOW | ACE_REQUEST_CONTAINER_INHERIT;
    // Allow plus container inherit appends one allowed ACE last, carrying CONTAINER_INHERIT_ACE,
    // and the ACEs before it keep their order and flags.
    ASSERT_EQ(AddObjectAce(device, ace), STATUS_SUCCESS);
    std::vector<AceText> after = Dacl(device);
    std::vector<AceText> expected = before; // the old ACEs in order with their own flags, the new one last
    expected.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, bob});
    EXPECT_EQ(after, expected);
    EXPECT_EQ(after[0].Flags, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(after[1].Type, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(after[1].Flags, OBJECT_INHERIT_ACE);
    EXPECT_EQ(after[0].Sid, WellKnown(5, {32, 544}));
    // The denied ACE for Everyone still takes write data away, and bob now opens for reading and more.
    EXPECT_EQ(OpenAs(kUser, device, GENERIC_READ | FILE_WRITE_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(kUser, device, FILE_WRITE_DATA), STATUS_ACCESS_DENIED);

    // A NULL DACL grants everything already and stays as it is.
    PDEVICE_OBJECT open = MakeSecure(u"D:NO_ACCESS_CONTROL");
    ace->Flags = ACE_REQUEST_ALLOW;
    // Adding to a NULL DACL succeeds without creating a DACL.
    EXPECT_EQ(AddObjectAce(open, ace), STATUS_SUCCESS);
    EXPECT_EQ(Dacl(open), (std::vector<AceText>{{0xFF, 0, 0, {}}}));
}

TEST_F(Devices, DuplicateSid) {
    std::vector<UCHAR> admins = WellKnown(5, {32, 544});
    PSID copy = nullptr;
    ASSERT_EQ(DuplicateSid(admins.data(), &copy), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(copy, admins.data()));
    // The copy's pool block is exactly the 16 bytes of the SID, under TAG_SID.
    EXPECT_EQ(sim::LivePoolBytes(TAG_SID), 16u);
    PoolFreeRoutine(&copy);
    // A revision other than 1 makes the SID invalid, so it is not copied.
    admins[0] = 3;
    EXPECT_EQ(DuplicateSid(admins.data(), &copy), STATUS_INVALID_SID);
    EXPECT_EQ(DuplicateSid(nullptr, &copy), STATUS_INVALID_PARAMETER);
}

} // namespace
