// The control device's requests and the bus device's start and PnP answers.
#include "BusFixture.h"

#include <cstring>

namespace bustest {
namespace {

// A started bus checks each registration table: one byte short is refused by size, a table without
// Notify is refused as a bad buffer, and a full table registers again with success and no output
// bytes.
TEST_F(BusTest, RegistrationChecksItsTableAndReplacesAnEarlierOne) {
    StartBus(false);
    DISKBUS_ENGINE_CALLBACKS table = EngineCallbacks();
    Bytes shortTable = BytesOf(table);
    // Dropping the last byte makes the input one byte smaller than DISKBUS_ENGINE_CALLBACKS, so
    // the size check must fail before any field of the table is read.
    shortTable.pop_back();
    EXPECT_EQ(Internal(IOCTL_DISKBUS_REGISTER_ENGINE, shortTable, 0).Status, STATUS_INVALID_BUFFER_SIZE);
    DISKBUS_ENGINE_CALLBACKS noNotify = table;
    noNotify.Notify = nullptr;
    EXPECT_EQ(Internal(IOCTL_DISKBUS_REGISTER_ENGINE, BytesOf(noNotify), 0).Status, STATUS_INVALID_USER_BUFFER);
    Reply again = Internal(IOCTL_DISKBUS_REGISTER_ENGINE, BytesOf(table), 0);
    EXPECT_EQ(again.Status, STATUS_SUCCESS);
    EXPECT_EQ(again.Information, 0u);
    // An IOCTL code the control device does not handle is answered with
    // STATUS_INVALID_DEVICE_REQUEST rather than passed on.
    EXPECT_EQ(Internal(0x222014, {}, 0).Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(BusTest, CreateRefusesMalformedInputBeforeLookingForTheBus) {
    StartBus(false);
    struct Case {
        const char* Name;
        void (*Spoil)(DISKBUS_CREATE_DISK_INPUT&);
    };
    // Each case spoils an otherwise valid input, and every one must be refused with
    // STATUS_INVALID_USER_BUFFER; the later valid input gets past these checks and fails only on
    // the missing bus, so validation comes first.
    const Case cases[] = {
        {"context 0", [](DISKBUS_CREATE_DISK_INPUT& in) { in.EngineContext = 0; }},
        {"size 0", [](DISKBUS_CREATE_DISK_INPUT& in) { in.DiskSize = 0; }},
        {"sector below 512", [](DISKBUS_CREATE_DISK_INPUT& in) { in.SectorSize = 256; }},
        {"transfer below sector", [](DISKBUS_CREATE_DISK_INPUT& in) { in.MaxTransferLength = 256; }},
        {"transfer not whole sectors", [](DISKBUS_CREATE_DISK_INPUT& in) { in.MaxTransferLength = 4096 + 256; }},
        {"size not whole 4096-byte sectors",
         [](DISKBUS_CREATE_DISK_INPUT& in) {
             in.SectorSize = 4096;
             in.MaxTransferLength = 65536;
             // 1048576 + 512 = 1049088 bytes: 256 whole sectors of 4096 with 512 bytes left over,
             // so only the size rule trips.
             in.DiskSize = (1u << 20) + 512;
         }},
        {"sector not a multiple of 512",
         [](DISKBUS_CREATE_DISK_INPUT& in) {
             // 1000 passes the 512 minimum, and 64000 and 1000000 are whole multiples of 1000, so
             // only the multiple-of-512 rule trips.
             in.SectorSize = 1000;
             in.MaxTransferLength = 64000;
             in.DiskSize = 1000 * 1000;
         }},
    };
    for (const Case& c : cases) {
        DISKBUS_CREATE_DISK_INPUT in = DiskInput(1, 1 << 20);
        // Each case starts from the same 64 KiB transfer length, a whole number of both 512- and
        // 4096-byte sectors.
        in.MaxTransferLength = 65536;
        c.Spoil(in);
        // An 8-byte output buffer fits the answer, so only the input's own checks can fail here.
        EXPECT_EQ(Internal(IOCTL_DISKBUS_CREATE_DISK, BytesOf(in), 8).Status, STATUS_INVALID_USER_BUFFER) << c.Name;
    }
    DISKBUS_CREATE_DISK_INPUT good = DiskInput(1, 1 << 20);
    // With a valid input, a 4-byte output fails the size check; at 8 bytes the request passes
    // every check and fails with STATUS_INVALID_DEVICE_STATE because the bus is not ready.
    EXPECT_EQ(Internal(IOCTL_DISKBUS_CREATE_DISK, BytesOf(good), 4).Status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Internal(IOCTL_DISKBUS_CREATE_DISK, BytesOf(good), 8).Status, STATUS_INVALID_DEVICE_STATE);
    DISKBUS_REMOVE_DISK_INPUT remove{0, 1};
    EXPECT_EQ(Internal(IOCTL_DISKBUS_REMOVE_DISK, BytesOf(remove), 0).Status, STATUS_INVALID_DEVICE_STATE);
    PDEVICE_OBJECT none = control;
    // The lookup key here is the control device's own pointer; the request is refused as not ready
    // before any match, yet Information still reports the full 16 bytes.
    Reply find = Internal(IOCTL_DISKBUS_FIND_DISK, BytesOf(none), 16);
    EXPECT_EQ(find.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(find.Information, 16u);
}

// Only the control device's own IOCTLs are accepted; a disk geometry query and a plain read both
// get STATUS_INVALID_DEVICE_REQUEST.
TEST_F(BusTest, ControlDeviceRefusesEverythingButItsOwnRequests) {
    StartBus(false);
    EXPECT_EQ(Control(control, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24, false).Status, STATUS_INVALID_DEVICE_REQUEST);
    Bytes data(512);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER at{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, control, data.data(), 512, &at, &event, &iosb);
    NTSTATUS status = IoCallDriver(control, irp);
    // The read may complete at once or pend; waiting on the event only when pending covers both
    // before iosb is read.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

// The bus starts on its root node with no children, refuses query-remove and query-stop, and
// reports empty bus relations.
TEST_F(BusTest, BusDeviceStartsOnTheRootDeviceAndRefusesToGo) {
    StartBus();
    sim::DeviceNodeInfo node;
    ASSERT_TRUE(sim::QueryDeviceNode(busPdo, &node));
    EXPECT_EQ(node.State, sim::DeviceNodeState::Started);
    EXPECT_TRUE(sim::DeviceChildren(busPdo).empty());

    IO_STACK_LOCATION request{};
    request.MinorFunction = IRP_MN_QUERY_REMOVE_DEVICE;
    EXPECT_EQ(sim::SendPnpRequest(busPdo, request).Status, STATUS_NOT_CAPABLE);
    request.MinorFunction = IRP_MN_QUERY_STOP_DEVICE;
    EXPECT_EQ(sim::SendPnpRequest(busPdo, request).Status, STATUS_NOT_CAPABLE);

    request.MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    request.Parameters.QueryDeviceRelations.Type = BusRelations;
    IO_STATUS_BLOCK relations = sim::SendPnpRequest(busPdo, request);
    ASSERT_EQ(relations.Status, STATUS_SUCCESS);
    // For a relations query, Information carries a pool-allocated DEVICE_RELATIONS list that the
    // caller frees.
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(relations.Information);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count, 0u);
    ExFreePool(list);

    // One bus per system.
    std::u16string second = sim::CreateRootDevice(u"MEMD", {u"Root\\MEMD"}, u"MEMDPort");
    // Waiting lets plug and play try to start the second node before its state and problem code
    // are read.
    sim::WaitForPlugPlay();
    ASSERT_TRUE(sim::QueryDeviceNode(sim::RootDevice(second), &node));
    EXPECT_NE(node.State, sim::DeviceNodeState::Started);
    EXPECT_EQ(node.Problem, STATUS_INVALID_DEVICE_STATE);
}

} // namespace
} // namespace bustest
