// Device interfaces: registration, arrival and removal notifications, existing interfaces, unregistering.
#include "EchoControl.h"

#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Interface class that the notifications below register for. The link returned for it must contain
// this GUID's braced, upper-case text.
constexpr GUID kClass = {0x410BD25B, 0x6960, 0x4D94, {0xA1, 0x60, 0xDF, 0xBC, 0x95, 0x99, 0xC5, 0x06}};
// A second class, distinct from kClass. Enabling its interface must give a kClass registration no
// call.
constexpr GUID kOtherClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Collects what Record is told. Events is guarded by Lock for later inspection, Calls is counted
// atomically so WaitForCalls can poll it, and Seen is set after each call to wake a waiter.
struct Recorder {
    std::mutex Lock;
    std::vector<std::pair<bool, std::u16string>> Events; // (arrival, link)
    // The fixture, or the test that owns the Recorder, initialises this as a synchronization
    // event. Each set wakes one wait and then resets, which is why WaitForCalls rechecks Calls in
    // a loop.
    KEVENT Seen;
    std::atomic<int> Calls{0};
};

// Notification callback. It stores whether the change was an arrival, along with the symbolic
// link. It copies Length / 2 UTF-16 units because UNICODE_STRING lengths are in bytes and the
// buffer need not end in a null.
NTSTATUS Record(PVOID structure, PVOID context) {
    auto* n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(structure);
    auto* r = static_cast<Recorder*>(context);
    {
        std::lock_guard<std::mutex> guard(r->Lock);
        r->Events.emplace_back(n->Event == GUID_DEVICE_INTERFACE_ARRIVAL,
                               std::u16string(n->SymbolicLinkName->Buffer, n->SymbolicLinkName->Length / 2));
    }
    // The count rises only after the event is stored. A waiter that sees Calls reach n therefore
    // finds at least n entries in Events.
    r->Calls++;
    // Set after the count, so a waiter woken here sees the new value.
    KeSetEvent(&r->Seen, 0, FALSE);
    return STATUS_SUCCESS;
}

// Each test gets a fresh machine with the Echo driver loaded and one named device object, on which
// the tests register interfaces.
class DeviceInterfaces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
        driver = machine.Driver(u"Echo");
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Pdo1");
        ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
        // Cleared the way a driver does once it has created a device, so that opens through the
        // device's interface links are not refused.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        KeInitializeEvent(&recorder.Seen, SynchronizationEvent, FALSE);
    }
    void TearDown() override {
        // A test that deletes the device itself sets pdo to null, so the device is not deleted
        // twice. WaitForIdle then lets queued notification work end before the machine and the
        // recorder are destroyed.
        if (pdo) IoDeleteDevice(pdo);
        sim::WaitForIdle();
    }
    // Blocks until the callback has run at least n times in all. Seen auto-resets and can be set
    // between the check and the wait, so the count, not the event, decides when to stop.
    void WaitForCalls(int n) {
        while (recorder.Calls.load() < n) KeWaitForSingleObject(&recorder.Seen, Executive, KernelMode, FALSE, nullptr);
    }
    sim::Machine machine;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    Recorder recorder;
};

