#pragma once
// The refusal of an operation to this user: a disk another user mounted, a TEMP folder on the disk, a command
// from a user who may not control the program.
#include <stdexcept>

class ENotPermitted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
