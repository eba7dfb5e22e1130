// Threads of a program, user APCs run only in its alertable waits, the end of a process ending its threads,
// and critical sections shared by threads (also under ThreadSanitizer).
#include <sim/Machine.h>
#include <sim/User.h>
#include <wdm.h>

#include <win32sim/Win32Controls.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_ApcRuns{0};
std::atomic<HANDLE> g_ApcThread{nullptr};

// Adds its data to g_ApcRuns and records the thread it ran on, so a test can check both how often
// and where the APC ran.
VOID WINAPI CountApc(ULONG_PTR data) {
    g_ApcRuns += (int)data;
    g_ApcThread = reinterpret_cast<HANDLE>(PsGetCurrentThread());
}

// Shared by the test thread and Sleeper through a fixed handshake: Sleeper records Self and sets
// Ready, the test queues its APC and then sets Queued.
struct SleeperState {
    std::atomic<bool> Ready{false};
    std::atomic<bool> Queued{false};
    // Holds -1 until Sleeper records the APC count after its non-alertable wait; the test expects
    // 0, which shows that SleepEx(0, FALSE) left the queued APC unrun.
    std::atomic<int> RunsBeforeAlertableWait{-1};
    // Written before Ready is set, and read by the test only after the thread has ended, so it is
    // compared with g_ApcThread.
    HANDLE Self = nullptr;
};

// Waits without alerting first (the queued APC stays queued), then alertably until an APC ran.
DWORD WINAPI Sleeper(LPVOID parameter) {
    auto* state = static_cast<SleeperState*>(parameter);
    state->Self = reinterpret_cast<HANDLE>(PsGetCurrentThread());
    state->Ready = true;
    while (!state->Queued) std::this_thread::yield();
    SleepEx(0, FALSE);
    state->RunsBeforeAlertableWait = g_ApcRuns.load();
    // SleepEx returns WAIT_IO_COMPLETION only when an APC ran during the wait, so any other return
    // waits again.
    while (SleepEx(INFINITE, TRUE) != WAIT_IO_COMPLETION) {}
    return 7;
}

// Never returns on its own, because each alertable wait is followed by another; such a thread ends
// only when its process ends.
DWORD WINAPI SleepForever(LPVOID) {
    for (;;) SleepEx(INFINITE, TRUE);
}

class Win32Threads : public ::testing::Test {
protected:
    // g_ApcRuns is global, so it is reset to keep the count of one test out of the next.
    void SetUp() override { g_ApcRuns = 0; }
    void TearDown() override { machine.Shutdown(); }
    sim::Machine machine;
};

TEST_F(Win32Threads, ApcsRunOnTheirThreadInItsAlertableWaitOnly) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        SleeperState state;
        HANDLE thread = CreateThread(nullptr, 0, Sleeper, &state, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (!state.Ready) std::this_thread::yield();
        // The APC is queued after Ready, so Sleeper is already running; with data 3, one run
        // brings g_ApcRuns to exactly 3.
        ASSERT_NE(QueueUserAPC(CountApc, thread, 3), 0u);
        state.Queued = true;
        // The thread has ended once this wait returns, so every field of state and every global is
        // final before it is checked.
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(state.RunsBeforeAlertableWait.load(), 0);
        EXPECT_EQ(g_ApcRuns.load(), 3);
        EXPECT_EQ(g_ApcThread.load(), state.Self);
        EXPECT_EQ(QueueUserAPC(CountApc, thread, 1), 0u); // the thread has ended
        EXPECT_TRUE(CloseHandle(thread));
        // Queueing with a null routine is refused and sets ERROR_INVALID_PARAMETER.
        EXPECT_EQ(QueueUserAPC(nullptr, GetCurrentThread(), 1), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // The handle was closed above, so waiting on it fails with ERROR_INVALID_HANDLE.
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

TEST_F(Win32Threads, AWaitWithATimeoutEndsOnTheMachinesClock) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        HANDLE thread = CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        std::atomic<DWORD> result{0xFFFF};
        // Moves the machine's clock in 10 ms steps until the wait below stores its result;
        // SleepForever never ends, so only the timeout can end that wait.
        std::thread clock([&] {
            while (result.load() == 0xFFFF) sim::AdvanceClockMs(10);
        });
        result = WaitForSingleObject(thread, 50);
        clock.join();
        EXPECT_EQ(result.load(), (DWORD)WAIT_TIMEOUT);
        // Closing the handle does not end the thread; it keeps sleeping until its process ends.
        CloseHandle(thread);
    });
}

