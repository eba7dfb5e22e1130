// Hidden windows and their messages: the queue of the creating thread, sent messages before posted ones,
// the rules of which thread and which user's program may do what, the bounds of a program's windows and a
// queue's posted messages, and the end of the session with programs that answer, hang, or hold the
// shutdown with a block reason, on the machine's clock.
#include <sim/Machine.h>
#include <sim/SessionEnd.h>
#include <sim/User.h>

#include <dbt.h>
#include <nt/user.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A latch the tests open; window procedures wait on it.
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Open; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Open = false;
};

template <typename F>
void WaitFor(F condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// How a test program's window behaves at the session's end.
enum class Behaviour { Answers, HangsOnQuery, BlocksOnEnd };

struct Program {
    Behaviour Does = Behaviour::Answers;
    std::atomic<HWND> Window{nullptr};
    std::atomic<bool> InQuery{false};
    std::atomic<bool> Ended{false};
    std::atomic<bool> Go{true}; // the loop starts at once
    std::mutex Lock;
    std::vector<UINT> Seen; // messages reaching the window procedure, in order
    Latch Release;
    std::atomic<int> LoopEnd{-2}; // GetMessageW's last answer
};

thread_local Program* t_Program = nullptr;

LRESULT CALLBACK ProgramProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Program* p = t_Program;
    if (p && message >= WM_USER) {
        std::lock_guard<std::mutex> guard(p->Lock);
        p->Seen.push_back(message);
    }
    switch (message) {
    case WM_QUERYENDSESSION:
        if (p->Does == Behaviour::HangsOnQuery) {
            p->InQuery = true;
            p->Release.Wait();
        }
        return TRUE;
    case WM_ENDSESSION:
        if (wParam && p->Does == Behaviour::BlocksOnEnd) {
            EXPECT_TRUE(ShutdownBlockReasonCreate(window, u"Saving to image..."));
            p->Ended = true;
            p->Release.Wait();
            EXPECT_TRUE(ShutdownBlockReasonDestroy(window));
        }
        p->Ended = true;
        return 0;
    case WM_DESTROY: PostQuitMessage(3); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

ATOM RegisterProgramClass() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = ProgramProc;
    c.lpszClassName = u"TestProgramWindow";
    ATOM atom = RegisterClassExW(&c);
    return atom ? atom : (GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? 1 : 0);
}

DWORD WINAPI ProgramThread(LPVOID parameter) {
    auto* p = static_cast<Program*>(parameter);
    t_Program = p;
    HWND window =
        CreateWindowExW(0, u"TestProgramWindow", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    p->Window = window;
    WaitFor([p] { return p->Go.load(); });
    MSG msg;
    int got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
    p->LoopEnd = got == 0 ? (int)msg.wParam : -1;
    return 0;
}

class WindowMessages : public ::testing::Test {
protected:
    void SetUp() override {
        sim::UserProcess setup("setup.exe");
        setup.Run([] { ASSERT_NE(RegisterProgramClass(), 0); });
    }
    void TearDown() override {
        EXPECT_EQ(sim::WindowCount(), 0u);
        machine.Shutdown(); // no window left: nothing to wait for, on a clock nobody moves
    }
    // Starts the program's window thread in the process and waits for its window.
    static void Start(sim::UserProcess& process, Program& program) {
        process.Run([&] {
            HANDLE thread = CreateThread(nullptr, 0, ProgramThread, &program, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            CloseHandle(thread);
        });
        WaitFor([&] { return program.Window.load() != nullptr; });
    }
    // Ends the program: its window closed from another thread, as the manager's destructor does.
    static void Close(sim::UserProcess& process, Program& program) {
        program.Release.Open();
        process.Run([&] { EXPECT_TRUE(PostMessageW(program.Window, WM_CLOSE, 0, 0)); });
        WaitFor([&] { return program.LoopEnd.load() != -2; });
    }
    sim::Machine machine;
};

TEST_F(WindowMessages, SentMessagesComeBeforePostedOnesWhichKeepTheirOrder) {
    sim::UserProcess process("app.exe");
    Program program;
    program.Go = false;
    Start(process, program);
    HWND window = program.Window;
    process.Run([&] {
        // Posted by another thread of the program: they go to the window's thread.
        for (UINT m : {WM_USER + 1, WM_USER + 2, WM_USER + 3}) EXPECT_TRUE(PostMessageW(window, m, m, 0));
    });
    std::optional<LONG_PTR> answer;
    std::thread sender([&] { answer = sim::SendWindowMessage(window, WM_USER + 9, 0, 0, 1000); });
    WaitFor([&] { return sim::QueuedSentMessages(window) == 1; });
    program.Go = true;
    sender.join();
    EXPECT_EQ(answer, std::optional<LONG_PTR>(0));
    WaitFor([&] {
        std::lock_guard<std::mutex> guard(program.Lock);
        return program.Seen.size() == 4;
    });
    {
        std::lock_guard<std::mutex> guard(program.Lock);
        EXPECT_EQ(program.Seen, (std::vector<UINT>{WM_USER + 9, WM_USER + 1, WM_USER + 2, WM_USER + 3}));
    }
    Close(process, program);
    EXPECT_EQ(program.LoopEnd.load(), 3); // WM_QUIT carries PostQuitMessage's code
}

TEST_F(WindowMessages, OnlyTheWindowsThreadChangesItAndPeekFiltersAndKeeps) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        HWND window = CreateWindowExW(0, u"testprogramwindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        HWND messageOnly =
            CreateWindowExW(0, u"TestProgramWindow", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(messageOnly, nullptr);
        EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
        struct Attempt {
            HWND Window;
            int Refused = 0;
        } attempt{window};
        HANDLE other = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* a = static_cast<Attempt*>(parameter);
                if (!ShutdownBlockReasonCreate(a->Window, u"x") && GetLastError() == ERROR_ACCESS_DENIED) a->Refused++;
                if (!ShutdownBlockReasonDestroy(a->Window) && GetLastError() == ERROR_ACCESS_DENIED) a->Refused++;
                if (!DestroyWindow(a->Window) && GetLastError() == ERROR_ACCESS_DENIED) a->Refused++;
                return 0;
            },
            &attempt, 0, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(WaitForSingleObject(other, INFINITE), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(attempt.Refused, 3);
        CloseHandle(other);

        EXPECT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        EXPECT_TRUE(PostMessageW(messageOnly, WM_USER + 2, 0, 0));
        EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 0, 0)); // the thread's own queue
        MSG msg;
        // Filtered by window and range; left queued without PM_REMOVE.
        ASSERT_TRUE(PeekMessageW(&msg, messageOnly, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_USER + 2);
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, nullptr);
        PostQuitMessage(5);
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_USER + 1);
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_USER + 2);
        EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE); // the quit message comes last
        EXPECT_EQ(msg.message, (UINT)WM_QUIT);
        EXPECT_EQ(msg.wParam, 5u);
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

        EXPECT_TRUE(ShutdownBlockReasonCreate(window, u"busy"));
        EXPECT_TRUE(ShutdownBlockReasonDestroy(window));
        EXPECT_TRUE(DestroyWindow(window));
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(GetMessageW(&msg, window, 0, 0), -1);
        // A message-only window never hears of the session's end; the window that is left goes with its
        // thread.
        EXPECT_TRUE(sim::EndSession().empty());
    });
    EXPECT_EQ(sim::WindowCount(), 0u);
}

