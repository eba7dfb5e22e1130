#pragma once
// A running machine for tests of what the GUI asks the system, and a way to run code as one of its users.
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace guitest {

inline const sim::UserIdentity kAlice{"alice", false, 2, {}};

// Runs `body` on a user-mode thread of a process of `user` and rethrows on the caller's thread what it threw.
inline void RunAs(const sim::UserIdentity& user, const std::function<void()>& body) {
    std::exception_ptr error;
    sim::UserProcess process("memgui.exe", user);
    process.Run([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
}

// A running machine whose user alice runs the test's own thread, the GUI's main thread: what the windows
// ask the system (the translation engine's locale, the registry) is answered by the machine.
class TMachineUserTest : public ::testing::Test {
protected:
    TMachineUserTest()
        : process_(std::make_unique<sim::UserProcess>("memgui.exe", kAlice)),
          thread_(std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {})) {}
    void TearDown() override {
        thread_.reset();
        process_.reset();
        machine_.Shutdown();
    }

    sim::Machine machine_;
    std::unique_ptr<sim::UserProcess> process_;
    std::unique_ptr<sim::HostedUserThread> thread_;
};

} // namespace guitest
