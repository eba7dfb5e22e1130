// SetupAPI: device information sets over the PnP manager's devices, their registry properties, the class
// installer's functions for registering and removing devices, driver lists of the driver store, and INF
// files, with Windows' names, records and values.
#pragma once

#include "windef.h"

typedef BYTE* PBYTE;
typedef UINT* PUINT;
typedef GUID* LPGUID;
// HDEVINFO and HINF are opaque pointers that the functions below hand out and take back; callers
// never look inside them.
typedef PVOID HDEVINFO;
typedef PVOID HINF;
// A plain UINT, so the DIF_ values below go straight into SetupDiCallClassInstaller and into
// SP_CLASSINSTALL_HEADER.InstallFunction.
typedef UINT DI_FUNCTION;

// LINE_LEN counts WCHARs; it sizes the description, manufacturer, provider and section-name
// buffers of the driver records below.
#define LINE_LEN 256
#define MAX_CLASS_NAME_LEN 32
#define MAX_DEVICE_ID_LEN 200

#ifndef _FILETIME_DEFINED
#define _FILETIME_DEFINED
// Guarded by the same macro as in fileapi.h, so whichever header comes first defines FILETIME and
// the other skips it; the two definitions must stay identical.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

// Callers set cbSize to sizeof(SP_DEVINFO_DATA) before an enumeration or creation call fills in
// the class GUID and DevInst.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// SP_DRVINFO_DATA_W names this second layout, so enumerations use its full size; a caller wanting
// the first layout sets cbSize to SP_DRVINFO_DATA_V1_W_SIZE.
typedef struct _SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_V2_W, *PSP_DRVINFO_DATA_V2_W;
typedef SP_DRVINFO_DATA_V2_W SP_DRVINFO_DATA_W;
typedef PSP_DRVINFO_DATA_V2_W PSP_DRVINFO_DATA_W;
// The first version ends before DriverDate.
#define SP_DRVINFO_DATA_V1_W_SIZE FIELD_OFFSET(SP_DRVINFO_DATA_V2_W, DriverDate)

// HardwareID is a variable-length tail: the buffer is allocated larger than the struct and its
// whole size goes in DriverInfoDetailDataSize, while cbSize stays the struct's size;
// CompatIDsOffset and CompatIDsLength locate the compatible ids inside that tail.
typedef struct _SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    FILETIME InfDate;
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    WCHAR SectionName[LINE_LEN];
    WCHAR InfFileName[MAX_PATH];
    WCHAR DrvDescription[LINE_LEN];
    WCHAR HardwareID[1];
} SP_DRVINFO_DETAIL_DATA_W, *PSP_DRVINFO_DETAIL_DATA_W;

// Leads every class-install parameter record; InstallFunction names the DIF_ the parameters belong
// to, and ClassInstallParamsSize passes the size of the whole record, not of this header.
typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

// The parameters of DIF_REMOVE: Scope is DI_REMOVEDEVICE_GLOBAL or DI_REMOVEDEVICE_CONFIGSPECIFIC,
// and HwProfile matters only with the config-specific scope.
typedef struct _SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS, *PSP_REMOVEDEVICE_PARAMS;

// After a class installer call, DI_NEEDRESTART or DI_NEEDREBOOT in Flags tells the caller the
// change takes effect only after a restart.
typedef struct _SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    PVOID FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_W, *PSP_DEVINSTALL_PARAMS_W;

// Marks one line of an open INF; the find functions fill it and the field readers take it, so it
// is valid only while its HINF stays open.
typedef struct _INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
} INFCONTEXT, *PINFCONTEXT;

// Class installer functions.
#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
// Before this call, an SP_REMOVEDEVICE_PARAMS is attached to the device with
// SetupDiSetClassInstallParamsW.
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_SELECTBESTCOMPATDRV 0x00000017
// A device made by SetupDiCreateDeviceInfoW lives only in its set until this registration;
// otherwise the calls that need it answer ERROR_DEVINFO_NOT_REGISTERED.
#define DIF_REGISTERDEVICE 0x00000019

#define DI_REMOVEDEVICE_GLOBAL 0x00000001
#define DI_REMOVEDEVICE_CONFIGSPECIFIC 0x00000002

// Install parameters' flags.
#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100

// With DICD_GENERATE_ID, DeviceName is a base name and a unique instance id is generated from it.
#define DICD_GENERATE_ID 0x00000001
#define DICD_INHERIT_CLASSDRVS 0x00000002