TEST_F(WindowMessages, TheSessionEndWaitsForAnswersWithinBoundsOnTheMachinesClock) {
    sim::UserProcess answers("answers.exe"), hangs("hangs.exe"), blocks("blocks.exe");
    Program a, h, b;
    h.Does = Behaviour::HangsOnQuery;
    b.Does = Behaviour::BlocksOnEnd;
    Start(answers, a);
    Start(hangs, h);
    Start(blocks, b);
    std::vector<sim::SessionEndWindow> result;
    std::thread round([&] { result = sim::EndSession({5000, 120000}); });
    auto part = [](HWND window) {
        for (const sim::SessionEndWindow& w : sim::SessionEndProgress()) {
            if (w.Window == window) return w;
        }
        return sim::SessionEndWindow{};
    };
    // The question: two answer at once, one hangs and is passed over when the clock passes its bound.
    WaitFor([&] {
        return h.InQuery && part(a.Window).Query == sim::SessionAnswer::Answered &&
               part(b.Window).Query == sim::SessionAnswer::Answered;
    });
    sim::AdvanceClockMs(4999);
    EXPECT_EQ(part(h.Window).Query, sim::SessionAnswer::Pending);
    sim::AdvanceClockMs(1);
    WaitFor([&] { return part(h.Window).Query == sim::SessionAnswer::PassedOver; });
    EXPECT_EQ(part(h.Window).QueryMs, 5000u);
    // The end: the hung program is not told; the one with a block reason is waited for up to the cap.
    WaitFor([&] { return part(a.Window).End == sim::SessionAnswer::Answered && part(b.Window).Blocked; });
    sim::AdvanceClockMs(5000);
    sim::AdvanceClockMs(114999);
    EXPECT_NE(part(b.Window).End, sim::SessionAnswer::PassedOver);
    sim::AdvanceClockMs(1);
    round.join();
    ASSERT_EQ(result.size(), 3u);
    for (const sim::SessionEndWindow& w : result) {
        if (w.Window == a.Window) {
            EXPECT_EQ(w.ImageName, "answers.exe");
            EXPECT_EQ(w.QueryResult, TRUE);
            EXPECT_EQ(w.End, sim::SessionAnswer::Answered);
            EXPECT_EQ(w.EndMs, 0u);
            EXPECT_FALSE(w.Blocked);
        } else if (w.Window == h.Window) {
            EXPECT_EQ(w.Query, sim::SessionAnswer::PassedOver);
            EXPECT_EQ(w.End, sim::SessionAnswer::NotAsked);
        } else {
            EXPECT_EQ(w.Window, b.Window);
            EXPECT_EQ(w.End, sim::SessionAnswer::PassedOver);
            EXPECT_EQ(w.EndMs, 120000u);
            EXPECT_TRUE(w.Blocked);
            EXPECT_EQ(w.BlockReason, u"Saving to image...");
        }
    }
    EXPECT_TRUE(sim::SessionEnded());
    EXPECT_TRUE(a.Ended);
    for (auto [process, program] : {std::pair{&answers, &a}, {&hangs, &h}, {&blocks, &b}}) Close(*process, *program);
}

