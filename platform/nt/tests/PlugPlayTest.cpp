// The PnP and power managers with a test bus and function driver: root enumeration and driver matching,
// what a new child is asked and in which order, re-enumeration adding and removing children, removal that
// waits for a request in flight, the requests a user's actions cause, and sleep, wake and shutdown order.
#include "PnpDrivers.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using pnptest::Child;
using sim::DeviceAction;
using sim::DeviceNodeState;
using Requests = std::vector<std::string>;

// The fixture owns the test bus and function drivers' records, the simulated machine and the bus's
// instance path. Helpers wrap the sim calls that the tests repeat.
class PlugPlay : public ::testing::Test {
protected:
    // Creates a root device with hardware id Root\TBUS served by TestBus. It records its instance
    // path in path_ for later lookups and deletion, and returns its physical device object.
    PDEVICE_OBJECT StartBus() {
        path_ = sim::CreateRootDevice(u"TBUS", {u"Root\\TBUS"}, u"TestBus");
        return sim::RootDevice(path_);
    }
    // Waits for plug and play after the child is added, so its whole enumeration and start is
    // logged before the test reads the log.
    Child* AddChild(const std::u16string& compatibleId = u"GenDisk") {
        Child* child = drivers_.AddChild(compatibleId);
        sim::WaitForPlugPlay();
        return child;
    }
    // A failed query is recorded as a test failure, and a default-constructed DeviceNodeInfo is
    // returned.
    sim::DeviceNodeInfo Node(PDEVICE_OBJECT pdo) {
        sim::DeviceNodeInfo info;
        EXPECT_TRUE(sim::QueryDeviceNode(pdo, &info));
        return info;
    }

    // Declared first: the machine goes first, and its shutdown still reaches the drivers' records.
    pnptest::Drivers drivers_;
    sim::Machine machine_;
    // Set by StartBus. Used to look up and delete the bus's root device.
    std::u16string path_;
};

// What a child is asked, from its report to its start, in Windows' order.
const Requests kNewChild = {"QUERY_ID 0",
                            "QUERY_CAPABILITIES",
                            "QUERY_ID 3",
                            "QUERY_ID 1",
                            "QUERY_ID 2",
                            "QUERY_DEVICE_TEXT 0",
                            "QUERY_DEVICE_TEXT 1",
                            "QUERY_BUS_INFORMATION",
                            "QUERY_RESOURCES",
                            "QUERY_RESOURCE_REQUIREMENTS",
                            "DEVICE_ENUMERATED",
                            "FILTER_RESOURCE_REQUIREMENTS",
                            "START",
                            "QUERY_CAPABILITIES",
                            "QUERY_PNP_DEVICE_STATE",
                            "QUERY_DEVICE_RELATIONS 0"};
// The tail of kNewChild from FILTER_RESOURCE_REQUIREMENTS on. A device sees this when it is
// started without being identified again: the bus and disk after ADD_DEVICE, and a re-enabled
// child.
const Requests kStarted = {"FILTER_RESOURCE_REQUIREMENTS", "START", "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE",
                           "QUERY_DEVICE_RELATIONS 0"};

