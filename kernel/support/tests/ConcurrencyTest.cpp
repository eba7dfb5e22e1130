// Tables and the IRP queue under concurrent use, meant for the sanitizers: walks racing with releases,
// value replacement racing with removal, random cancellation against a consumer.
#include "SupportTest.h"

#include "IrpTestSupport.h"
#include "KeyedTable.h"

#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Counts of destructor calls by reason. They are atomic because the table calls back from every
// test thread.
struct Tally {
    std::atomic<uint64_t> Replaced{0};
    std::atomic<uint64_t> Removed{0};
};

// The destructor callback: a call with TABLE_VALUE_REPLACED counts as Replaced, and a call with
// any other reason counts as Removed.
VOID CountDestructorCalls(PVOID Context, ULONG Reason, KeyedTable*, TableElement*, KeyedTableEntry*) {
    auto* tally = static_cast<Tally*>(Context);
    (Reason == TABLE_VALUE_REPLACED ? tally->Replaced : tally->Removed)++;
}

using TableConcurrencyTest = PoolsTest;

TEST_F(TableConcurrencyTest, WalkersThatRemoveWhatTheyVisitRaceWithOtherWalkersSafely) {
    KeyedTable* table = nullptr;
    ASSERT_EQ(CreateTable(&table, FALSE, CountDestructorCalls), STATUS_SUCCESS);
    Tally tally;
    // The context is set before any thread starts, so every callback sees the tally.
    table->DestructorContext = &tally;
    constexpr int kInserters = 2;
    constexpr ULONGLONG kPerInserter = 1500;
    std::atomic<int> insertersDone{0};
    std::atomic<uint64_t> inserted{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kInserters; t++) {
        threads.emplace_back([&, t] {
            for (ULONGLONG i = 0; i < kPerInserter; i++) {
                // The key ranges do not overlap (inserter 0 uses keys 0 to 1499, inserter 1 uses
                // 1500 to 2999). Each successful insert therefore adds a new pair, and no value is
                // ever replaced.
                if (TableInsert(table, t * kPerInserter + i, i) == STATUS_SUCCESS) inserted++;
            }
            insertersDone++;
        });
    }
    // Walkers remove every element they visit whose key falls in their share: two walkers often hold the
    // same removed element, and one of them drops its last reference while the other moves on.
    for (ULONGLONG w = 0; w < 3; w++) {
        threads.emplace_back([&, w] {
            auto visit = [](PVOID Context, KeyedTable*, TableElement* Element, KeyedTableEntry* Entry, ULONG,
                            PVOID) -> BOOLEAN {
                ULONGLONG share = *static_cast<ULONGLONG*>(Context);
                // Every visited value is read, even those outside the walker's share, so the reads
                // race with elements being released on other threads.
                volatile LONG64 value = ReadAcquire64(&Entry->Value);
                (void)value;
                // The three walkers have shares 0, 1 and 2, so key mod 3 splits the keys among
                // them. For example, key 1501 belongs to walker 1.
                if (Entry->Key % 3 == share) {
                    TableElement* element = Element;
                    NTSTATUS status = RemoveTableElement(&element, TRUE);
                    // STATUS_DELETE_PENDING is accepted for an element that another walker or the
                    // remover took out first.
                    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DELETE_PENDING);
                }
                return TRUE;
            };
            ULONGLONG share = w;
            while (insertersDone.load() < kInserters) TableEnumerate(table, visit, &share);
            TableEnumerate(table, visit, &share);
        });
    }
    threads.emplace_back([&] {
        std::mt19937_64 random(7);
        while (insertersDone.load() < kInserters) {
            LONG64 count = ReadAcquire64(&table->List->Count);
            // The vector has one slot more than the capacity passed to TableCollect, and that
            // extra slot holds the sentinel ~0. The count is clamped at 0 when it is read as
            // negative.
            std::vector<ULONGLONG> values((size_t)(count > 0 ? count : 0) + 1, ~0ULL);
            ULONGLONG collected = 0;
            EXPECT_EQ(TableCollect(table, FALSE, values.data(), (ULONGLONG)(count > 0 ? count : 0), &collected),
                      STATUS_SUCCESS);
            EXPECT_EQ(values.back(), ~0ULL) << "collect wrote past its capacity";
            // A random key from 0 to 2999 is removed while the walkers run, adding a third party
            // to the race.
            TableRemove(table, random() % (kInserters * kPerInserter), nullptr);
        }
    });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(ReadAcquire64(&table->List->Count), 0);
    ASSERT_EQ(DestroyTable(&table), STATUS_SUCCESS);
    // Every pair that was inserted must have been released exactly once, whether by a walker, by
    // the remover or by DestroyTable.
    EXPECT_EQ(tally.Removed.load(), inserted.load()) << "every pair released exactly once";
    EXPECT_EQ(tally.Replaced.load(), 0u);
}

