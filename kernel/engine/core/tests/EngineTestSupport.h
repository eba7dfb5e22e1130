// Fixtures of the engine core's tests: a machine with the bus double loaded, the engine started by the
// test itself (so that its state can be looked at), user-mode callers of the control device, and nothing
// of the engine's left behind after a failed start.
#pragma once

#include "EngineClient.h"
#include "EngineProtocol.h"
#include "EngineStart.h"
#include "EngineState.h"
#include "FakeBusControl.h"
#include "LibraryState.h"
#include "VolumeLifecycle.h"

#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The volume a handle names while it is in service; the test keeps no reference, knowing it stays.
inline VolumeObject* VolumeOfHandle(uint64_t handle) {
    VolumeObject* volume = ReferenceVolumeByHandle(handle);
    if (volume) DereferenceVolume(volume);
    return volume;
}

inline const std::u16string kEngineService = u"MEMVEngine";
inline const std::u16string kBusService = u"MEMDPort";

// The engine's and the support library's blocks ('X' and 'V' tags) that are alive now and were not in
// Before (a snapshot taken with the same call); earlier boots' and the machine's own blocks are left out.
inline std::vector<const void*> EngineBlockAddresses() {
    std::vector<const void*> addresses;
    for (const char* prefix : {"X", "V"}) {
        for (const auto& block : sim::LivePoolBlocks(prefix)) addresses.push_back(block.Address);
    }
    return addresses;
}
inline std::string DescribeNewEngineBlocks(const std::vector<const void*>& before) {
    std::ostringstream text;
    for (const char* prefix : {"X", "V"}) {
        for (const auto& block : sim::LivePoolBlocks(prefix)) {
            bool old = false;
            for (const void* address : before) old = old || address == block.Address;
            if (!old) text << " '" << sim::TagText(block.Tag) << "' " << block.Size;
        }
    }
    return text.str();
}

inline NTSTATUS SendToDevice(const char16_t* deviceName, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information = nullptr) {
    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(deviceName) * 2),
                        (USHORT)(std::char_traits<char16_t>::length(deviceName) * 2), const_cast<PWSTR>(deviceName)};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength, output, outputLength,
                                             FALSE, &done, &iosb);
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
        if (information) *information = iosb.Information;
    }
    ObDereferenceObject(file);
    return status;
}

inline NTSTATUS SetBusAnswer(ULONG mode, NTSTATUS answer = STATUS_SUCCESS) {
    FakeBusAnswer record{mode, answer};
    return SendToDevice(u"\\Device\\QuillbarrowDisk", IOCTL_FAKEBUS_SET_ANSWER, &record, sizeof(record), nullptr, 0);
}

inline FakeBusRegistration BusRegistration() {
    FakeBusRegistration record{};
    EXPECT_EQ(
        SendToDevice(u"\\Device\\QuillbarrowDisk", IOCTL_FAKEBUS_GET_REGISTRATION, nullptr, 0, &record, sizeof(record)),
        STATUS_SUCCESS);
    return record;
}

// Opens a kernel object by name from kernel mode: whether it exists.
inline NTSTATUS OpenKeyByPath(const std::u16string& path, HANDLE* key) {
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWSTR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(key, KEY_READ, &attributes);
}

inline const std::u16string kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MEMVEngine";

// A user-mode handle on the control device (the engine client's), and requests whose reply is not looked at.
struct ControlClient : engineclient::EngineClient {
    using engineclient::EngineClient::Send;
    NTSTATUS Send(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, ULONG_PTR* returned = nullptr) {
        std::vector<uint8_t> output(outputLength + 8);
        return Send(code, input, outputLength ? output.data() : nullptr, outputLength, returned);
    }
};

// Each machine loads the driver image afresh: the support library's state of an engine started on an
// earlier machine (which is gone without the engine's teardown, as at power-off) starts out empty again.
inline void ForgetDriverImage() {
    ReferenceWithTagRoutine = nullptr;
    DereferenceWithTagRoutine = nullptr;
    ReferenceByHandleWithTagRoutine = nullptr;
    DriverObject = nullptr;
    ServiceKeyPath = nullptr;
    DriverImagePath = nullptr;
    KernelCodeAddress = nullptr;
    SystemProcess = nullptr;
    SystemProcessHandle = nullptr;
    SystemProcessInformation = {};
    NtdllImageRecord = nullptr;
    KernelModuleName = nullptr;
    SystemVolumeName = nullptr;
    SystemVolumeDosName = nullptr;
    SystemRootPath = nullptr;
    System32Path = nullptr;
    DriversPath = nullptr;
    HolderPool = nullptr;
    MappingPool = nullptr;
    ChainPool = nullptr;
}

// A machine with the bus double; the engine is started by StartEngineNow on a do-nothing driver object
// that carries the engine's service name.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(sim::MachineOptions{}); }

    void Boot(sim::MachineOptions options, bool withBus = true) {
        m_Machine.reset();
        ForgetDriverImage();
        m_Machine = std::make_unique<sim::Machine>(options);
        if (withBus) {
            ASSERT_EQ(m_Machine->LoadDriver(FAKE_BUS_DRIVER, kBusService), STATUS_SUCCESS);
        }
        ASSERT_EQ(m_Machine->LoadDriver(ENGINE_HOST_DRIVER, kEngineService), STATUS_SUCCESS);
    }

    void TearDown() override { sim::ClearPoolFaults(); }

    NTSTATUS StartEngineNow() {
        UNICODE_STRING path{(USHORT)(kServiceKey.size() * 2), (USHORT)(kServiceKey.size() * 2),
                            const_cast<PWSTR>(kServiceKey.data())};
        return StartEngine(Driver(), &path);
    }

    PDRIVER_OBJECT Driver() const { return m_Machine->Driver(kEngineService); }
    sim::Machine& Machine() { return *m_Machine; }
    void Reboot(const std::string& folder, bool withBus = true) {
        sim::MachineOptions options;
        options.Folder = folder;
        Boot(options, withBus);
    }

private:
    std::unique_ptr<sim::Machine> m_Machine;
};

// An engine started for the test, with the bus accepting. The start's last step, the boot auto-mount, is a
// work item that reads the stored disks; the test begins once it has run, so that its reads neither see
// what the test stores nor take the test's injected allocation faults.
class StartedEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
        sim::WaitForIdle();
    }
};