TEST_F(PlugPlay, RootDeviceGetsItsServiceDriverOnTheRootEnumerator) {
    pnptest::StartDrivers(machine_, &drivers_);
    PDEVICE_OBJECT pdo = StartBus();
    ASSERT_NE(pdo, nullptr);
    // The first device created with this id gets instance 0000.
    EXPECT_EQ(path_, u"Root\\TBUS\\0000");
    EXPECT_EQ(drivers_.BusPdo, pdo);
    // The bus's physical device belongs to "\Driver\PnpManager", as a root-enumerated device's does.
    UCHAR buffer[256];
    ULONG length = 0;
    // A fixed 256-byte buffer is used here. This call passes no size-probing step.
    ASSERT_EQ(ObQueryNameString(pdo->DriverObject, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer), sizeof(buffer),
                                &length),
              STATUS_SUCCESS);
    auto* name = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(name->Name.Buffer, name->Name.Length / 2), u"\\Driver\\PnpManager");
    EXPECT_TRUE(pdo->Flags & DO_BUS_ENUMERATED_DEVICE);

    // After ADD_DEVICE, the bus's function driver sees exactly the start sequence.
    Requests bus = {"ADD_DEVICE"};
    bus.insert(bus.end(), kStarted.begin(), kStarted.end());
    EXPECT_EQ(drivers_.Log.Of("bus"), bus);
    // Every request except ADD_DEVICE must reach the drivers with its status preset to
    // STATUS_NOT_SUPPORTED.
    for (const auto& e : drivers_.Log.Entries) {
        if (e.Request != "ADD_DEVICE") {
            EXPECT_EQ(e.Preset, STATUS_NOT_SUPPORTED) << e.Request;
        }
    }
    sim::DeviceNodeInfo info = Node(pdo);
    EXPECT_EQ(info.State, DeviceNodeState::Started);
    EXPECT_EQ(info.DeviceId, u"Root\\TBUS");
    EXPECT_EQ(info.InstancePath, u"Root\\TBUS\\0000");
    EXPECT_EQ(info.HardwareIds, std::vector<std::u16string>{u"Root\\TBUS"});
    EXPECT_EQ(info.Service, u"TestBus");
    // A second device gets the next instance number.
    EXPECT_EQ(sim::CreateRootDevice(u"TBUS", {u"Root\\TBUS"}, u"Elsewhere"), u"Root\\TBUS\\0001");
}

// This entry point returns success without setting an AddDevice routine. The driver it starts is
// the one the test expects to fail to drive a device.
NTSTATUS LegacyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// A device whose driver has not started waits for it, and gets it once it starts; a driver without an
// AddDevice routine (not a PnP driver) cannot drive a device.
TEST_F(PlugPlay, DeviceWaitsForItsDriverToStart) {
    // Before any driver starts, both root devices stay Initialized with
    // STATUS_DRIVER_UNABLE_TO_LOAD.
    PDEVICE_OBJECT waiting = StartBus();
    std::u16string legacyPath = sim::CreateRootDevice(u"OLD", {u"Root\\OLD"}, u"Legacy");
    PDEVICE_OBJECT legacy = sim::RootDevice(legacyPath);
    for (PDEVICE_OBJECT pdo : {waiting, legacy}) {
        EXPECT_EQ(Node(pdo).State, DeviceNodeState::Initialized);
        EXPECT_EQ(Node(pdo).Problem, STATUS_DRIVER_UNABLE_TO_LOAD);
    }
    // Once Legacy is started, its device's problem changes to STATUS_NOT_SUPPORTED, and the device
    // stays Initialized.
    ASSERT_EQ(machine_.StartBuiltInDriver(LegacyEntry, u"Legacy"), STATUS_SUCCESS);
    EXPECT_EQ(Node(legacy).State, DeviceNodeState::Initialized);
    EXPECT_EQ(Node(legacy).Problem, STATUS_NOT_SUPPORTED);

    // Starting the test drivers starts the waiting bus device with no further request from the
    // test, and AddDevice comes first.
    pnptest::StartDrivers(machine_, &drivers_);
    EXPECT_EQ(Node(waiting).State, DeviceNodeState::Started);
    EXPECT_EQ(drivers_.Log.Of("bus").front(), "ADD_DEVICE");
}

TEST_F(PlugPlay, FailedStartOfTheRootDeviceRemovesTheBusStack) {
    PDEVICE_OBJECT pdo = StartBus();
    // The root device's start answer is set before the bus driver starts. The bus's START
    // therefore fails, and its stack gets REMOVE with no post-start queries.
    sim::SetRootDeviceStartStatus(pdo, STATUS_UNSUCCESSFUL);
    pnptest::StartDrivers(machine_, &drivers_);
    EXPECT_EQ(drivers_.Log.Of("bus"), (Requests{"ADD_DEVICE", "FILTER_RESOURCE_REQUIREMENTS", "START", "REMOVE"}));
    EXPECT_EQ(Node(pdo).State, DeviceNodeState::Removed);
    EXPECT_EQ(Node(pdo).Problem, STATUS_UNSUCCESSFUL);
}