TEST_F(DeviceInterfaces, ArrivalRemovalAndTheLink) {
    PVOID entry = nullptr;
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, (PVOID)&kClass, driver, Record,
                                             &recorder, &entry),
              STATUS_SUCCESS);
    UNICODE_STRING link{}, again{}, other{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_SUCCESS);
    // Registering the same class on the same device a second time must return an equal link.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &again), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualUnicodeString(&link, &again, FALSE)) << "registering again gives the same name";
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kOtherClass, nullptr, &other), STATUS_SUCCESS);
    // The comparison ignores case, so the two classes' links must differ in more than letter case.
    EXPECT_FALSE(RtlEqualUnicodeString(&link, &other, TRUE));
    std::u16string name(link.Buffer, link.Length / 2);
    EXPECT_EQ(name.rfind(u"\\??\\", 0), 0u);
    EXPECT_NE(name.find(u"{410BD25B-6960-4D94-A160-DFBC9599C506}"), std::u16string::npos);

    PFILE_OBJECT file;
    PDEVICE_OBJECT found;
    // Registered but not yet enabled, the link resolves to nothing.
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &found), STATUS_OBJECT_NAME_NOT_FOUND)
        << "not enabled yet";
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling a link that is already enabled reports STATUS_OBJECT_NAME_EXISTS instead of a
    // second arrival.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&other, TRUE), STATUS_SUCCESS); // another class: not reported
    // Only the kClass arrival counts here. The kOtherClass enable is filtered out by the
    // registration's class.
    WaitForCalls(1);
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, pdo);
    // Drops the reference that IoGetDeviceObjectPointer took on the file object.
    ObDereferenceObject(file);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    WaitForCalls(2);
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    // Gives any further notification time to be delivered before Events is required to hold
    // exactly two entries.
    sim::WaitForIdle();
    {
        std::lock_guard<std::mutex> guard(recorder.Lock);
        ASSERT_EQ(recorder.Events.size(), 2u);
        EXPECT_TRUE(recorder.Events[0].first);
        EXPECT_EQ(recorder.Events[0].second, name);
        EXPECT_FALSE(recorder.Events[1].first);
    }
    // Once this returns, the callback must not run again. Re-enabling the link below checks that.
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    sim::WaitForIdle();
    EXPECT_EQ(recorder.Calls.load(), 2) << "nothing after unregistering";
    // Deleting the device takes its interfaces and their links with it.
    IoDeleteDevice(pdo);
    pdo = nullptr;
    // The link went away with the device, so changing its state finds no name.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    // IoRegisterDeviceInterface allocated all three strings, and the test frees them.
    RtlFreeUnicodeString(&link);
    RtlFreeUnicodeString(&again);
    RtlFreeUnicodeString(&other);
}

TEST_F(DeviceInterfaces, ExistingInterfacesArriveBeforeRegistrationReturns) {
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Lets the enable's notification work finish, so the registrations below can only learn of
    // this interface as an existing one.
    sim::WaitForIdle();
    PVOID without = nullptr, with = nullptr;
    Recorder late;
    KeInitializeEvent(&late.Seen, SynchronizationEvent, FALSE);
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, (PVOID)&kClass, driver, Record,
                                             &late, &without),
              STATUS_SUCCESS);
    // Without the include-existing flag, an interface that is already enabled produces no call.
    EXPECT_EQ(late.Calls.load(), 0);
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                             PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, (PVOID)&kClass,
                                             driver, Record, &recorder, &with),
              STATUS_SUCCESS);
    // With the flag, the existing interface's arrival is delivered before the registration
    // returns. The count is therefore read here without any wait.
    EXPECT_EQ(recorder.Calls.load(), 1);
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(without), STATUS_SUCCESS);
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(with), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
}

// Entered and Release are initialised as notification events. Once set they stay set, so a wait
// that starts late still passes.
struct Blocker {
    KEVENT Entered, Release;
    std::atomic<bool> Finished{false};
};

// Signals that it has started, then holds the notification thread until the test sets Release.
// Finished becomes true only after the release.
NTSTATUS Block(PVOID, PVOID context) {
    auto* b = static_cast<Blocker*>(context);
    KeSetEvent(&b->Entered, 0, FALSE);
    KeWaitForSingleObject(&b->Release, Executive, KernelMode, FALSE, nullptr);
    b->Finished = true;
    return STATUS_SUCCESS;
}

