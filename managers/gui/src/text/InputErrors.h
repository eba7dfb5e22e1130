#pragma once
// What an operation was given and cannot use: a file that is not there, a value (a drive letter in use) that
// is taken. Raised before anything is created; the application's exception handler shows the message.
#include <stdexcept>
#include <string>

class EFileNotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EArgumentException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
