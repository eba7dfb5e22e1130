/*
 * Runs wait-dialog work on a worker while the calling thread keeps handling events, sets up the
 * user thread and scripted prompt for the main window's tests, and filters the log down to its
 * named steps.
 */
#include "MainViewFakes.h"

#include <QCoreApplication>

#include <exception>
#include <future>
#include <thread>

namespace guitest {

void TRecordingMainView::RunWaitDialog(const QString& text, const std::function<void()>& work) {
    Log.push_back("WaitDialog " + text.toStdString());
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    // Polls without blocking, letting events posted during the work (such as forwarded removal
    // notifications) reach this thread, up to 20 ms per wait.
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    worker.join();
    // Rethrows here whatever the work threw, after the worker is joined.
    finished.get();
}

MainViewTest::MainViewTest() : Process("memgui.exe", sim::UserIdentity{"alice", false, 2, {0x7201, 0}}) {
    Thread = std::make_unique<sim::HostedUserThread>(Process, [](const sim::UserApc&) {});
    Prompts = std::make_unique<TScopedPrompt>(Prompt);
}

// The prompt and thread go first, before the process that the thread was made from.
MainViewTest::~MainViewTest() {
    Prompts.reset();
    Thread.reset();
}

std::vector<std::string> MainViewTest::Steps(const std::vector<std::string>& log) {
    std::vector<std::string> steps;
    for (const std::string& entry : log) {
        // Drops the entries that these three queries log on every call, whatever their timing.
        if (entry != "AvailableMemory" && entry != "ReadStatistics" && entry != "IsElevated") steps.push_back(entry);
    }
    return steps;
}

} // namespace guitest
