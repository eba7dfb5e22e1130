#pragma once
// The silent abort: an operation given up on purpose (a Cancel in a confirmation, a failed dialog check
// whose message was already shown). The application's exception handler shows nothing for it.
#include <stdexcept>
#include <string>

class ESilentAbort : public std::runtime_error {
public:
    ESilentAbort() : std::runtime_error("") {}
    explicit ESilentAbort(const std::string& message) : std::runtime_error(message) {}
};
