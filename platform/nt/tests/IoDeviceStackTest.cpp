// Device stacks: attaching and detaching devices, finding the top, requests passed down the stack, and
// opens by name that reach the top of the named device's stack.
#include "IoStack.h"

#include <wdm.h>

#include <future>

namespace {

using iostack::Action;

class DeviceStack : public iostack::IoStackTest {
protected:
    PDEVICE_OBJECT base() { return lower().Device; }

    NTSTATUS Open(HANDLE* handle) {
        UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(kBaseName) * 2), 0, (PWSTR)kBaseName};
        name.MaximumLength = name.Length;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        return ZwCreateFile(handle, FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
};

// Each attached device gets one stack location more than the device it lands on, which is the top of the
// stack at that moment whatever device of the stack was named, and that device's alignment and sector size;
// the top is found from any device of the stack, the base from any, and each lower device is referenced
// while something is attached to it.
TEST_F(DeviceStack, AttachingPutsTheDeviceOnTopWithOneLocationMore) {
    for (CHAR baseStackSize : {(CHAR)1, (CHAR)4}) {
        SCOPED_TRACE(testing::Message() << "base stack size " << (int)baseStackSize);
        base()->StackSize = baseStackSize;
        base()->AlignmentRequirement = 7; // eight-byte alignment
        base()->SectorSize = 512;
        const LONG_PTR baseRefs = ObGetObjectPointerCount(base());
        const LONG_PTR middleRefs = ObGetObjectPointerCount(middle().Device);

        EXPECT_EQ(IoAttachDeviceToDeviceStack(middle().Device, base()), base());
        // Named by its base, the stack takes the new device on top of middle.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper().Device, base()), middle().Device);
        EXPECT_EQ(middle().Device->StackSize, baseStackSize + 1);
        EXPECT_EQ(upper().Device->StackSize, baseStackSize + 2);
        EXPECT_EQ(upper().Device->AlignmentRequirement, 7u);
        EXPECT_EQ(upper().Device->SectorSize, 512);
        EXPECT_EQ(base()->AttachedDevice, middle().Device);
        EXPECT_EQ(middle().Device->AttachedDevice, upper().Device);
        EXPECT_EQ(upper().Device->AttachedDevice, nullptr);
        EXPECT_EQ(ObGetObjectPointerCount(base()), baseRefs + 1);
        EXPECT_EQ(ObGetObjectPointerCount(middle().Device), middleRefs + 1);

        for (PDEVICE_OBJECT from : {base(), middle().Device, upper().Device}) {
            EXPECT_EQ(IoGetAttachedDevice(from), upper().Device);
            const LONG_PTR topRefs = ObGetObjectPointerCount(upper().Device);
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(from);
            EXPECT_EQ(top, upper().Device);
            EXPECT_EQ(ObGetObjectPointerCount(upper().Device), topRefs + 1);
            ObDereferenceObject(top);
            PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(from);
            EXPECT_EQ(bottom, base());
            ObDereferenceObject(bottom);
        }
        PDEVICE_OBJECT below = IoGetLowerDeviceObject(upper().Device);
        EXPECT_EQ(below, middle().Device);
        ObDereferenceObject(below);
        EXPECT_EQ(IoGetLowerDeviceObject(base()), nullptr);

        IoDetachDevice(middle().Device);
        IoDetachDevice(base());
        EXPECT_EQ(ObGetObjectPointerCount(base()), baseRefs);
        EXPECT_EQ(ObGetObjectPointerCount(middle().Device), middleRefs);
    }
}

// A device being deleted takes nothing on top of it.
TEST_F(DeviceStack, AttachingToADeviceBeingDeletedFails) {
    ObReferenceObject(base());
    IoDeleteDevice(base());
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle().Device, base()), nullptr);
    EXPECT_EQ(base()->AttachedDevice, nullptr);
    EXPECT_EQ(middle().Device->StackSize, 1);
    EXPECT_EQ(middle().Device->DeviceObjectExtension->AttachedTo, nullptr);
    ObDereferenceObject(base());
    lower().Device = nullptr;
}

