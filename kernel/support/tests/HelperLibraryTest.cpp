// Start and teardown of the library: the driver's identity, the process context, pools, tagged references,
// and the failure paths of every allocation the start makes.
#include "SupportTest.h"

#include "DriverContext.h"
#include "DriverObjectExtension.h"
#include "HelperLibrary.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "ProcessContext.h"
#include "TaggedReference.h"

#include <sim/Hooks.h>

#include <filesystem>

namespace {

const std::u16string kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
const std::u16string kWindowsDirectory = u"\\Device\\HarddiskVolume1\\Windows";

class StartTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // A fresh driver's state: nothing recorded, no tagged routines looked up yet.
        DriverObject = nullptr;
        KernelCodeAddress = nullptr;
        ReferenceWithTagRoutine = nullptr;
        DereferenceWithTagRoutine = nullptr;
        ReferenceByHandleWithTagRoutine = nullptr;
    }
    void Release() override { ShutdownHelperLibrary(); }

    PDRIVER_OBJECT LoadDriver(const std::u16string& service = u"SupportTest") {
        EXPECT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, service), STATUS_SUCCESS);
        return Machine().Driver(service);
    }

    // A machine whose system volume has no drive letter yet, as for a boot-start load that comes too early.
    static void HideSystemRoot() {
        UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\GLOBAL??\\C:");
        ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    }

    // Stands in for the system paths, for the steps tested on their own.
    void SetWindowsDirectory() {
        UNICODE_STRING windows{(USHORT)(kWindowsDirectory.size() * 2), (USHORT)(kWindowsDirectory.size() * 2),
                               const_cast<PWSTR>(kWindowsDirectory.data())};
        ASSERT_EQ(DuplicateUnicodeString(&SystemRootPath, &windows), STATUS_SUCCESS);
    }

    static std::u16string DriverFileName() {
        std::string name = std::filesystem::path(SUPPORT_TEST_DRIVER).filename().string();
        return std::u16string(name.begin(), name.end());
    }
};

TEST_F(StartTest, StartBeforeTheSystemPathsExistEndsTooEarlyWithThePoolsMade) {
    PDRIVER_OBJECT driver = LoadDriver();
    ASSERT_NE(driver, nullptr);
    PEPROCESS process = PsGetCurrentProcess();
    LONG_PTR references = ObGetObjectPointerCount(process);
    HideSystemRoot();

    EXPECT_EQ(InitHelperLibrary(driver, nullptr), STATUS_REINITIALIZATION_NEEDED);
    EXPECT_NE(HolderPool, nullptr);
    EXPECT_NE(MappingPool, nullptr);
    EXPECT_NE(ChainPool, nullptr);
    EXPECT_EQ(sim::LivePoolBlocks("Xlal").size(), 3u);
    EXPECT_EQ(DriverObject, driver);
    EXPECT_EQ(KernelCodeAddress, reinterpret_cast<PVOID>(driver->MajorFunction[IRP_MJ_CREATE]));
    EXPECT_NE(IoGetDriverObjectExtension(driver, nullptr), nullptr) << "the extension stays";
    // The steps that ended too early gave back what they built.
    EXPECT_EQ(ServiceKeyPath, nullptr);
    EXPECT_EQ(DriverImagePath, nullptr);
    EXPECT_EQ(SystemRootPath, nullptr);
    EXPECT_EQ(NtdllImageRecord, nullptr) << "ntdll is looked for in System32";
    EXPECT_EQ(SystemProcess, process) << "the kernel module was found, so the process context stays";
    EXPECT_NE(KernelModuleName, nullptr);

    ShutdownHelperLibrary();
    EXPECT_EQ(ObGetObjectPointerCount(process), references);
    EXPECT_EQ(HolderPool, nullptr);
    EXPECT_TRUE(sim::LivePoolBlocks("X").empty());
    EXPECT_EQ(PoolAllocateRoutine, &AllocatePoolBlock) << "the allocator stays installed";
}

// Every allocation the start makes, the library's and the kernel's on its behalf (files, requests, the
// driver-object extension).
uint64_t StartAllocations() { return sim::PoolAllocationCount(0); }

