#pragma once
// An operation the program refuses for a reason it states (the message, already translated).
#include <stdexcept>

class ENotPermitted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