// A request sent to the top passes down: a driver that skips its location lets the next one use it (with
// the parameters and the completion routine of the driver above); one that copies it gives the next driver
// the location below with the same parameters.
TEST_F(DeviceStack, RequestsSentToTheTopPassDownTheStack) {
    struct Case {
        Action Upper, Middle;
        const char* Dispatches;
        const char* Routines;
    };
    const Case cases[] = {
        {Action::Copy, Action::Copy, "upper>upper@3 middle>middle@2 lower>lower@1",
         "middle>middle@2 upper>upper@3 origin>-@4"},
        {Action::Skip, Action::Copy, "upper>upper@3 middle>middle@3 lower>lower@2", "middle>middle@3 origin>-@4"},
        {Action::Copy, Action::Skip, "upper>upper@3 middle>middle@2 lower>lower@2", "upper>upper@3 origin>-@4"},
        {Action::Skip, Action::Skip, "upper>upper@3 middle>middle@3 lower>lower@3", "origin>-@4"},
    };
    ASSERT_NO_FATAL_FAILURE(Stack());
    lower().Act = Action::Complete;
    lower().Information = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Dispatches);
        ClearJournal();
        upper().Act = c.Upper;
        middle().Act = c.Middle;
        iostack::OwnIrp irp(upper().Device, &log);
        irp.Wait();
        EXPECT_EQ(Trace({"dispatch"}), c.Dispatches);
        EXPECT_EQ(Trace(), c.Routines);
        EXPECT_EQ(irp.Final.Information, 4u);
        std::lock_guard<std::mutex> guard(log.Lock);
        for (const iostack::Seen& s : log.Entries) {
            if (s.Kind != "dispatch") continue;
            EXPECT_EQ(s.Length, sizeof(irp.Buffer)) << s.Layer;
            EXPECT_EQ(s.Offset, iostack::OwnIrp::kOffset) << s.Layer;
        }
    }
}

// IoDetachDevice takes the device above off the stack: the one below is the top again, takes a new device
// on top, and no longer carries the detached one's reference.
TEST_F(DeviceStack, DetachingMakesTheDeviceBelowTheTop) {
    ASSERT_NO_FATAL_FAILURE(Stack());
    IoDetachDevice(middle().Device);
    EXPECT_EQ(middle().Device->AttachedDevice, nullptr);
    EXPECT_EQ(IoGetLowerDeviceObject(upper().Device), nullptr);
    EXPECT_EQ(IoGetAttachedDevice(base()), middle().Device);

    middle().Act = Action::Skip;
    iostack::OwnIrp irp(IoGetAttachedDevice(base()), &log);
    irp.Wait();
    EXPECT_EQ(Trace({"dispatch"}), "middle>middle@2 lower>lower@2");

    upper().Device->StackSize = 1;
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper().Device, base()), middle().Device);
    EXPECT_EQ(upper().Device->StackSize, 3);
}