// A program of another user finds none of the user's windows: posts, block reasons, destruction and
// message filters answer as for no window, and the program hears nothing; a program of the same user still
// posts to it, and the machine's own end of the session reaches it.
TEST_F(WindowMessages, AProgramReachesNoWindowOfAnotherUsersProgram) {
    sim::UserProcess owner("memgui.exe");
    Program program;
    Start(owner, program);
    HWND window = program.Window;
    struct Case {
        const char* Name;
        sim::UserIdentity Caller;
    };
    const Case cases[] = {
        {"another standard user", sim::UserIdentity{"bob", false, 1, {}}},
        {"an administrator", sim::UserIdentity{"admin", true, 1, {}}},
        {"the machine's service account", sim::SystemUser()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::UserProcess other("hostile.exe", c.Caller);
        other.Run([&] {
            for (UINT message : {(UINT)WM_ENDSESSION, (UINT)WM_CLOSE, (UINT)WM_USER + 1}) {
                SetLastError(0);
                EXPECT_FALSE(PostMessageW(window, message, TRUE, 0));
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
            }
            SetLastError(0);
            EXPECT_FALSE(ShutdownBlockReasonCreate(window, u"x"));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
            EXPECT_EQ(NtUserDestroyWindow(window), STATUS_INVALID_HANDLE);
            EXPECT_EQ(NtUserShutdownBlockReasonDestroy(window), STATUS_INVALID_HANDLE);
            MSG msg;
            SetLastError(0);
            EXPECT_FALSE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
            EXPECT_EQ(GetMessageW(&msg, window, 0, 0), -1);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
        });
    }
    // Another program of the same user, in a session of its own as every program of the machine is.
    sim::UserProcess sameUser("memctl.exe", sim::DefaultUser(2));
    BOOL posted = FALSE;
    sameUser.Run([&] { posted = PostMessageW(window, WM_USER + 7, 0, 0); });
    ASSERT_TRUE(posted);
    WaitFor([&] {
        std::lock_guard<std::mutex> guard(program.Lock);
        return program.Seen == std::vector<UINT>{WM_USER + 7};
    });
    EXPECT_FALSE(program.Ended);
    std::vector<sim::SessionEndWindow> result = sim::EndSession();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].Query, sim::SessionAnswer::Answered);
    EXPECT_EQ(result[0].End, sim::SessionAnswer::Answered);
    EXPECT_TRUE(program.Ended);
    Close(owner, program);
}

// A system message whose parameter points into the sender's memory can only be sent: posted to a window or
// to the thread it is refused, and nothing is queued; the other messages are posted as they come.
TEST_F(WindowMessages, SystemMessagesThatCarryPointersCannotBePosted) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        HWND window = CreateWindowExW(0, u"TestProgramWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        struct Case {
            const char* Name;
            UINT Message;
            WPARAM WParam;
            bool Posted;
        };
        const Case cases[] = {
            {"WM_CREATE", WM_CREATE, 0, false},
            {"WM_SETTEXT", 0x000C, 0, false},
            {"WM_GETTEXT", 0x000D, 64, false},
            {"WM_SETTINGCHANGE", WM_SETTINGCHANGE, 0, false},
            {"WM_COPYDATA", 0x004A, 0, false},
            {"WM_NCCREATE", WM_NCCREATE, 0, false},
            {"WM_DEVICECHANGE with a record", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, false},
            {"WM_DEVICECHANGE without one", WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, true},
            {"WM_CLOSE", WM_CLOSE, 0, true},
            {"WM_ENDSESSION", WM_ENDSESSION, TRUE, true},
            {"a program's own message", WM_USER + 3, 0, true},
        };
        const LPARAM address = 0x7FFF0000;
        std::vector<UINT> expected;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            for (HWND target : {window, (HWND) nullptr}) {
                SetLastError(0);
                EXPECT_EQ(PostMessageW(target, c.Message, c.WParam, address), c.Posted ? TRUE : FALSE);
                if (c.Posted) {
                    expected.push_back(c.Message);
                } else {
                    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MESSAGE_SYNC_ONLY);
                }
            }
        }
        std::vector<UINT> queued;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) queued.push_back(msg.message);
        EXPECT_EQ(queued, expected);
        EXPECT_TRUE(DestroyWindow(window));
    });
}