// A process that ends takes the threads it started with it, even those asleep for good.
TEST_F(Win32Threads, TheEndOfAProcessEndsItsThreads) {
    {
        // The scope ends this process before other.exe starts, so the following block only runs
        // once its sleeping threads are gone.
        sim::UserProcess process("app.exe");
        process.Run([] {
            for (int i = 0; i < 3; i++) EXPECT_NE(CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr), nullptr);
        });
    } // returns once the three threads have ended
    sim::UserProcess other("other.exe");
    other.Run([] {
        // A null start routine is refused, with no thread created.
        EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
}

// A thread of the user's that sets its own locale and reports what it saw first.
DWORD WINAPI FrenchThread(LPVOID seen) {
    *static_cast<LCID*>(seen) = GetThreadLocale();
    // Returns 1 only if the set succeeds and reads back the same id.
    return SetThreadLocale(0x040C) && GetThreadLocale() == 0x040C ? 1 : 0;
}

// Each thread starts in the user's locale and changes its own alone; the default pseudo-locales stand for
// the locales they name, ids the layer does not know are refused and change nothing.
TEST_F(Win32Threads, SetThreadLocaleChangesTheCallingThreadsLocaleOnly) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        HKEY key = nullptr;
        // The user's locale is written here so that GetThreadLocale has a known starting value,
        // 0x0407, for every thread.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char16_t german[] = u"00000407";
        // sizeof counts the terminating null char16_t as well, so 18 bytes are stored.
        ASSERT_EQ(RegSetValueExW(key, u"Locale", 0, REG_SZ, (const BYTE*)german, sizeof(german)), ERROR_SUCCESS);
        RegCloseKey(key);

        EXPECT_EQ(GetThreadLocale(), 0x0407u);
        // The creator changes its locale before starting the thread; seeing 0x0407 there shows the
        // new thread did not inherit 0x0411.
        EXPECT_TRUE(SetThreadLocale(0x0411));
        LCID seen = 0;
        HANDLE thread = CreateThread(nullptr, 0, FrenchThread, &seen, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), (DWORD)WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(seen, 0x0407u) << "a new thread starts in the user's locale, not its creator's";
        EXPECT_EQ(GetThreadLocale(), 0x0411u) << "the other thread's change stays its own";

        struct Case {
            LCID Locale;
            BOOL Accepted;
            LCID After;
        };
        // The cases run in order on one thread, and After is the locale expected after each call;
        // the third case sets 0x00010411, and each refused case after it must leave that value
        // unchanged.
        const Case cases[] = {
            {LOCALE_USER_DEFAULT, TRUE, 0x0407}, {LOCALE_SYSTEM_DEFAULT, TRUE, 0x0409},
            {0x00010411, TRUE, 0x00010411},      {0, FALSE, 0x00010411},
            {0x00100409, FALSE, 0x00010411},     {MAKELCID(MAKELANGID(LANG_NEUTRAL, 3), 0), FALSE, 0x00010411},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Locale);
            // Cleared so that an accepted call must leave the last error at 0.
            SetLastError(0);
            EXPECT_EQ(SetThreadLocale(c.Locale), c.Accepted);
            EXPECT_EQ(GetLastError(), c.Accepted ? 0u : (DWORD)ERROR_INVALID_PARAMETER);
            EXPECT_EQ(GetThreadLocale(), c.After);
        }
    });
}

TEST_F(Win32Threads, ACriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    // Each Enter by the owning thread adds one to RecursionCount, so a Leave is needed for each
    // Enter.
    EXPECT_EQ(section.RecursionCount, 2);
    std::atomic<bool> tried{false}, entered{false};
    std::thread other([&] {
        EXPECT_FALSE(TryEnterCriticalSection(&section));
        tried = true;
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    while (!tried) std::this_thread::yield(); // the try comes while the section is held twice, however late
    LeaveCriticalSection(&section);
    // After one Leave the section is still held once; the pause gives the other thread time to
    // enter wrongly, so entered must still be false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered.load());
    int counter = 0;
    std::vector<std::thread> threads;
    // counter is a plain int, so only the section keeps four threads of 1000 increments each at
    // exactly 4000.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                EnterCriticalSection(&section);
                counter++;
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    DeleteCriticalSection(&section);
}

TEST_F(Win32Threads, TheProcessHeapZeroesAndFailsAsAskedWithItsCode) {
    // HEAP_ZERO_MEMORY must hand back all 64 bytes as zero.
    auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; i++) EXPECT_EQ(block[i], 0);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    // A zero-byte request still returns a non-null block, which is freed like any other.
    void* empty = HeapAlloc(GetProcessHeap(), 0, 0);
    EXPECT_NE(empty, nullptr);
    HeapFree(GetProcessHeap(), 0, empty);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    // The predicate fails only requests of exactly 100 bytes, so the 101-byte request below must
    // still succeed.
    win32sim::FailHeapAllocations([](SIZE_T bytes) { return bytes == 100; });
    SetLastError(0);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 100), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    void* other = HeapAlloc(GetProcessHeap(), 0, 101);
    EXPECT_NE(other, nullptr);
    HeapFree(GetProcessHeap(), 0, other);
    // Clearing the predicate keeps later allocations from being failed.
    win32sim::FailHeapAllocations(nullptr);
}

} // namespace
