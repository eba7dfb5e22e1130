// The user-mode side of Plug and Play: the device "\Device\PlugPlayControl", through which the setup
// calls of programs list devices, read and write their registry properties, create root-enumerated
// devices, add driver packages to the driver store and install, restart and remove devices. The PnP
// manager carries the requests out as the system (the installer service of Windows); everyone may open
// the device to read, only SYSTEM and administrators to change anything (each changing request needs
// write access).
#pragma once

#include "io.h"

#define PLUGPLAY_CONTROL_DEVICE_NAME u"\\Device\\PlugPlayControl"

#define FILE_DEVICE_PLUGPLAY_CONTROL 0x0000C0DE

// Reading.
#define IOCTL_PLUGPLAY_GET_DEVICE_LIST CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_PLUGPLAY_GET_PROPERTY CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_PLUGPLAY_GET_COMPATIBLE_DRIVERS                                                                          \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS)
// Changing.
#define IOCTL_PLUGPLAY_SET_PROPERTY                                                                                    \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x811, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_CREATE_DEVICE                                                                                   \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x812, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_REGISTER_DEVICE                                                                                 \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x813, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_REMOVE_DEVICE                                                                                   \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x814, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_ADD_DRIVER_PACKAGE                                                                              \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x815, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_INSTALL_DRIVER                                                                                  \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x816, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_PLUGPLAY_DELETE_DRIVER_PACKAGE                                                                           \
    CTL_CODE(FILE_DEVICE_PLUGPLAY_CONTROL, 0x817, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// Lengths in characters, each with room for the terminating zero (every string must have one).
#define PLUGPLAY_MAX_INSTANCE_ID 200 // MAX_DEVICE_ID_LEN
#define PLUGPLAY_MAX_NAME 64
#define PLUGPLAY_MAX_TEXT 256
#define PLUGPLAY_MAX_PATH 260
#define PLUGPLAY_MAX_FILES 16

// Device registry properties, with the values of SPDRP_*.
#define PLUGPLAY_PROPERTY_DEVICEDESC 0x00
#define PLUGPLAY_PROPERTY_HARDWAREID 0x01
#define PLUGPLAY_PROPERTY_COMPATIBLEIDS 0x02
#define PLUGPLAY_PROPERTY_SERVICE 0x04
#define PLUGPLAY_PROPERTY_CLASS 0x07
#define PLUGPLAY_PROPERTY_CLASSGUID 0x08
#define PLUGPLAY_PROPERTY_DRIVER 0x09
#define PLUGPLAY_PROPERTY_CONFIGFLAGS 0x0A
#define PLUGPLAY_PROPERTY_MFG 0x0B
#define PLUGPLAY_PROPERTY_FRIENDLYNAME 0x0C
#define PLUGPLAY_PROPERTY_LOCATION_INFORMATION 0x0D
#define PLUGPLAY_PROPERTY_UPPERFILTERS 0x11
#define PLUGPLAY_PROPERTY_LOWERFILTERS 0x12

// IOCTL_PLUGPLAY_GET_DEVICE_LIST: in PLUGPLAY_DEVICE_LIST_QUERY; out PLUGPLAY_DEVICE_LIST, the instance
// paths of the devices the registry keeps (present or not), as a multi-string. A list that does not fit
// gives STATUS_BUFFER_OVERFLOW with Length alone (the bytes the multi-string needs).
#define PLUGPLAY_LIST_CLASS 0x1   // only devices of ClassGuid
#define PLUGPLAY_LIST_PRESENT 0x2 // only devices in the device tree (reported by their bus)
typedef struct _PLUGPLAY_DEVICE_LIST_QUERY {
    ULONG Flags;
    GUID ClassGuid;
} PLUGPLAY_DEVICE_LIST_QUERY;
typedef struct _PLUGPLAY_DEVICE_LIST {
    ULONG Length;
    WCHAR List[1];
} PLUGPLAY_DEVICE_LIST;

// IOCTL_PLUGPLAY_GET_PROPERTY: in PLUGPLAY_PROPERTY_QUERY; out PLUGPLAY_PROPERTY_DATA (Data of Length
// bytes). STATUS_OBJECT_NAME_NOT_FOUND: the property is not set; STATUS_NO_SUCH_DEVICE: no such device;
// STATUS_BUFFER_OVERFLOW: Type and Length alone.
typedef struct _PLUGPLAY_PROPERTY_QUERY {
    WCHAR InstancePath[PLUGPLAY_MAX_INSTANCE_ID];
    ULONG Property;
} PLUGPLAY_PROPERTY_QUERY;
typedef struct _PLUGPLAY_PROPERTY_DATA {
    ULONG Type;
    ULONG Length;
    UCHAR Data[1];
} PLUGPLAY_PROPERTY_DATA;

// IOCTL_PLUGPLAY_SET_PROPERTY: in PLUGPLAY_PROPERTY_QUERY followed by PLUGPLAY_PROPERTY_DATA (Length 0:
// the property is deleted).
typedef struct _PLUGPLAY_PROPERTY_SET {
    PLUGPLAY_PROPERTY_QUERY Target;
    PLUGPLAY_PROPERTY_DATA Value;
} PLUGPLAY_PROPERTY_SET;

// IOCTL_PLUGPLAY_CREATE_DEVICE: a device not yet registered (a phantom, which no enumeration reports):
// with PLUGPLAY_CREATE_GENERATE_ID, Name is an enumerator name below Root (its instance is the next free
// four-digit number), else the whole instance path, which must be free. Out: the instance path.
#define PLUGPLAY_CREATE_GENERATE_ID 0x1
typedef struct _PLUGPLAY_CREATE_DEVICE {
    ULONG Flags;
    WCHAR Name[PLUGPLAY_MAX_INSTANCE_ID];
    GUID ClassGuid;
    WCHAR ClassName[PLUGPLAY_MAX_NAME];
} PLUGPLAY_CREATE_DEVICE;
typedef struct _PLUGPLAY_DEVICE_PATH {
    WCHAR InstancePath[PLUGPLAY_MAX_INSTANCE_ID];
} PLUGPLAY_DEVICE_PATH;

// IOCTL_PLUGPLAY_REGISTER_DEVICE: in PLUGPLAY_DEVICE_PATH; the phantom becomes a device and the root is
// enumerated again. IOCTL_PLUGPLAY_REMOVE_DEVICE: in PLUGPLAY_DEVICE_PATH, out PLUGPLAY_RESTART: the
// device is asked to go (query-remove, remove) and its keys are deleted; a device that refuses stays
// until the next start of the system, without its keys counting (RestartNeeded 1).
typedef struct _PLUGPLAY_RESTART {
    ULONG RestartNeeded;
} PLUGPLAY_RESTART;

// IOCTL_PLUGPLAY_ADD_DRIVER_PACKAGE: a package as the setup calls read it from its INF: the INF is copied
// into the driver store (the INF folder) as oemN.inf (an identical one already there is used again), its
// files from the INF's folder into the destination folder, its service is written, and its driver for
// MatchingId recorded in the driver database. File names and the service binary are plain names. Out:
// PLUGPLAY_PACKAGE_NAME.
#define PLUGPLAY_DIRID_WINDOWS 10
#define PLUGPLAY_DIRID_SYSTEM 11
#define PLUGPLAY_DIRID_DRIVERS 12
#define PLUGPLAY_DIRID_INF 17
typedef struct _PLUGPLAY_DRIVER_PACKAGE {
    WCHAR InfPath[PLUGPLAY_MAX_PATH]; // NT path of the package's INF
    GUID ClassGuid;
    WCHAR ClassName[PLUGPLAY_MAX_NAME];
    WCHAR Provider[PLUGPLAY_MAX_TEXT];
    WCHAR Manufacturer[PLUGPLAY_MAX_TEXT];
    WCHAR DriverDesc[PLUGPLAY_MAX_TEXT];
    WCHAR DriverVersion[PLUGPLAY_MAX_NAME];
    WCHAR MatchingId[PLUGPLAY_MAX_INSTANCE_ID];
    WCHAR InstallSection[PLUGPLAY_MAX_NAME];
    WCHAR Service[PLUGPLAY_MAX_NAME];
    WCHAR ServiceDisplayName[PLUGPLAY_MAX_TEXT];
    ULONG ServiceType;
    ULONG StartType;
    ULONG ErrorControl;
    ULONG ServiceBinaryDirId;
    WCHAR ServiceBinary[PLUGPLAY_MAX_NAME];
    WCHAR LoadOrderGroup[PLUGPLAY_MAX_NAME];
    ULONG DestinationDirId;
    ULONG FileCount;
    WCHAR Files[PLUGPLAY_MAX_FILES][PLUGPLAY_MAX_NAME];
} PLUGPLAY_DRIVER_PACKAGE;
typedef struct _PLUGPLAY_PACKAGE_NAME {
    WCHAR InfName[PLUGPLAY_MAX_NAME]; // "oemN.inf"
} PLUGPLAY_PACKAGE_NAME;

// IOCTL_PLUGPLAY_INSTALL_DRIVER: the driver of a package in the store set on a device (its service,
// class, driver key), the service's driver loaded when it is not, and the device started, or restarted
// when it runs (a device that refuses to stop keeps running: RestartNeeded). Out: PLUGPLAY_RESTART.
typedef struct _PLUGPLAY_INSTALL_DRIVER {
    WCHAR InstancePath[PLUGPLAY_MAX_INSTANCE_ID];
    WCHAR InfName[PLUGPLAY_MAX_NAME];
} PLUGPLAY_INSTALL_DRIVER;

// IOCTL_PLUGPLAY_GET_COMPATIBLE_DRIVERS: in PLUGPLAY_DEVICE_PATH; out PLUGPLAY_DRIVER_LIST: the drivers
// of the store whose id is one of the device's hardware or compatible ids (STATUS_BUFFER_OVERFLOW: Count
// alone).
typedef struct _PLUGPLAY_DRIVER_ENTRY {
    WCHAR InfPath[PLUGPLAY_MAX_PATH]; // DOS path of the store's INF
    WCHAR DriverDesc[PLUGPLAY_MAX_TEXT];
    WCHAR Provider[PLUGPLAY_MAX_TEXT];
    WCHAR Manufacturer[PLUGPLAY_MAX_TEXT];
    WCHAR InstallSection[PLUGPLAY_MAX_NAME];
    WCHAR MatchingId[PLUGPLAY_MAX_INSTANCE_ID];
} PLUGPLAY_DRIVER_ENTRY;
typedef struct _PLUGPLAY_DRIVER_LIST {
    ULONG Count;
    PLUGPLAY_DRIVER_ENTRY Drivers[1];
} PLUGPLAY_DRIVER_LIST;

// IOCTL_PLUGPLAY_DELETE_DRIVER_PACKAGE: a package of the store by its name ("oemN.inf"; nothing else);
// one a device still uses needs PLUGPLAY_DELETE_FORCE, else STATUS_SHARING_VIOLATION.
#define PLUGPLAY_DELETE_FORCE 0x1
typedef struct _PLUGPLAY_DELETE_PACKAGE {
    WCHAR InfName[PLUGPLAY_MAX_NAME];
    ULONG Flags;
} PLUGPLAY_DELETE_PACKAGE;