TEST_F(StartTest, EveryFailedAllocationOfTheStartIsReportedAndLeavesNothingAfterShutdown) {
    PDRIVER_OBJECT clean = LoadDriver(u"SupportClean");
    sim::WaitForIdle(); // the machine's own threads have all taken their references on the System process
    PEPROCESS process = PsGetCurrentProcess();
    LONG_PTR references = ObGetObjectPointerCount(process);
    uint64_t before = StartAllocations();
    ASSERT_EQ(InitHelperLibrary(clean, nullptr), STATUS_SUCCESS);
    uint64_t allocations = StartAllocations() - before;
    ShutdownHelperLibrary();
    ASSERT_GE(allocations, 6u);
    ASSERT_EQ(ObGetObjectPointerCount(process), references);

    // A fresh driver object each time, so that its extension is allocated again. The loop ends with the
    // first start that makes fewer allocations than the one made to fail: that start ran untouched.
    for (uint64_t nth = 1;; nth++) {
        ASSERT_LT(nth, allocations * 4) << "the start keeps allocating more";
        PDRIVER_OBJECT driver = LoadDriver(u"SupportFault" + std::u16string(1, (char16_t)(u'A' + nth % 26)) +
                                           std::u16string(1, (char16_t)(u'A' + nth / 26)));
        ASSERT_NE(driver, nullptr);
        uint64_t start = StartAllocations();
        sim::FailPoolAllocation(0, nth);
        NTSTATUS status = InitHelperLibrary(driver, nullptr);
        bool faultHit = StartAllocations() - start >= nth;
        sim::ClearPoolFaults();
        // A failed allocation either fails the start or lands where the start tolerates it (a long-name
        // lookup that keeps the short name); a start that succeeds is complete.
        if (!faultHit) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        if (NT_SUCCESS(status)) {
            EXPECT_NE(DriverImagePath, nullptr) << "allocation " << nth;
            EXPECT_NE(NtdllImageRecord, nullptr) << "allocation " << nth;
            EXPECT_NE(KernelModuleName, nullptr) << "allocation " << nth;
        }
        ShutdownHelperLibrary();
        auto left = sim::LivePoolBlocks("X");
        EXPECT_TRUE(left.empty()) << "allocation " << nth << " left:" << DescribeBlocks(left);
        EXPECT_EQ(ObGetObjectPointerCount(process), references) << "allocation " << nth;
        if (!faultHit) break;
    }
}

