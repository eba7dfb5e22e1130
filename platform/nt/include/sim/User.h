// User-mode processes and threads of the running machine (in-process transport).
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>

namespace sim {

class UserProcess {
public:
    explicit UserProcess(const std::string& imageName, ULONG sessionId = 1);
    ~UserProcess(); // ends the process: closes its handles
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // Runs the function on a new user-mode thread of this process and waits until it returns.
    void Run(const std::function<void()>& body);
    PEPROCESS Process() const { return m_Process; }

private:
    PEPROCESS m_Process;
};

} // namespace sim
