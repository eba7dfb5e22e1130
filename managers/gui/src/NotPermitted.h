#pragma once
// The refusal of an operation to this user: a disk another user mounted, a disk that TEMP or TMP point at.
// The application's exception handler shows its message.
#include <stdexcept>
#include <string>

class ENotPermitted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
