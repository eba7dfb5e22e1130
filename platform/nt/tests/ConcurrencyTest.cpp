// Spin locks, events and mutexes under contention (meant for ThreadSanitizer).
#include <sim/Machine.h>
#include <sim/Pool.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Concurrency, SpinLockAndMutexSerialiseUpdates) {
    sim::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    long counters[3] = {0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                counters[0]++;
                KeReleaseSpinLock(&lock, irql);
                KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
                counters[1]++;
                KeReleaseMutex(&mutex, FALSE);
                ExAcquireFastMutex(&fast);
                counters[2]++;
                ExReleaseFastMutex(&fast);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (long c : counters) EXPECT_EQ(c, 6 * 2000);
}

TEST(Concurrency, SynchronizationEventHandsOffOneAtATime) {
    sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; t++) {
        waiters.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            woken++;
        });
    }
    for (int i = 1; i <= 4; i++) {
        KeSetEvent(&event, 0, FALSE);
        while (woken.load() < i) std::this_thread::yield();
        EXPECT_EQ(woken.load(), i);
    }
    for (auto& t : waiters) t.join();
}

// Handle lookups on many threads while another thread opens and closes handles of the same table: every
// lookup of the held handle finds its own object, and a closed handle is refused, never half-found.
TEST(Concurrency, HandleLookupsRaceOpensAndCloses) {
    sim::Machine machine;
    PVOID process = PsGetCurrentProcess();
    HANDLE held = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_ALL_ACCESS, *PsProcessType, KernelMode,
                                    &held),
              STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<HANDLE> churning{nullptr};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                PVOID object = nullptr;
                if (ObReferenceObjectByHandle(held, SYNCHRONIZE, *PsProcessType, KernelMode, &object, nullptr) !=
                        STATUS_SUCCESS ||
                    object != process) {
                    wrong++;
                }
                if (object) ObDereferenceObject(object);
                // A handle being opened and closed: found whole or not at all.
                HANDLE other = churning.load();
                if (other && ObReferenceObjectByHandle(other, SYNCHRONIZE, *PsProcessType, KernelMode, &object,
                                                       nullptr) == STATUS_SUCCESS) {
                    if (object != process) wrong++;
                    ObDereferenceObject(object);
                }
            }
        });
    }
    for (int i = 0; i < 2000; i++) {
        HANDLE handle = nullptr;
        ASSERT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_ALL_ACCESS, *PsProcessType,
                                        KernelMode, &handle),
                  STATUS_SUCCESS);
        churning.store(handle);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    stop = true;
    for (auto& thread : readers) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(churning.load(), SYNCHRONIZE, *PsProcessType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(held), STATUS_SUCCESS);
}

// The I/O manager keeps freed IRPs per processor for the next allocations there: threads allocating and
// freeing at once never get one IRP twice, and every kept IRP goes back to the pool at power-off.
TEST(Concurrency, IrpsAllocatedAndFreedAtOnceAreNeverSharedAndAllReturnAtPowerOff) {
    {
        sim::Machine machine;
        std::atomic<int> shared{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; t++) {
            threads.emplace_back([&, t] {
                PIRP held[3] = {};
                for (int i = 0; i < 3000; i++) {
                    PIRP& irp = held[i % 3];
                    if (irp) {
                        if (irp->Tail.Overlay.DriverContext[0] != (PVOID)(uintptr_t)(t * 100000 + i - 3)) shared++;
                        IoFreeIrp(irp);
                    }
                    irp = IoAllocateIrp((CCHAR)(1 + (i + t) % 10), FALSE); // within and above the kept sizes
                    ASSERT_NE(irp, nullptr);
                    if (irp->Tail.Overlay.DriverContext[0] != nullptr || irp->MdlAddress != nullptr) shared++;
                    irp->Tail.Overlay.DriverContext[0] = (PVOID)(uintptr_t)(t * 100000 + i);
                }
                for (PIRP irp : held) IoFreeIrp(irp);
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(shared.load(), 0) << "an IRP handed out while in use, or not cleared";
    }
    EXPECT_TRUE(sim::LivePoolBlocks("Irp ").empty()) << "kept IRPs freed at power-off";
}

// An armed pool fault reaches IRP allocations even while freed IRPs are kept for reuse.
TEST(Concurrency, AnArmedFaultFailsIrpAllocationsDespiteKeptIrps) {
    sim::Machine machine;
    IoFreeIrp(IoAllocateIrp(2, FALSE)); // kept for the next allocation
    sim::FailAllPoolAllocations(0x20707249 /* "Irp " */);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    sim::ClearPoolFaults();
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoFreeIrp(irp);
}

} // namespace
