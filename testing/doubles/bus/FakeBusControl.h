// The test double of the disk bus's control device: how a test chooses its answers to the engine and reads
// back what the engine asked of it.
#pragma once

#include <wdm.h>

// Device controls of the double (sent by the test as ordinary device controls, not internal ones).
// Input: a FakeBusAnswer.
#define IOCTL_FAKEBUS_SET_ANSWER CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: a FakeBusRegistration.
#define IOCTL_FAKEBUS_GET_REGISTRATION CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a FakeBusDiskOptions, for the disks created from now on.
#define IOCTL_FAKEBUS_SET_DISK_OPTIONS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: a FakeBusDisks.
#define IOCTL_FAKEBUS_GET_DISKS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA04, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The partition volumes held back (FAKEBUS_ARRIVAL_HELD) arrive now.
#define IOCTL_FAKEBUS_RELEASE_ARRIVALS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA05, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The bus's device interface (GUID_DEVINTERFACE_DISKBUS) arrives, as the disk bus's own does once its bus
// device has started: the boot mount of stored disks in disk mode waits for it.
#define IOCTL_FAKEBUS_ANNOUNCE_BUS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA06, METHOD_BUFFERED, FILE_ANY_ACCESS)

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

// When the interface of a partition volume arrives.
enum FakeBusArrival : ULONG {
    FAKEBUS_ARRIVAL_AT_ONCE = 0,
    FAKEBUS_ARRIVAL_NEVER = 1,
    FAKEBUS_ARRIVAL_HELD = 2, // at IOCTL_FAKEBUS_RELEASE_ARRIVALS
};

// How the disks and their partition volumes answer. A status 0 is success.
struct FakeBusDiskOptions {
    ULONG Arrival;
    ULONG IoCapableFailures; // IOCTL_VOLUME_IS_IO_CAPABLE fails this often first; 0xFFFFFFFF: always
    NTSTATUS CreateStatus;   // of IOCTL_DISKBUS_CREATE_DISK, after its checks
    NTSTATUS LayoutStatus;   // of IOCTL_DISK_SET_DRIVE_LAYOUT_EX
    NTSTATUS CacheStatus;    // of IOCTL_DISK_SET_CACHE_INFORMATION
};

constexpr ULONG FAKEBUS_FIRST_DISK_NUMBER = 10;

struct FakeBusDisks {
    ULONG Created;   // disks made
    ULONG Removed;   // IOCTL_DISKBUS_REMOVE_DISK accepted
    ULONG Live;      // disks present now
    ULONG Volumes;   // partition volumes present now
    ULONG CacheSets; // IOCTL_DISK_SET_CACHE_INFORMATION received
    UCHAR CacheReadEnabled, CacheWriteEnabled, Reserved[2];
    UCHAR LastInput[64]; // the last DISKBUS_CREATE_DISK_INPUT
};
