// Child disks on the bus with the machine's PnP manager and storage stack: creation, identity, the disk
// class driver and its partitions, the engine's removal and the PnP and power requests of a child.
#include "BusFixture.h"

#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace bustest {
namespace {

// 16 MiB, which is 32768 sectors of 512 bytes.
constexpr ULONGLONG kDiskSize = 16ull << 20;

// Runs a command and returns stdout and stderr together, so sfdisk's errors show in a failed
// expectation; returns empty text when popen fails.
std::string Shell(const std::string& command) {
    std::string text;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), p)) text += buffer;
        pclose(p);
    }
    return text;
}

// A PnP request carrying only the minor function; all other parameters are zero.
IO_STATUS_BLOCK Pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    IO_STACK_LOCATION request{};
    request.MinorFunction = minor;
    return sim::SendPnpRequest(pdo, request);
}

class ChildDisk : public BusTest {
protected:
    // Each test here starts with the bus driver, the registered engine and the bus's root device.
    void SetUp() override {
        BusTest::SetUp();
        StartBus();
    }
    // Adds a disk to the test engine, then asks the bus for a child over it with the same size. It
    // uses EXPECT, so a failure returns null and the caller's ASSERT stops the test.
    PDEVICE_OBJECT MakeDisk(ULONG flags = 0, ULONGLONG* context = nullptr) {
        ULONGLONG c = Engine().AddDisk(kDiskSize);
        if (context) *context = c;
        PDEVICE_OBJECT child = nullptr;
        EXPECT_EQ(CreateDisk(DiskInput(c, kDiskSize, flags), &child), STATUS_SUCCESS);
        return child;
    }
    // Sent to the child itself, not to the class driver above it.
    STORAGE_DEVICE_NUMBER Number(PDEVICE_OBJECT child) {
        STORAGE_DEVICE_NUMBER n{};
        Reply r = Control(child, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, sizeof(n), false);
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        std::memcpy(&n, r.Data.data(), sizeof(n));
        return n;
    }
};

TEST_F(ChildDisk, IsEnumeratedWithItsIdentityAndGetsTheDiskClassDriver) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    sim::DeviceNodeInfo node;
    ASSERT_TRUE(sim::QueryDeviceNode(child, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Started);
    // The device id holds the child's number in eight digits; the first child made on this bus is
    // 00000000.
    EXPECT_EQ(node.DeviceId, u"MEMD\\00000000");
    EXPECT_EQ(node.InstanceId, u"5&101d9493&0&6&0");
    EXPECT_EQ(node.HardwareIds, std::vector<std::u16string>{u"MEMD\\Disk"});
    EXPECT_EQ(node.CompatibleIds, std::vector<std::u16string>{u"GenDisk"});
    EXPECT_EQ(node.Description, u"Quillbarrow Virtual Disk");
    EXPECT_EQ(node.Location, u"Quillbarrow Virtual Bus");
    EXPECT_EQ(node.Service, u"disk");
    EXPECT_EQ(sim::DeviceChildren(busPdo), std::vector<PDEVICE_OBJECT>{child});
    // Starting the child sends the engine STARTED, then READY, and nothing else.
    EXPECT_EQ(Engine().CodesFor(context), (std::vector<ULONG>{DISKBUS_NOTIFY_STARTED, DISKBUS_NOTIFY_READY}));
    EXPECT_EQ(Number(child).DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK);

    PDEVICE_OBJECT found = nullptr;
    // The output length must equal the output struct's size exactly, which is 16 here.
    Reply find = Internal(IOCTL_DISKBUS_FIND_DISK, BytesOf(child), 16);
    EXPECT_EQ(find.Status, STATUS_SUCCESS);
    DISKBUS_FIND_DISK_OUTPUT out;
    std::memcpy(&out, find.Data.data(), sizeof(out));
    EXPECT_EQ(out.Found, 1);
    EXPECT_EQ(out.EngineContext, context);
    found = control;
    // The control device is no child, so the lookup fails with STATUS_NOT_FOUND.
    EXPECT_EQ(Internal(IOCTL_DISKBUS_FIND_DISK, BytesOf(found), 16).Status, STATUS_NOT_FOUND);
}