TEST_F(TableConcurrencyTest, ValueReplacementRacesWithRemovalOfTheSameKeys) {
    KeyedTable* table = nullptr;
    ASSERT_EQ(CreateTable(&table, TRUE, CountDestructorCalls), STATUS_SUCCESS);
    Tally tally;
    table->DestructorContext = &tally;
    std::atomic<uint64_t> inserts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            for (int i = 0; i < 2000; i++) {
                // Only 8 keys are in use, so the threads collide constantly. Two in three steps
                // insert, and one in three removes.
                ULONGLONG key = random() % 8;
                if (random() % 3) {
                    if (TableInsert(table, key, i) == STATUS_SUCCESS) inserts++;
                } else {
                    TableRemove(table, key, nullptr);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(DestroyTable(&table), STATUS_SUCCESS);
    // Each insertion either replaced a value (one call of reason 1) or added a pair (one call of reason 2).
    EXPECT_EQ(tally.Replaced.load() + tally.Removed.load(), inserts.load());
}

// A request of the stress test: the lock stands for the I/O manager's guarantee that a request is not
// cancelled while its completion runs on another thread.
struct StressIrp {
    TestIrp Request;
    std::mutex Lock;
    // This starts as STATUS_UNSUCCESSFUL and becomes STATUS_PENDING when the request was queued,
    // or QueueIrp's failure status when it was not.
    std::atomic<NTSTATUS> Dispatched{STATUS_UNSUCCESSFUL};
};

class QueueConcurrencyTest : public PoolsTest {
protected:
    void SetUp() override {
        PoolsTest::SetUp();
        ASSERT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, u"QueueStress"), STATUS_SUCCESS);
        ASSERT_EQ(
            IoCreateDevice(Machine().Driver(u"QueueStress"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_Device),
            STATUS_SUCCESS);
    }
    void Release() override {
        if (m_Device) IoDeleteDevice(m_Device);
        PoolsTest::Release();
    }
    PDEVICE_OBJECT m_Device = nullptr;
};

TEST_F(QueueConcurrencyTest, RandomCancelsAgainstAConsumerCompleteEveryRequestExactlyOnce) {
    constexpr int kRequests = 1200;
    IrpQueue* queue = nullptr;
    ASSERT_EQ(CreateIrpQueue(&queue), STATUS_SUCCESS);
    LONG_PTR deviceReferences = ObGetObjectPointerCount(m_Device);
    // A plain array is used because StressIrp holds a mutex and atomics and cannot be moved.
    std::unique_ptr<StressIrp[]> irps(new StressIrp[kRequests]);
    std::atomic<int> completed{0};
    for (int i = 0; i < kRequests; i++) {
        irps[i].Request.Allocate();
        irps[i].Request.Tally = &completed;
        irps[i].Request.Owner = &irps[i];
    }

    std::atomic<int> cancelAttempts{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; p++) {
        threads.emplace_back([&, p] {
            // Producer 0 queues the even-numbered requests and producer 1 the odd-numbered ones,
            // so each request is queued once.
            for (int i = p; i < kRequests; i += 2) {
                StressIrp& irp = irps[i];
                KIRQL irql = PASSIVE_LEVEL;
                // Every fifth request (0, 5, 10 and so on) is queued at DISPATCH_LEVEL.
                bool raise = i % 5 == 0; // some arrive at DISPATCH_LEVEL
                if (raise) KeRaiseIrql(DISPATCH_LEVEL, &irql);
                NTSTATUS status = QueueIrp(queue, irp.Request.Irp, m_Device);
                if (raise) KeLowerIrql(irql);
                irp.Dispatched = NT_SUCCESS(status) ? STATUS_PENDING : status;
                if (!NT_SUCCESS(status)) {
                    // A request the queue refused is completed under its lock, so a canceller
                    // never cancels it while that completion runs.
                    std::lock_guard<std::mutex> guard(irp.Lock);
                    CompleteWith(irp.Request.Irp, status);
                }
            }
        });
    }
    for (int c = 0; c < 2; c++) {
        threads.emplace_back([&, c] {
            std::mt19937 random(c + 11);
            while (completed.load() < kRequests) {
                StressIrp& irp = irps[random() % kRequests];
                std::lock_guard<std::mutex> guard(irp.Lock);
                // Requests already completed are skipped. The check and the cancel both run under
                // the lock, so the completion count cannot change between them.
                if (irp.Request.Completions.load() == 0) {
                    IoCancelIrp(irp.Request.Irp);
                    cancelAttempts++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        // The consumer starts once cancels are under way, so some requests are cancelled even on a loaded machine.
        while (cancelAttempts.load() < 50 && completed.load() < kRequests) std::this_thread::yield();
        while (completed.load() < kRequests) {
            QueuedIrpEntry* entry = nullptr;
            NTSTATUS status = TakeNextIrp(queue, &entry);
            // An empty queue is not a failure while requests are outstanding: the consumer yields
            // and tries again.
            if (status == STATUS_NO_MORE_ENTRIES) {
                std::this_thread::yield();
                continue;
            }
            if (status != STATUS_SUCCESS) {
                ADD_FAILURE() << "TakeNextIrp: " << status;
                break;
            }
            auto* request = static_cast<TestIrp*>(IoGetCurrentIrpStackLocation(entry->Irp)->Context);
            auto* irp = static_cast<StressIrp*>(request->Owner);
            std::lock_guard<std::mutex> guard(irp->Lock);
            Serve(&entry);
        }
    });
    for (auto& thread : threads) thread.join();

    int cancelled = 0;
    for (int i = 0; i < kRequests; i++) {
        StressIrp& irp = irps[i];
        // Each request must complete exactly once, whether it was refused, cancelled or served.
        EXPECT_EQ(irp.Request.Completions.load(), 1) << "request " << i;
        bool queued = irp.Dispatched.load() == STATUS_PENDING;
        // Pending must have been returned only for queued requests. Refused requests must carry
        // QueueIrp's status.
        EXPECT_EQ(irp.Request.PendingReturned.load(), queued) << "request " << i;
        if (!queued) {
            EXPECT_EQ(irp.Request.Status.load(), irp.Dispatched.load()) << "request " << i;
        }
        if (irp.Request.Status.load() == STATUS_CANCELLED) cancelled++;
        irp.Request.Free(); // stops the machine if a cancel routine were still armed
    }
    EXPECT_GT(cancelled, 0);
    QueuedIrpEntry* entry = nullptr;
    // After the run the queue is empty, it can be destroyed, and the device's reference count is
    // back where it started.
    EXPECT_EQ(TakeNextIrp(queue, &entry), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(DestroyIrpQueue(&queue), STATUS_SUCCESS);
    EXPECT_EQ(ObGetObjectPointerCount(m_Device), deviceReferences);
}

} // namespace