TEST_F(PlugPlay, NewChildIsIdentifiedThenDrivenByItsCompatibleIdsDriver) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    // The log is cleared so only the child's enumeration and start are compared.
    drivers_.Log.Clear();
    Child* child = AddChild();
    EXPECT_EQ(drivers_.Log.Of("child0"), kNewChild);
    Requests disk = {"ADD_DEVICE"};
    disk.insert(disk.end(), kStarted.begin(), kStarted.end());
    EXPECT_EQ(drivers_.Log.Of("disk0"), disk);
    // Adding a child asks the bus only for its bus relations.
    EXPECT_EQ(drivers_.Log.Of("bus"), Requests{"QUERY_DEVICE_RELATIONS 0"});
    for (const auto& e : drivers_.Log.Entries) {
        if (e.Request != "ADD_DEVICE") {
            EXPECT_EQ(e.Preset, STATUS_NOT_SUPPORTED) << e.Device << " " << e.Request;
        }
    }

    sim::DeviceNodeInfo info = Node(child->Device);
    EXPECT_EQ(info.State, DeviceNodeState::Started);
    EXPECT_EQ(info.DeviceId, u"TBUS\\Disk0");
    EXPECT_EQ(info.InstanceId, u"0");
    // Unique on its bus only: the instance id gets a prefix of the bus's path.
    EXPECT_EQ(info.InstancePath.rfind(u"TBUS\\Disk0\\1&", 0), 0u);
    EXPECT_EQ(info.InstancePath.substr(info.InstancePath.size() - 4), u"&0&0");
    EXPECT_EQ(info.CompatibleIds, std::vector<std::u16string>{u"GenDisk"});
    EXPECT_EQ(info.Service, u"TestDisk");
    EXPECT_EQ(info.Description, u"Test Disk");
    EXPECT_EQ(info.Location, u"Test Bus");
    EXPECT_TRUE(info.Capabilities.Removable);
    EXPECT_EQ(info.Capabilities.Version, 1);
    // The capabilities structure reports version 1 and its own size.
    EXPECT_EQ(info.Capabilities.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(sim::DeviceChildren(drivers_.BusPdo), std::vector<PDEVICE_OBJECT>{child->Device});
}