TEST_F(StartTest, TaggedReferencesAreUsedOnlyWhenTheKernelExportsThem) {
    for (bool exported : {true, false}) {
        SCOPED_TRACE(exported ? "tagged routines exported" : "tagged routines hidden");
        ReferenceWithTagRoutine = nullptr; // a driver loaded on this kernel starts without them
        DereferenceWithTagRoutine = nullptr;
        ReferenceByHandleWithTagRoutine = nullptr;
        if (!exported) {
            sim::HideSystemRoutine(u"ObfReferenceObjectWithTag");
            sim::HideSystemRoutine(u"ObfDereferenceObjectWithTag");
            sim::HideSystemRoutine(u"ObReferenceObjectByHandleWithTag");
        }
        PDRIVER_OBJECT driver = LoadDriver(exported ? u"Tagged" : u"Untagged");
        sim::WaitForIdle();
        PEPROCESS process = PsGetCurrentProcess();
        LONG_PTR references = ObGetObjectPointerCount(process);
        uint64_t tagged = sim::TaggedReferenceCallCount();

        EXPECT_EQ(InitHelperLibrary(driver, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ReferenceWithTagRoutine != nullptr, exported);
        EXPECT_EQ(DereferenceWithTagRoutine != nullptr, exported);
        EXPECT_EQ(ReferenceByHandleWithTagRoutine != nullptr, exported);
        uint64_t afterStart = sim::TaggedReferenceCallCount();
        LONG_PTR held = ObGetObjectPointerCount(process); // the library holds the System process now

        EXPECT_EQ(ReferenceObjectTagged(process), STATUS_SUCCESS);
        EXPECT_EQ(ObGetObjectPointerCount(process), held + 1);
        EXPECT_EQ(DereferenceObjectTagged(process), STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ReferenceObjectByHandleTagged(NtCurrentProcess(), PROCESS_ALL_ACCESS, *PsProcessType, KernelMode,
                                                &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(object, process);
        EXPECT_EQ(DereferenceObjectTagged(object), STATUS_SUCCESS);
        EXPECT_EQ(sim::TaggedReferenceCallCount() - afterStart, exported ? 4u : 0u);
        ShutdownHelperLibrary();

        EXPECT_EQ(ObGetObjectPointerCount(process), references);
        if (!exported) {
            EXPECT_EQ(sim::TaggedReferenceCallCount(), tagged) << "start and teardown too";
        }
    }
}

TEST_F(StartTest, DriverContextBuildsTheIdentityAndASecondCallFindsTheExtension) {
    PDRIVER_OBJECT driver = LoadDriver();
    SetWindowsDirectory();
    PVOID defaultCreate = reinterpret_cast<PVOID>(driver->MajorFunction[IRP_MJ_CREATE]);

    ASSERT_EQ(InitDriverContext(driver), STATUS_SUCCESS);
    ASSERT_NE(ServiceKeyPath, nullptr);
    ASSERT_NE(DriverImagePath, nullptr);
    EXPECT_EQ(Text(&ServiceKeyPath->String), kServicesKey + u"SupportTest");
    EXPECT_EQ(Text(&DriverImagePath->String), kWindowsDirectory + u"\\System32\\drivers\\" + DriverFileName());
    PVOID extension = IoGetDriverObjectExtension(driver, nullptr);
    ASSERT_NE(extension, nullptr);

    // The driver has set its own routine by now; the kernel's address is not recorded again.
    driver->MajorFunction[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP) -> NTSTATUS { return STATUS_SUCCESS; };
    EXPECT_EQ(InitDriverContext(driver), STATUS_SUCCESS) << "an existing extension counts as success";
    EXPECT_EQ(IoGetDriverObjectExtension(driver, nullptr), extension);
    EXPECT_EQ(KernelCodeAddress, defaultCreate);
    EXPECT_EQ(Text(&ServiceKeyPath->String), kServicesKey + u"SupportTest");
}

TEST_F(StartTest, DriverContextRefusesDriversWithoutAUsableIdentity) {
    PDRIVER_OBJECT driver = LoadDriver();
    SetWindowsDirectory();
    auto* loaderEntry = static_cast<PKLDR_DATA_TABLE_ENTRY>(driver->DriverSection);
    const USHORT nameLength = loaderEntry->FullDllName.Length;
    struct Case {
        const char* What;
        bool NoDriver;
        bool NoLoaderEntry;
        USHORT NameLength;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"no driver object", true, false, nameLength, STATUS_INVALID_PARAMETER},
        {"no loader entry", false, true, nameLength, STATUS_INVALID_PARAMETER},
        {"empty image name", false, false, 0, STATUS_OBJECT_NAME_INVALID},
        {"one-byte image name", false, false, 1, STATUS_OBJECT_NAME_INVALID},
        {"odd image name", false, false, (USHORT)(nameLength - 1), STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        driver->DriverSection = c.NoLoaderEntry ? nullptr : loaderEntry;
        loaderEntry->FullDllName.Length = c.NameLength;
        EXPECT_EQ(InitDriverContext(c.NoDriver ? nullptr : driver), c.Expected);
        EXPECT_EQ(ServiceKeyPath, nullptr);
        EXPECT_EQ(DriverImagePath, nullptr);
    }
    driver->DriverSection = loaderEntry;
    loaderEntry->FullDllName.Length = nameLength;
}

NTSTATUS g_AddDeviceStatus = STATUS_NO_SUCH_DEVICE;
PDEVICE_OBJECT g_AddDeviceArgument;

NTSTATUS RecordAddDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
    g_AddDeviceArgument = PhysicalDeviceObject;
    return g_AddDeviceStatus;
}

TEST_F(StartTest, AddDeviceDispatchForwardsOnlyOnceTheRoutineIsStored) {
    PDRIVER_OBJECT driver = LoadDriver();
    InitDriverContext(driver); // ends too early without system paths, but the extension is allocated
    auto* extension = static_cast<DriverObjectExtension*>(IoGetDriverObjectExtension(driver, nullptr));
    ASSERT_NE(extension, nullptr);
    DEVICE_OBJECT physical{};

    EXPECT_EQ(AddDeviceDispatch(driver, &physical), STATUS_PROCEDURE_NOT_FOUND);
    extension->AddDevice = RecordAddDevice;
    EXPECT_EQ(AddDeviceDispatch(driver, &physical), g_AddDeviceStatus);
    EXPECT_EQ(g_AddDeviceArgument, &physical);
}

TEST_F(StartTest, SystemProcessIsHeldWithAKernelHandleAndLetGoAgain) {
    PDRIVER_OBJECT driver = LoadDriver();
    PEPROCESS process = PsGetCurrentProcess();
    LONG_PTR references = ObGetObjectPointerCount(process);

    ASSERT_EQ(OpenSystemProcess(process), STATUS_SUCCESS);
    EXPECT_EQ(SystemProcess, process);
    EXPECT_EQ(SystemProcessInformation.UniqueProcessId, (ULONG_PTR)PsGetProcessId(process));
    PVOID object = nullptr;
    HANDLE handle = SystemProcessHandle;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, PROCESS_ALL_ACCESS, *PsProcessType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, process);
    ObfDereferenceObject(object);

    // Opening again lets go of the process held so far; NULL only lets go.
    ASSERT_EQ(OpenSystemProcess(process), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsProcessType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    ASSERT_EQ(OpenSystemProcess(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SystemProcess, nullptr);
    EXPECT_EQ(SystemProcessHandle, nullptr);
    EXPECT_EQ(ObGetObjectPointerCount(process), references);

    // Without System32 ntdll cannot be looked for yet, but the kernel module is found: the context stays.
    InitDriverContext(driver); // records the kernel address the module lookup is for
    ASSERT_NE(KernelCodeAddress, nullptr);
    EXPECT_EQ(InitProcessContext(), STATUS_SUCCESS);
    EXPECT_EQ(SystemProcess, process);
    EXPECT_EQ(NtdllImageRecord, nullptr);
    EXPECT_NE(KernelModuleName, nullptr);
    ReleaseProcessContext();
    EXPECT_EQ(SystemProcess, nullptr);
    EXPECT_EQ(KernelModuleName, nullptr);
    EXPECT_EQ(ObGetObjectPointerCount(process), references);
}

} // namespace
