// Each check of the machine's verifier stops the machine with Windows' code.
#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/Verifier.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Describes one verifier check. Body runs inside a fresh machine in a death-test child, and
// Expected is the regular expression that the child's output must match.
struct StopCase {
    const char* Name;
    std::function<void()> Body;
    const char* Expected;
};

// The first IoCompleteRequest completes the IRP normally; the second, on the same IRP, is the one
// that must stop the machine. IoSetNextIrpStackLocation moves onto the IRP's only stack location
// so that there is a current location to complete.
void CompleteTwice() {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteWithCancelRoutine() {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    // The lambda captures nothing, so it converts to the cancel routine pointer. It is still set
    // when the IRP completes.
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Runs each case in its own death-test child with its own machine, so one stop cannot affect the
// next case. Every regex starts with the STOP code, and cases that share a code add text to tell
// them apart.
TEST(VerifierDeath, EachCheckStops) {
    const StopCase cases[] = {
        {"wait at DISPATCH_LEVEL",
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         },
         "STOP: 0x0000000A .*waiting at DISPATCH_LEVEL"},
        {"release a spin lock not held",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         },
         "STOP: 0x00000010 "},
        {"release a mutex not owned",
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             KeReleaseMutex(&mutex, FALSE);
         },
         "STOP: 0x00000011 "},
        {"complete an IRP twice", CompleteTwice, "STOP: 0x00000044 "},
        {"complete an IRP with its cancel routine set", CompleteWithCancelRoutine, "STOP: 0x00000048 "},
        {"free a pool block twice",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT');
             ExFreePoolWithTag(p, 0);
             ExFreePoolWithTag(p, 0);
         },
         "STOP: 0x000000C2 .*double free"},
        {"free a pool block with the wrong tag",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT');
             ExFreePoolWithTag(p, 'gorW');
         },
         "STOP: 0x000000C2 .*wrong tag"},
        {"paged pool at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
         },
         "STOP: 0x0000000A "},
        {"pageable code at DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             PAGED_CODE();
         },
         "STOP: 0x0000000A .*pageable code called above APC_LEVEL"},
        {"corrupt list link",
         [] {
             LIST_ENTRY head, a;
             InitializeListHead(&head);
             InsertTailList(&head, &a);
             // Pointing a's back link at itself breaks the pairing of head and a, so
             // RemoveEntryList's link check fails fast instead of unlinking.
             a.Blink = &a;
             RemoveEntryList(&a);
         },
         "STOP: 0x00000003 .*fail fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_DEATH(
            {
                sim::Machine machine;
                c.Body();
            },
            c.Expected);
    }
}

// PAGED_CODE must pass at passive and at APC level. The saved IRQL is restored before the machine
// is destroyed.
TEST(Verifier, PageableCodeRunsUpToApcLevel) {
    sim::Machine machine;
    PAGED_CODE();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    PAGED_CODE();
    KeLowerIrql(old);
}

// The report handler is set before the machine is created and read after its destructor has run. A
// block that was freed must not be reported, so exactly one report, for the leaked block with size
// 24, is expected.
TEST(Verifier, PoolLeftAtShutdownIsReported) {
    std::vector<std::string> reports;
    sim::SetReportHandler([&](const std::string& text) { reports.push_back(text); });
    PVOID leaked;
    {
        sim::Machine machine;
        leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 24, 'kaeL');
        PVOID freed = ExAllocatePoolWithTag(NonPagedPoolNx, 24, 'eerF');
        ExFreePoolWithTag(freed, 0);
    }
    // The handler captures reports by reference, so it is replaced before reports goes out of
    // scope; the new handler turns any later report into a test failure.
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("'Leak' size 24"), std::string::npos) << reports[0];
    sim::Machine cleanup;
    ExFreePoolWithTag(leaked, 0);
}

} // namespace