TEST_F(PlugPlay, DevicePropertiesComeFromWhatTheStackAnswered) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* child = AddChild();
    // Builds a property's expected bytes: the UTF-16 text with its NUL, plus a second NUL for a
    // multi-string. "GenDisk" gives 8 characters, or 16 bytes, as plain text, and 9 characters, or
    // 18 bytes, as a multi-string.
    auto text = [](const std::u16string& s, bool multi) {
        std::u16string t = s + u'\0' + (multi ? std::u16string(1, u'\0') : std::u16string());
        return std::vector<UCHAR>((const UCHAR*)t.data(), (const UCHAR*)(t.data() + t.size()));
    };
    // The four bytes of a ULONG, in host order, as the property buffer holds them.
    auto value = [](ULONG v) { return std::vector<UCHAR>((const UCHAR*)&v, (const UCHAR*)&v + 4); };
    const struct {
        DEVICE_REGISTRY_PROPERTY Property;
        std::vector<UCHAR> Expected;
    } cases[] = {
        {DevicePropertyDeviceDescription, text(u"Test Disk", false)},
        {DevicePropertyHardwareID, text(u"TBUS\\Disk", true)},
        {DevicePropertyCompatibleIDs, text(u"GenDisk", true)},
        {DevicePropertyLocationInformation, text(u"Test Bus", false)},
        {DevicePropertyEnumeratorName, text(u"TBUS", false)},
        {DevicePropertyLegacyBusType, value(PNPBus)},
        {DevicePropertyBusNumber, value(3)},
        {DevicePropertyAddress, value(0)},
        {DevicePropertyInstallState, value(InstallStateInstalled)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Property);
        ULONG length = 0;
        // A size probe with no buffer must report the exact byte count before the real call is
        // made.
        EXPECT_EQ(IoGetDeviceProperty(child->Device, c.Property, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(length, c.Expected.size());
        std::vector<UCHAR> got(length);
        EXPECT_EQ(IoGetDeviceProperty(child->Device, c.Property, length, got.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(got, c.Expected);
    }
    ULONG length = 0;
    GUID bus{};
    EXPECT_EQ(IoGetDeviceProperty(child->Device, DevicePropertyBusTypeGuid, sizeof(bus), &bus, &length),
              STATUS_SUCCESS);
    // Only Data1 of the GUID is compared.
    EXPECT_EQ(bus.Data1, 0x11223344u);
    // The root device answered no bus information; the function driver's device is not a physical one.
    EXPECT_EQ(IoGetDeviceProperty(drivers_.BusPdo, DevicePropertyBusNumber, 4, &length, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Device properties are answered for physical device objects only. The disk driver's function
    // device is refused.
    EXPECT_EQ(IoGetDeviceProperty(drivers_.DiskOn(child)->Device, DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

// Children that leave the bus's report: a started one is surprise-removed, then removed (the function
// driver above it first each time); one that never had a driver only removed; one disabled while reported is
// removed once more. The others stay as they were, and a child added later still starts.
TEST_F(PlugPlay, ReEnumerationAddsAndRemovesChildren) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* started = AddChild();
    Child* driverless = AddChild(u"NoSuchDriver");
    Child* disabled = AddChild();
    Child* staying = AddChild();
    // No driver matches the compatible id "NoSuchDriver". The node stays Initialized with
    // STATUS_NOT_FOUND.
    EXPECT_EQ(Node(driverless->Device).State, DeviceNodeState::Initialized);
    EXPECT_EQ(Node(driverless->Device).Problem, STATUS_NOT_FOUND);
    // The third child is disabled before it leaves the report, so it has already been removed
    // once.
    ASSERT_EQ(sim::RequestDeviceAction(disabled->Device, DeviceAction::Disable), STATUS_SUCCESS);
    drivers_.Log.Clear();

    // Children are named by the order they were added: started is child0 with disk0 above it,
    // driverless is child1, disabled is child2, and staying is child3.
    drivers_.RemoveChildren({started, driverless, disabled});
    sim::WaitForPlugPlay();
    // The bus is asked for its relations first. The started stack then gets SURPRISE_REMOVAL and
    // then REMOVE, the disk before its child each time. The driverless and disabled children get a
    // single REMOVE.
    EXPECT_EQ(drivers_.Log.All(),
              (Requests{"bus: QUERY_DEVICE_RELATIONS 0", "disk0: SURPRISE_REMOVAL", "child0: SURPRISE_REMOVAL",
                        "disk0: REMOVE", "child0: REMOVE", "child1: REMOVE", "child2: REMOVE"}));
    for (Child* child : {started, driverless, disabled}) EXPECT_TRUE(child->Deleted) << child->Name;
    EXPECT_EQ(sim::DeviceChildren(drivers_.BusPdo), std::vector<PDEVICE_OBJECT>{staying->Device});
    EXPECT_EQ(Node(staying->Device).State, DeviceNodeState::Started);

    drivers_.Log.Clear();
    Child* later = AddChild();
    // The child added afterwards, named child4, goes through the full new-child sequence, and it
    // is listed after staying.
    EXPECT_EQ(drivers_.Log.Of(later->Name), kNewChild);
    EXPECT_EQ(sim::DeviceChildren(drivers_.BusPdo), (std::vector<PDEVICE_OBJECT>{staying->Device, later->Device}));
}

// The removal of a child waits for a request that holds its remove lock; requests that come meanwhile are
// refused; the child goes when the request ends.
TEST_F(PlugPlay, RemovalWaitsForTheRequestInFlight) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* child = AddChild();
    // Only the variable's address is used, as the tag pairing this acquire with the release below.
    int inFlight;
    ASSERT_EQ(IoAcquireRemoveLock(&child->RemoveLock, &inFlight), STATUS_SUCCESS);
    drivers_.RemoveChild(child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child->RemoveWaiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(child->RemoveWaiting);
    // This pause gives the removal time to finish if it did not actually wait for the lock. The
    // child must still exist afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(child->Deleted);
    int late;
    // Once removal has begun, a new acquisition is refused with STATUS_DELETE_PENDING.
    EXPECT_EQ(IoAcquireRemoveLock(&child->RemoveLock, &late), STATUS_DELETE_PENDING);
    // Releasing the only held lock lets the waiting removal finish. WaitForPlugPlay makes sure it
    // has finished before the checks.
    IoReleaseRemoveLock(&child->RemoveLock, &inFlight);
    sim::WaitForPlugPlay();
    EXPECT_TRUE(child->Deleted);
    EXPECT_TRUE(sim::DeviceChildren(drivers_.BusPdo).empty());
}

TEST_F(PlugPlay, UserActionsSendTheirRequestsAndCancelRefusedQueries) {
    const NTSTATUS refused = STATUS_INVALID_DEVICE_STATE;
    // A successful rebalance stops the child and starts it again. QUERY_STOP and STOP are followed
    // by the start sequence, with no new identification.
    const Requests restart = {"QUERY_STOP",
                              "STOP",
                              "FILTER_RESOURCE_REQUIREMENTS",
                              "START",
                              "QUERY_CAPABILITIES",
                              "QUERY_PNP_DEVICE_STATE",
                              "QUERY_DEVICE_RELATIONS 0"};
    // Each case sets the child's answers to QUERY_STOP and QUERY_REMOVE, the action's expected
    // result, the requests the child sees, its final state, and whether its disk stack remains.
    const struct {
        const char* Name;
        DeviceAction Action;
        NTSTATUS QueryStop, QueryRemove, Expected;
        Requests Child;
        DeviceNodeState State;
        bool DiskKept;
    } cases[] = {
        {"stop cancelled",
         DeviceAction::CancelStop,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         {"QUERY_STOP", "CANCEL_STOP"},
         DeviceNodeState::Started,
         true},
        {"stop refused",
         DeviceAction::CancelStop,
         refused,
         STATUS_SUCCESS,
         refused,
         {"QUERY_STOP", "CANCEL_STOP"},
         DeviceNodeState::Started,
         true},
        {"rebalance", DeviceAction::Rebalance, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, restart,
         DeviceNodeState::Started, true},
        {"rebalance refused",
         DeviceAction::Rebalance,
         refused,
         STATUS_SUCCESS,
         refused,
         {"QUERY_STOP", "CANCEL_STOP"},
         DeviceNodeState::Started,
         true},
        {"remove cancelled",
         DeviceAction::CancelRemove,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         {"QUERY_DEVICE_RELATIONS 3", "QUERY_REMOVE", "CANCEL_REMOVE"},
         DeviceNodeState::Started,
         true},
        {"disable",
         DeviceAction::Disable,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         {"QUERY_DEVICE_RELATIONS 3", "QUERY_REMOVE", "REMOVE"},
         DeviceNodeState::Removed,
         false},
        {"disable refused",
         DeviceAction::Disable,
         STATUS_SUCCESS,
         refused,
         refused,
         {"QUERY_DEVICE_RELATIONS 3", "QUERY_REMOVE", "CANCEL_REMOVE"},
         DeviceNodeState::Started,
         true},
        {"eject",
         DeviceAction::Eject,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         {"QUERY_DEVICE_RELATIONS 1", "QUERY_DEVICE_RELATIONS 3", "QUERY_REMOVE", "REMOVE", "EJECT"},
         DeviceNodeState::Removed,
         false},
    };
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    // Each case uses a new child, so a child removed by an earlier case does not affect later
    // ones. Its answers are set before the log is cleared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Child* child = AddChild();
        child->QueryStopAnswer = c.QueryStop;
        child->QueryRemoveAnswer = c.QueryRemove;
        drivers_.Log.Clear();
        EXPECT_EQ(sim::RequestDeviceAction(child->Device, c.Action), c.Expected);
        EXPECT_EQ(drivers_.Log.Of(child->Name), c.Child);
        EXPECT_EQ(Node(child->Device).State, c.State);
        EXPECT_EQ(drivers_.DiskOn(child) != nullptr, c.DiskKept);
    }
}

TEST_F(PlugPlay, DisabledDeviceIsDrivenAgainWhenEnabled) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* child = AddChild();
    // Enabling a device that is already started is refused with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(sim::RequestDeviceAction(child->Device, DeviceAction::Enable), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(sim::RequestDeviceAction(child->Device, DeviceAction::Disable), STATUS_SUCCESS);
    drivers_.Log.Clear();
    // Re-enabling does not identify the child again. It sees only the start sequence, while disk0
    // is added anew and then started.
    EXPECT_EQ(sim::RequestDeviceAction(child->Device, DeviceAction::Enable), STATUS_SUCCESS);
    Requests disk = {"ADD_DEVICE"};
    disk.insert(disk.end(), kStarted.begin(), kStarted.end());
    EXPECT_EQ(drivers_.Log.Of("disk0"), disk);
    EXPECT_EQ(drivers_.Log.Of("child0"), kStarted);
    EXPECT_EQ(Node(child->Device).State, DeviceNodeState::Started);
}

// Any request can be sent as the PnP manager sends it; a child's usage notification makes it invalidate its
// state, which the PnP manager then asks again.
TEST_F(PlugPlay, RequestsSentAsThePnpManagerSendsThem) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* child = AddChild();
    drivers_.Log.Clear();
    IO_STACK_LOCATION request{};
    request.MinorFunction = IRP_MN_SET_LOCK;
    IO_STATUS_BLOCK result = sim::SendPnpRequest(child->Device, request);
    // The child's driver passes SET_LOCK through untouched, so the preset STATUS_NOT_SUPPORTED
    // comes back.
    EXPECT_EQ(result.Status, STATUS_NOT_SUPPORTED);

    request = {};
    request.MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    request.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    result = sim::SendPnpRequest(child->Device, request);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    // Information carries a DEVICE_RELATIONS list built by the stack. The caller owns it, so the
    // test drops the object's reference and frees the list.
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(result.Information);
    ASSERT_EQ(list->Count, 1u);
    EXPECT_EQ(list->Objects[0], child->Device);
    ObDereferenceObject(list->Objects[0]);
    ExFreePoolWithTag(list, 0);

    // The answer is set before the notification, so the state the PnP manager asks for afterwards
    // reports PNP_DEVICE_NOT_DISABLEABLE.
    child->DeviceState = PNP_DEVICE_NOT_DISABLEABLE;
    request = {};
    request.MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
    request.Parameters.UsageNotification.InPath = TRUE;
    request.Parameters.UsageNotification.Type = DeviceUsageTypePaging;
    EXPECT_EQ(sim::SendPnpRequest(child->Device, request).Status, STATUS_SUCCESS);
    // The re-query caused by the child invalidating its state runs asynchronously. The test waits
    // for it before reading the log.
    sim::WaitForPlugPlay();
    // The logged relation type 4 is the TargetDeviceRelation query sent above. The final
    // QUERY_PNP_DEVICE_STATE is the re-query that follows the usage notification.
    EXPECT_EQ(drivers_.Log.Of("child0"), (Requests{"SET_LOCK", "QUERY_DEVICE_RELATIONS 4", "DEVICE_USAGE_NOTIFICATION",
                                                   "QUERY_PNP_DEVICE_STATE"}));
    EXPECT_EQ(Node(child->Device).DeviceState, (PNP_DEVICE_STATE)PNP_DEVICE_NOT_DISABLEABLE);
}

TEST_F(PlugPlay, SleepGoesChildrenFirstAndWakeParentsFirst) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    Child* child = AddChild();
    drivers_.Log.Clear();
    ASSERT_EQ(sim::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::SystemPowerState(), PowerSystemSleeping3);
    EXPECT_EQ(child->PowerState, PowerDeviceD3);
    // Queries go down each stack and then up to the bus. The sets then go child stack first: disk
    // S3, the device's D3 from disk down to child, child S3, and finally the bus.
    EXPECT_EQ(drivers_.Log.All(),
              (Requests{"disk0: QUERY_POWER S3", "child0: QUERY_POWER S3", "bus: QUERY_POWER S3", "disk0: SET_POWER S3",
                        "disk0: SET_POWER D3", "child0: SET_POWER D3", "child0: SET_POWER S3", "bus: SET_POWER S3"}));
    // Moving directly from S3 to hibernate is refused with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(sim::SetSystemPowerState(PowerSystemHibernate), STATUS_INVALID_DEVICE_STATE); // not from sleep

    drivers_.Log.Clear();
    ASSERT_EQ(sim::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(child->PowerState, PowerDeviceD0);
    // Waking runs the other way: the bus is set to S0 first, and then the child stack returns to
    // S0 and D0.
    EXPECT_EQ(drivers_.Log.All(), (Requests{"bus: SET_POWER S0", "disk0: SET_POWER S0", "disk0: SET_POWER D0",
                                            "child0: SET_POWER D0", "child0: SET_POWER S0"}));

    // A refused query sets the devices asked back to working, and the system stays there.
    child->QueryPowerAnswer = STATUS_UNSUCCESSFUL;
    drivers_.Log.Clear();
    EXPECT_EQ(sim::SetSystemPowerState(PowerSystemHibernate), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::SystemPowerState(), PowerSystemWorking);
    // The child refuses the S4 query, so the bus is never asked. The disk and child, which were
    // asked, are set back to S0 and D0.
    EXPECT_EQ(drivers_.Log.All(), (Requests{"disk0: QUERY_POWER S4", "child0: QUERY_POWER S4", "disk0: SET_POWER S0",
                                            "disk0: SET_POWER D0", "child0: SET_POWER D0", "child0: SET_POWER S0"}));
    for (const auto& e : drivers_.Log.Entries) EXPECT_EQ(e.Preset, STATUS_NOT_SUPPORTED) << e.Request;
}

// At power-off the shutdown notifications go first, then the shutdown power state, children first.
TEST_F(PlugPlay, ShutdownNotifiesThenSetsTheShutdownStateChildrenFirst) {
    pnptest::StartDrivers(machine_, &drivers_);
    StartBus();
    AddChild();
    drivers_.Log.Clear();
    machine_.Shutdown();
    // Only the bus receives SHUTDOWN. The S5 and D3 requests then follow the same child-first
    // order as sleep.
    EXPECT_EQ(drivers_.Log.All(), (Requests{"bus: SHUTDOWN", "disk0: SET_POWER S5", "disk0: SET_POWER D3",
                                            "child0: SET_POWER D3", "child0: SET_POWER S5", "bus: SET_POWER S5"}));
}

TEST_F(PlugPlay, DeletedRootDeviceIsRemovedWithItsChildren) {
    pnptest::StartDrivers(machine_, &drivers_);
    PDEVICE_OBJECT pdo = StartBus();
    Child* child = AddChild();
    drivers_.Log.Clear();
    ASSERT_EQ(sim::DeleteRootDevice(path_), STATUS_SUCCESS);
    // Once deleted, the root device can no longer be found by its instance path.
    EXPECT_EQ(sim::RootDevice(path_), nullptr);
    // The bus passes its removal down; its child, whose bus no longer runs, goes first.
    EXPECT_EQ(drivers_.Log.All(), (Requests{"disk0: SURPRISE_REMOVAL", "child0: SURPRISE_REMOVAL", "disk0: REMOVE",
                                            "child0: REMOVE", "bus: SURPRISE_REMOVAL", "bus: REMOVE"}));
    EXPECT_FALSE(child->Deleted); // still the bus's: reported again if the bus comes back
    // The bus's function device record is cleared after its REMOVE.
    EXPECT_EQ(drivers_.BusFdo, nullptr);
    (void)pdo;
}

} // namespace