// An open by name goes to the top of the named device's stack; the file object names the device, and its
// later requests go to the top as it is when they are sent.
TEST_F(DeviceStack, OpeningByNameReachesTheTopOfTheStack) {
    ASSERT_NO_FATAL_FAILURE(Stack());
    upper().Act = middle().Act = Action::Skip;
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
    EXPECT_EQ(Trace({"create"}), "upper>upper@3 middle>middle@3 lower>lower@3");
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, (PVOID*)&file, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(file->DeviceObject, base());
    EXPECT_EQ(IoGetRelatedDeviceObject(file), upper().Device);

    char buffer[4];
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    ClearJournal();
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Trace({"dispatch"}), "upper>upper@3 middle>middle@3 lower>lower@3");

    // With the top detached, the same file's requests and new opens start one lower.
    IoDetachDevice(middle().Device);
    EXPECT_EQ(IoGetRelatedDeviceObject(file), middle().Device);
    ClearJournal();
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Trace({"dispatch"}), "middle>middle@2 lower>lower@2");
    HANDLE second = nullptr;
    ClearJournal();
    ASSERT_EQ(Open(&second), STATUS_SUCCESS);
    EXPECT_EQ(Trace({"create"}), "middle>middle@2 lower>lower@2");
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);

    // IoGetDeviceObjectPointer answers the top too.
    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(kBaseName) * 2), 0, (PWSTR)kBaseName};
    name.MaximumLength = name.Length;
    PFILE_OBJECT pointerFile = nullptr;
    PDEVICE_OBJECT pointerDevice = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &pointerFile, &pointerDevice), STATUS_SUCCESS);
    EXPECT_EQ(pointerDevice, middle().Device);
    ObDereferenceObject(pointerFile);

    ObDereferenceObject(file);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// A removal that detaches and deletes the top of a stack (what a REMOVE_DEVICE handler does) while an open or
// a close by name is inside the top's routine: the device object lives on, its extension readable, until the
// file object that reached it goes (its driver's reference, dropped when the device is freed, tells).
struct RemovalRace {
    const char* Name;
    UCHAR Major; // the request the top holds while it is removed
};

class RemovalDuringRequest : public DeviceStack, public testing::WithParamInterface<RemovalRace> {
protected:
    struct Hold {
        UCHAR Major = 0;
        std::atomic<bool> Taken{false};
        std::promise<void> Arrived, Removed;
    };
    static inline Hold* s_Hold = nullptr;

    static NTSTATUS HeldDispatch(PDEVICE_OBJECT device, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == s_Hold->Major && !s_Hold->Taken.exchange(true)) {
            s_Hold->Arrived.set_value();
            s_Hold->Removed.get_future().wait();
        }
        return iostack::Dispatch(device, irp); // reads the device's extension
    }
};

TEST_P(RemovalDuringRequest, TheDeviceLivesUntilTheFileObjectGoes) {
    Hold hold;
    hold.Major = GetParam().Major;
    s_Hold = &hold;
    PDRIVER_OBJECT driver = machine.Driver(u"IoUpper");
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver->MajorFunction[major] = HeldDispatch;
    upper().Lower = IoAttachDeviceToDeviceStack(upper().Device, base());
    ASSERT_EQ(upper().Lower, base());
    const LONG_PTR driverRefs = ObGetObjectPointerCount(driver);

    LONG_PTR driverRefsAfterRemoval = 0;
    std::thread removal([&] {
        hold.Arrived.get_future().wait();
        IoDetachDevice(base());
        IoDeleteDevice(upper().Device);
        driverRefsAfterRemoval = ObGetObjectPointerCount(driver);
        hold.Removed.set_value();
    });
    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(kBaseName) * 2), 0, (PWSTR)kBaseName};
    name.MaximumLength = name.Length;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    const LONG_PTR driverRefsWhileOpen = ObGetObjectPointerCount(driver);
    if (file) ObDereferenceObject(file);
    removal.join();
    upper().Device = nullptr;
    s_Hold = nullptr;

    EXPECT_EQ(driverRefsAfterRemoval, driverRefs) << "freed while a request of the file was inside it";
    EXPECT_EQ(driverRefsWhileOpen, driverRefs);
    EXPECT_EQ(ObGetObjectPointerCount(driver), driverRefs - 1) << "freed with the file object";
    EXPECT_NE(Trace({"create"}).find("lower>lower"), std::string::npos) << "the open reached the base";
}

INSTANTIATE_TEST_SUITE_P(OpenAndClose, RemovalDuringRequest,
                         testing::Values(RemovalRace{"Create", IRP_MJ_CREATE}, RemovalRace{"Cleanup", IRP_MJ_CLEANUP},
                                         RemovalRace{"Close", IRP_MJ_CLOSE}),
                         [](const testing::TestParamInfo<RemovalRace>& info) { return info.param.Name; });

} // namespace
