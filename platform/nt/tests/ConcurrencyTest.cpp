// Spin locks, events and mutexes under contention (meant for ThreadSanitizer).
#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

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

} // namespace