// A queue holds 10,000 posted messages: the next post, to a window of the thread or to the thread, is
// refused until the thread takes one.
TEST_F(WindowMessages, AQueueHoldsTenThousandPostedMessages) {
    sim::UserProcess process("app.exe");
    process.Run([] {
        HWND window = CreateWindowExW(0, u"TestProgramWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        int refused = 0;
        for (int i = 0; i < 10000; i++) refused += PostMessageW(i % 2 ? window : nullptr, WM_USER, i, 0) ? 0 : 1;
        EXPECT_EQ(refused, 0);
        for (HWND target : {window, (HWND) nullptr}) {
            SetLastError(0);
            EXPECT_FALSE(PostMessageW(target, WM_USER, 10000, 0));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_QUOTA);
        }
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_TRUE(PostMessageW(window, WM_USER, 10001, 0));
        EXPECT_FALSE(PostMessageW(window, WM_USER, 10002, 0));
        // The last one taken is the one posted after the refusals.
        WPARAM last = 0;
        int taken = 0;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            last = msg.wParam;
            taken++;
        }
        EXPECT_EQ(taken, 10000);
        EXPECT_EQ(last, 10001u);
        EXPECT_TRUE(DestroyWindow(window));
    });
}

// A thread that makes as many windows as its program may hold, checks the bound, and then serves them.
constexpr int kWindowsPerProgram = 10000;

DWORD WINAPI ManyWindowsThread(LPVOID parameter) {
    auto* p = static_cast<Program*>(parameter);
    t_Program = p;
    auto make = [](HWND parent) {
        return CreateWindowExW(0, u"TestProgramWindow", u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    };
    std::vector<HWND> windows;
    for (int i = 0; i < kWindowsPerProgram; i++) {
        HWND window = make(nullptr);
        if (!window) break;
        windows.push_back(window);
    }
    EXPECT_EQ(windows.size(), (size_t)kWindowsPerProgram);
    SetLastError(0);
    EXPECT_EQ(make(HWND_MESSAGE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_QUOTA);
    // One goes (its WM_DESTROY posts the quit message, taken here): one more may come.
    EXPECT_TRUE(DestroyWindow(windows.back()));
    MSG quit;
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, 0, 0, PM_REMOVE) && quit.message == WM_QUIT);
    HWND again = make(nullptr);
    EXPECT_NE(again, nullptr);
    p->Window = again ? again : windows.front();
    MSG msg;
    int got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
    p->LoopEnd = got == 0 ? (int)msg.wParam : -1;
    return 0;
}

// A program holds 10,000 windows: the next is refused until one goes, another program is not held back, and
// the end of the session asks every one of them and ends.
TEST_F(WindowMessages, AProgramHoldsTenThousandWindowsAndTheSessionEndAsksThemAll) {
    sim::UserProcess many("many.exe");
    Program program;
    many.Run([&] {
        HANDLE thread = CreateThread(nullptr, 0, ManyWindowsThread, &program, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        CloseHandle(thread);
    });
    WaitFor([&] { return program.Window.load() != nullptr; });
    EXPECT_EQ(sim::WindowCount(), (size_t)kWindowsPerProgram);
    sim::UserProcess other("other.exe");
    other.Run([] {
        HWND window = CreateWindowExW(0, u"TestProgramWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(DestroyWindow(window));
    });
    std::vector<sim::SessionEndWindow> result = sim::EndSession();
    ASSERT_EQ(result.size(), (size_t)kWindowsPerProgram);
    size_t answered = 0;
    for (const sim::SessionEndWindow& w : result)
        answered += w.Query == sim::SessionAnswer::Answered && w.End == sim::SessionAnswer::Answered ? 1 : 0;
    EXPECT_EQ(answered, (size_t)kWindowsPerProgram);
    EXPECT_TRUE(program.Ended);
    Close(many, program);
    WaitFor([] { return sim::WindowCount() == 0; }); // the others go with their thread
}

} // namespace