// Unregistering waits for a callback that is running on another thread.
TEST_F(DeviceInterfaces, UnregisterWaitsForRunningCallbacks) {
    Blocker blocker;
    KeInitializeEvent(&blocker.Entered, NotificationEvent, FALSE);
    KeInitializeEvent(&blocker.Release, NotificationEvent, FALSE);
    PVOID entry = nullptr;
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, (PVOID)&kClass, driver, Block,
                                             &blocker, &entry),
              STATUS_SUCCESS);
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // From here the callback is running on the notification thread, and it stays there until
    // Release is set.
    KeWaitForSingleObject(&blocker.Entered, Executive, KernelMode, FALSE, nullptr);
    std::atomic<bool> returned{false};
    // Written by the unregister thread and read only after join, which orders the two accesses.
    bool finishedFirst = false;
    std::thread unregister([&] {
        EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
        finishedFirst = blocker.Finished.load();
        returned = true;
    });
    // 20 ms gives an unregister that did not wait time to return. A flag that is still false shows
    // that it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    KeSetEvent(&blocker.Release, 0, FALSE);
    unregister.join();
    // The callback had finished when the unregister returned.
    EXPECT_TRUE(finishedFirst);
    RtlFreeUnicodeString(&link);
}

// What registrations are told: the arrivals, and those whose links did not open in the callback.
struct Opener {
    // Arrivals counts every arrival call. Unopened counts those whose link did not resolve inside
    // the callback, and it must stay zero.
    std::atomic<int> Arrivals{0}, Unopened{0};
};

// Ignores removals. For an arrival, it opens the link at once, inside the callback, and releases
// the file object, counting each open that fails.
NTSTATUS OpenArrived(PVOID structure, PVOID context) {
    auto* n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(structure);
    auto* o = static_cast<Opener*>(context);
    if (!(n->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) return STATUS_SUCCESS;
    o->Arrivals++;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(IoGetDeviceObjectPointer(n->SymbolicLinkName, FILE_READ_ATTRIBUTES, &file, &device))) {
        ObDereferenceObject(file);
    } else {
        o->Unopened++;
    }
    return STATUS_SUCCESS;
}

// Interfaces enabled one after another while another thread registers for their class again and again,
// existing interfaces included: every arrival's link opens in the callback, also that of an interface
// enabled just as the registration looked at the existing ones. A driver waiting for one (as the disk bus
// waits for its child's disk) would otherwise miss it for good.
TEST_F(DeviceInterfaces, AnInterfaceArrivingWhileADriverRegistersOpensInTheCallback) {
    constexpr int kDevices = 1000;
    std::vector<PDEVICE_OBJECT> devices;
    std::vector<UNICODE_STRING> links(kDevices);
    // Each device gets its own name and a kClass interface that is registered but not yet enabled.
    for (int i = 0; i < kDevices; i++) {
        std::string text = "\\Device\\Interfaced" + std::to_string(i);
        std::u16string wide(text.begin(), text.end());
        // UNICODE_STRING lengths are in bytes, two per UTF-16 unit. wide outlives the
        // IoCreateDevice call that reads it.
        UNICODE_STRING name{(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2), wide.data()};
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices.push_back(device);
        ASSERT_EQ(IoRegisterDeviceInterface(device, &kClass, nullptr, &links[i]), STATUS_SUCCESS);
    }
    Opener opener;
    std::atomic<bool> enabled{false};
    // Registers with existing interfaces included, then unregisters at once, over and over, so
    // that registrations keep overlapping the enables below.
    std::thread registering([&] {
        while (!enabled) {
            PVOID entry = nullptr;
            EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                     PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                     (PVOID)&kClass, driver, OpenArrived, &opener, &entry),
                      STATUS_SUCCESS);
            EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
        }
    });
    // The enables run one by one on this thread. A registration can see each one as a new arrival,
    // as an existing interface, or as both.
    for (UNICODE_STRING& link : links) EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    enabled = true;
    registering.join();
    sim::WaitForIdle();
    // Every registration reports the interfaces already enabled as well as the new ones, so the
    // test expects more arrivals than there are devices.
    EXPECT_GT(opener.Arrivals.load(), kDevices);
    // Every reported link opened, including that of an interface enabled while a registration was
    // collecting the existing ones.
    EXPECT_EQ(opener.Unopened.load(), 0);
    for (int i = 0; i < kDevices; i++) {
        RtlFreeUnicodeString(&links[i]);
        IoDeleteDevice(devices[i]);
    }
}

} // namespace