// The DIGCF_ bits combine: DIGCF_PRESENT keeps only present devices, DIGCF_ALLCLASSES ignores the
// class GUID passed.
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// The same SPDIT_ value must be passed to the build, enumeration, detail and destroy calls of one
// driver list.
#define SPDIT_NODRIVER 0x00000000
#define SPDIT_CLASSDRIVER 0x00000001
#define SPDIT_COMPATDRIVER 0x00000002

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000
// The hardware ids, compatible ids and both filter lists are REG_MULTI_SZ: each string ends with a
// zero, and the list ends with a second one.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_UPPERFILTERS 0x00000011
#define SPDRP_LOWERFILTERS 0x00000012

// SetupOpenInfFileW's InfStyle; a file of a style not asked for fails with ERROR_WRONG_INF_STYLE.
#define INF_STYLE_NONE 0x00000000
#define INF_STYLE_OLDNT 0x00000001
#define INF_STYLE_WIN4 0x00000002

// Removes an OEM INF even while devices use it; without this flag that case answers
// ERROR_INF_IN_USE_BY_DEVICES.
#define SUOI_FORCEDELETE 0x00000001

// SetupAPI's own error codes (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | code).
#define ERROR_EXPECTED_SECTION_NAME 0xE0000000L
#define ERROR_BAD_SECTION_NAME_LINE 0xE0000001L
#define ERROR_SECTION_NAME_TOO_LONG 0xE0000002L
#define ERROR_GENERAL_SYNTAX 0xE0000003L
#define ERROR_WRONG_INF_STYLE 0xE0000100L
// For example, 0xE0000101 is the mask bits 0xE0000000 with code 0x101; GetLastError answers these
// whole values.
#define ERROR_SECTION_NOT_FOUND 0xE0000101L
#define ERROR_LINE_NOT_FOUND 0xE0000102L
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#define ERROR_CLASS_MISMATCH 0xE0000201L
#define ERROR_NO_DRIVER_SELECTED 0xE0000203L
#define ERROR_INVALID_DEVINST_NAME 0xE0000205L
#define ERROR_INVALID_CLASS 0xE0000206L
#define ERROR_DEVINST_ALREADY_EXISTS 0xE0000207L
#define ERROR_DEVINFO_NOT_REGISTERED 0xE0000208L
#define ERROR_INVALID_REG_PROPERTY 0xE0000209L
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_INVALID_HWPROFILE 0xE0000210L
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215L
#define ERROR_BAD_SERVICE_INSTALLSECT 0xE0000217L
#define ERROR_NO_ASSOCIATED_SERVICE 0xE0000219L
#define ERROR_NO_COMPAT_DRIVERS 0xE0000228L
#define ERROR_INF_IN_USE_BY_DEVICES 0xE000023DL

extern "C" {
// Both set constructors fail with INVALID_HANDLE_VALUE, and every set is released with
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// MemberIndex counts up from 0 until the call fails with ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                                     PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                     PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDeleteDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
// The instance id and property getters take a null buffer and zero size to learn, through
// RequiredSize, the characters or bytes needed for a second call.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PWSTR DeviceInstanceId,
                                        DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize);
// The parameters stay attached to the device for the next SetupDiCallClassInstaller with the
// matching InstallFunction.
BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
// A driver list must be built before it is enumerated or detailed, and is freed with
// SetupDiDestroyDriverInfoList.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_W DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData, DWORD DriverInfoDetailDataSize,
                                        PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                PDWORD RequiredSize);

// Fails with INVALID_HANDLE_VALUE, with ErrorLine set to the line of a syntax error; an open file
// is closed with SetupCloseInfFile.
HINF WINAPI SetupOpenInfFileW(PCWSTR FileName, PCWSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
VOID WINAPI SetupCloseInfFile(HINF InfHandle);
BOOL WINAPI SetupFindFirstLineW(HINF InfHandle, PCWSTR Section, PCWSTR Key, PINFCONTEXT Context);
BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut);
// FieldIndex 0 reads the line's key and 1 its first value; SetupGetFieldCount counts the values
// without the key.
BOOL WINAPI SetupGetStringFieldW(PINFCONTEXT Context, DWORD FieldIndex, PWSTR ReturnBuffer, DWORD ReturnBufferSize,
                                 PDWORD RequiredSize);
DWORD WINAPI SetupGetFieldCount(PINFCONTEXT Context);
BOOL WINAPI SetupGetTargetPathW(HINF InfHandle, PINFCONTEXT InfContext, PCWSTR Section, PWSTR ReturnBuffer,
                                DWORD ReturnBufferSize, PDWORD RequiredSize);
// Takes the name of an INF the driver store installed, such as oem3.inf, not a full path.
BOOL WINAPI SetupUninstallOEMInfW(PCWSTR InfFileName, DWORD Flags, PVOID Reserved);
}
