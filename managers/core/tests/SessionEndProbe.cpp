// A program of the machine that hears of the session's end through the manager's session-end window: it
// writes C:\Users\<user>\session-ready.txt once its window exists, and session-ended.txt when the end's
// callback runs, then ends.
#include "core/SessionEndWindow.h"

#include <wdm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

bool WriteText(const std::u16string& path, const char* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtWriteFile(file, nullptr, nullptr, nullptr, &iosb, (PVOID)text,
                                  (ULONG)std::char_traits<char>::length(text), nullptr, nullptr);
    CloseHandle(file);
    return NT_SUCCESS(status);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sessionend_probe USER\n");
        return 2;
    }
    std::string user = argv[1];
    std::u16string folder = u"C:\\Users\\" + std::u16string(user.begin(), user.end()) + u"\\";
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    {
        TSessionEndWindow window([&] {
            bool written = WriteText(folder + u"session-ended.txt", "ended");
            std::lock_guard<std::mutex> guard(lock);
            ended = written;
            changed.notify_all();
        });
        if (!window.Created() || !WriteText(folder + u"session-ready.txt", "ready")) return 3;
        std::unique_lock<std::mutex> held(lock);
        changed.wait_for(held, std::chrono::minutes(5), [&] { return ended; });
    }
    std::printf(ended ? "the session ended\n" : "no end of the session was heard\n");
    return ended ? 0 : 1;
}