// One child per engine context: a second create with the context of a present child is refused, so the
// engine's removal takes the one it made. An id of a type the child does not answer keeps the answer the
// request came with.
TEST_F(ChildDisk, OneChildPerEngineContextAndUnansweredQueriesKeepTheirAnswer) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    PDEVICE_OBJECT second = nullptr;
    // The refused create hands back a null device pointer.
    EXPECT_EQ(CreateDisk(DiskInput(context, kDiskSize), &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(sim::DeviceChildren(busPdo), std::vector<PDEVICE_OBJECT>{child});

    // An id type the child does not answer (the text types it answers are all there are).
    IO_STACK_LOCATION request{};
    request.MinorFunction = IRP_MN_QUERY_ID;
    request.Parameters.QueryId.IdType = BusQueryContainerID;
    // The request is sent with Information 0x5A5A, and the child leaves that value as it is.
    EXPECT_EQ(sim::SendPnpRequest(child, request, 0x5A5A).Information, 0x5A5Au);

    EXPECT_EQ(RemoveDisk(context), STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    EXPECT_TRUE(sim::DeviceChildren(busPdo).empty());
}

// The online and offline requests the engine's unmount sends to a child: it supports them, comes online,
// and reports the state the last of them set.
TEST_F(ChildDisk, OnlineAndOfflineRequestsSetTheStateItReports) {
    PDEVICE_OBJECT child = MakeDisk();
    ASSERT_NE(child, nullptr);
    struct Step {
        const char* Name;
        ULONG Code;
        NTSTATUS Status;
    };
    // IS_OFFLINE answers through its status alone: STATUS_UNSUCCESSFUL while online and
    // STATUS_SUCCESS while offline. Repeating OFFLINE still succeeds, and no step returns data.
    const Step steps[] = {
        {"supported", IOCTL_VOLUME_SUPPORTS_ONLINE_OFFLINE, STATUS_SUCCESS},
        {"online at first", IOCTL_VOLUME_IS_OFFLINE, STATUS_UNSUCCESSFUL},
        {"offline", IOCTL_VOLUME_OFFLINE, STATUS_SUCCESS},
        {"now offline", IOCTL_VOLUME_IS_OFFLINE, STATUS_SUCCESS},
        {"offline again", IOCTL_VOLUME_OFFLINE, STATUS_SUCCESS},
        {"still offline", IOCTL_VOLUME_IS_OFFLINE, STATUS_SUCCESS},
        {"online", IOCTL_VOLUME_ONLINE, STATUS_SUCCESS},
        {"online again", IOCTL_VOLUME_IS_OFFLINE, STATUS_UNSUCCESSFUL},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        Reply r = Control(child, step.Code, {}, 0, false);
        EXPECT_EQ(r.Status, step.Status);
        EXPECT_EQ(r.Information, 0u);
    }
}

TEST_F(ChildDisk, LayoutWrittenThroughTheStorageStackIsOnTheEngineDiskAndGetsAVolume) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    ULONG disk = Number(child).DeviceNumber;
    // The layout goes to the top of the stack so the disk class driver writes it; the reference
    // taken here is dropped after the request.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
    // Four MBR slots; only the first gets a partition, and the others stay zeroed with
    // RewritePartition set.
    Bytes layout(FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 4 * sizeof(PARTITION_INFORMATION_EX));
    auto* l = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(layout.data());
    l->PartitionStyle = PARTITION_STYLE_MBR;
    l->PartitionCount = 4;
    l->Mbr.Signature = 0x12345678;
    for (ULONG i = 0; i < 4; i++) {
        l->PartitionEntry[i].PartitionStyle = PARTITION_STYLE_MBR;
        l->PartitionEntry[i].PartitionNumber = i + 1;
        l->PartitionEntry[i].RewritePartition = TRUE;
    }
    // Partition 1 runs from 1 MiB to the end, which is start 2048 and size 30720 sectors, as the
    // dump checks.
    l->PartitionEntry[0].StartingOffset.QuadPart = 1 << 20;
    l->PartitionEntry[0].PartitionLength.QuadPart = kDiskSize - (1 << 20);
    l->PartitionEntry[0].Mbr.PartitionType = 0x0C;
    l->PartitionEntry[0].Mbr.RecognizedPartition = TRUE;
    EXPECT_EQ(Control(top, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, 0, false).Status, STATUS_SUCCESS);
    ObDereferenceObject(top);
    sim::WaitForPlugPlay();

    // The engine's bytes go to an image named by process id so parallel runs do not collide;
    // sfdisk then reads the MBR the class driver wrote.
    std::string image = "/tmp/memdbus-layout-" + std::to_string(getpid()) + ".img";
    {
        const Bytes& data = Engine().Disk(context)->Data;
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    std::string dump = Shell("sfdisk --dump " + image);
    std::remove(image.c_str());
    EXPECT_NE(dump.find("label-id: 0x12345678"), std::string::npos) << dump;
    EXPECT_NE(dump.find("start=        2048, size=       30720, type=c"), std::string::npos) << dump;

    // The name is built from one digit, so it holds only for disk numbers 0 to 9.
    std::u16string name = u"\\Device\\Harddisk" + std::u16string(1, u'0' + disk) + u"\\Partition1";
    EXPECT_NE(Named(name), nullptr);
}

TEST_F(ChildDisk, CapabilitiesAndStateFollowTheDiskFlags) {
    struct Case {
        ULONG Flags;
        bool Removable, Raw, Hidden, Silent, Surprise;
    };
    // Each row makes another child with its flags; RAW_DEVICE_OK with HIDDEN, and SILENT_INSTALL
    // with SURPRISE_REMOVAL_OK, are tested as pairs.
    const Case cases[] = {
        {0, false, false, false, false, false},
        {DISKBUS_DISK_REMOVABLE, true, false, false, false, false},
        {DISKBUS_DISK_RAW_DEVICE_OK | DISKBUS_DISK_HIDDEN, false, true, true, false, false},
        {DISKBUS_DISK_SILENT_INSTALL | DISKBUS_DISK_SURPRISE_REMOVAL_OK, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Flags);
        PDEVICE_OBJECT child = MakeDisk(c.Flags);
        ASSERT_NE(child, nullptr);
        sim::DeviceNodeInfo node;
        ASSERT_TRUE(sim::QueryDeviceNode(child, &node));
        const DEVICE_CAPABILITIES& caps = node.Capabilities;
        // Together with the next line, this requires the four removal capabilities to be all set
        // or all clear.
        EXPECT_EQ(caps.Removable && caps.LockSupported && caps.EjectSupported && caps.WarmEjectSupported, c.Removable)
            << c.Flags;
        EXPECT_EQ(caps.Removable || caps.LockSupported || caps.EjectSupported || caps.WarmEjectSupported, c.Removable);
        EXPECT_EQ((bool)caps.RawDeviceOK, c.Raw) << c.Flags;
        EXPECT_EQ((bool)caps.NoDisplayInUI, c.Hidden) << c.Flags;
        EXPECT_EQ((bool)caps.SilentInstall, c.Silent) << c.Flags;
        EXPECT_EQ((bool)caps.SurpriseRemovalOK, c.Surprise) << c.Flags;
        // UniqueID is set for each child, whatever its flags.
        EXPECT_TRUE(caps.UniqueID);
        // Hidden must show in two places: in the capabilities and in the PnP device state.
        EXPECT_EQ((node.DeviceState & PNP_DEVICE_DONT_DISPLAY_IN_UI) != 0, c.Hidden) << c.Flags;
        EXPECT_EQ((child->Characteristics & FILE_REMOVABLE_MEDIA) != 0, c.Removable);
    }
    // Capabilities of another version or size are refused.
    PDEVICE_OBJECT child = sim::DeviceChildren(busPdo).front();
    // Version 2, or version 1 with a size one byte short, each gets STATUS_UNSUCCESSFUL.
    for (auto [version, size] : {std::pair<USHORT, USHORT>{2, 64}, {1, 63}}) {
        DEVICE_CAPABILITIES caps{};
        caps.Version = version;
        caps.Size = size;
        IO_STACK_LOCATION request{};
        request.MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        request.Parameters.DeviceCapabilities.Capabilities = &caps;
        EXPECT_EQ(sim::SendPnpRequest(child, request).Status, STATUS_UNSUCCESSFUL);
    }
}

TEST_F(ChildDisk, RemovalByTheEngineDeletesTheChildAndNumbersAreNotReused) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    // A context with no child gives STATUS_NOT_FOUND and leaves the real child in place.
    EXPECT_EQ(RemoveDisk(0x1234), STATUS_NOT_FOUND);
    EXPECT_EQ(RemoveDisk(context), STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    EXPECT_TRUE(sim::DeviceChildren(busPdo).empty());
    // A second removal of the same context finds nothing.
    EXPECT_EQ(RemoveDisk(context), STATUS_NOT_FOUND);
    PDEVICE_OBJECT next = MakeDisk();
    ASSERT_NE(next, nullptr);
    sim::DeviceNodeInfo node;
    ASSERT_TRUE(sim::QueryDeviceNode(next, &node));
    // The new child gets number 1; the freed number 0 is not given out again here.
    EXPECT_EQ(node.DeviceId, u"MEMD\\00000001");
}

TEST_F(ChildDisk, APagingFileKeepsTheDisk) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    // With the engine answering CanRemove 0, removal, query-remove and query-stop all fail with
    // STATUS_INVALID_DEVICE_STATE, and the device state marks the child not disableable.
    Engine().CanRemove = 0;
    EXPECT_EQ(RemoveDisk(context), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp(child, IRP_MN_QUERY_REMOVE_DEVICE).Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp(child, IRP_MN_QUERY_STOP_DEVICE).Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_NE(Pnp(child, IRP_MN_QUERY_PNP_DEVICE_STATE).Information & PNP_DEVICE_NOT_DISABLEABLE, 0u);
    // A query that fails with STATUS_DELETE_PENDING is treated as a yes, so the not-disableable
    // bit clears.
    Engine().CanRemoveStatus = STATUS_DELETE_PENDING; // counts as permission
    EXPECT_EQ(Pnp(child, IRP_MN_QUERY_PNP_DEVICE_STATE).Information & PNP_DEVICE_NOT_DISABLEABLE, 0u);
    // Any other failure of the query is passed through: even with CanRemove 1, removal returns
    // STATUS_ACCESS_DENIED and the child stays.
    Engine().CanRemoveStatus = STATUS_ACCESS_DENIED;
    Engine().CanRemove = 1;
    EXPECT_EQ(RemoveDisk(context), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim::DeviceChildren(busPdo).size(), 1u);
}

TEST_F(ChildDisk, DisabledChildKeepsItsDeviceAndStartsAgain) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    // Disabling removes the device node but keeps the child: the bus still finds it by its device
    // pointer, and enabling starts the same device again.
    ASSERT_EQ(sim::RequestDeviceAction(child, sim::DeviceAction::Disable), STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    sim::DeviceNodeInfo node;
    ASSERT_TRUE(sim::QueryDeviceNode(child, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Removed);
    PDEVICE_OBJECT found = child;
    EXPECT_EQ(Internal(IOCTL_DISKBUS_FIND_DISK, BytesOf(found), 16).Status, STATUS_SUCCESS);
    ASSERT_EQ(sim::RequestDeviceAction(child, sim::DeviceAction::Enable), STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    ASSERT_TRUE(sim::QueryDeviceNode(child, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Started);
    std::vector<ULONG> codes = Engine().CodesFor(context);
    // Each start notifies the engine, so two starts give two STARTED notices.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), (ULONG)DISKBUS_NOTIFY_STARTED), 2);
}

TEST_F(ChildDisk, SleepNotifiesTheEngineOnceAndWakingOnlyRecords) {
    ULONGLONG context;
    PDEVICE_OBJECT child = MakeDisk(0, &context);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(sim::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    // Holds the engine's lock while reading the notice list the engine appends to.
    std::lock_guard<std::mutex> hold(Engine().Lock);
    int sleeps = 0;
    for (const Notice& n : Engine().Notices) {
        if (n.Context != context || n.Code != DISKBUS_NOTIFY_SLEEP) continue;
        sleeps++;
        // The sleep notice carries the target system state in Extra.
        EXPECT_EQ(n.Extra, (ULONGLONG)PowerSystemSleeping3);
    }
    // Exactly one SLEEP notice for the child over one sleep and wake cycle.
    EXPECT_EQ(sleeps, 1);
}

TEST_F(ChildDisk, ShutdownNotifiesEveryChildStillPresent) {
    ULONGLONG kept, removed;
    ASSERT_NE(MakeDisk(0, &kept), nullptr);
    ASSERT_NE(MakeDisk(0, &removed), nullptr);
    ASSERT_EQ(RemoveDisk(removed), STATUS_SUCCESS);
    sim::WaitForPlugPlay();
    // Shuts down inside the test so the notices can be read before TearDown resets the engine.
    ShutDown();
    auto shutdowns = [](ULONGLONG c) {
        std::vector<ULONG> codes = Engine().CodesFor(c);
        return std::count(codes.begin(), codes.end(), (ULONG)DISKBUS_NOTIFY_SHUTDOWN);
    };
    EXPECT_EQ(shutdowns(kept), 1);
    // A child the engine already removed gets no shutdown notice.
    EXPECT_EQ(shutdowns(removed), 0);
}

} // namespace
} // namespace bustest
