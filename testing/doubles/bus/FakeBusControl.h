// The test double of the disk bus's control device: how a test chooses its answer to the engine's
// registration and reads back what the engine registered.
#pragma once

#include <wdm.h>

// Device controls of the double (sent by the test as ordinary device controls, not internal ones).
// Input: a FakeBusAnswer.
#define IOCTL_FAKEBUS_SET_ANSWER CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: a FakeBusRegistration.
#define IOCTL_FAKEBUS_GET_REGISTRATION CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)

enum FakeBusMode : ULONG {
    FAKEBUS_ACCEPT = 0,      // success, nothing returned
    FAKEBUS_ANSWER_DATA = 1, // success with Information = 4
    FAKEBUS_FAIL = 2,        // the status of the answer record
};

struct FakeBusAnswer {
    ULONG Mode;
    NTSTATUS Status;
};

struct FakeBusRegistration {
    ULONG Count;         // registrations received
    ULONG InputLength;   // of the last one
    UCHAR Callbacks[40]; // its bytes
};
