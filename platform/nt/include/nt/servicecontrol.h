// The machine's Service Control Manager as advapi32 reaches it: the device "\Device\ServiceControl", whose
// every open is one handle (the manager's or a service's once a request has bound it), and its requests.
// A request's record is a fixed part followed by counted UTF-16 strings (a ULONG byte count, then the
// characters, no terminator). The manager answers with an NT status; its own failures are the Win32 codes
// of the service calls in the NT status form 0xC007xxxx.
#pragma once

#include <ntdef.h>

#include <cstring>
#include <string>
#include <vector>

#define SERVICE_CONTROL_DEVICE_NAME u"\\Device\\ServiceControl"

// The access rights of the manager and of services.
#ifndef SC_MANAGER_CONNECT
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF

#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#endif

// The manager's failures as NT statuses.
#define SERVICE_STATUS_FROM_WIN32(error) ((NTSTATUS)(0xC0070000u | (ULONG)(error)))

#define IOCTL_SERVICE_CONTROL(function) (((ULONG)0x22 << 16) | ((ULONG)(0x900 + (function)) << 2))
// In: SERVICE_OPEN_RECORD (Manager unused). Binds the handle to the manager.
#define IOCTL_SERVICE_OPEN_MANAGER IOCTL_SERVICE_CONTROL(1)
// In: SERVICE_OPEN_RECORD, then the service's name. Binds the handle to the service.
#define IOCTL_SERVICE_OPEN_SERVICE IOCTL_SERVICE_CONTROL(2)
// In: SERVICE_CREATE_RECORD, then the name, display name, image path, load-order group and the dependencies
// (a multi-string: each name with its terminator, without the closing empty string). Binds the handle.
#define IOCTL_SERVICE_CREATE_SERVICE IOCTL_SERVICE_CONTROL(3)
// On a service's handle, no record.
#define IOCTL_SERVICE_START IOCTL_SERVICE_CONTROL(4)
#define IOCTL_SERVICE_DELETE IOCTL_SERVICE_CONTROL(5)
// On a service's handle. Out: SERVICE_CONFIG_RECORD, then the image path, group, dependencies (as
// above), start name and display name.
#define IOCTL_SERVICE_QUERY_CONFIG IOCTL_SERVICE_CONTROL(6)
// On a service's handle. Out: SERVICE_STATUS_RECORD.
#define IOCTL_SERVICE_QUERY_STATUS IOCTL_SERVICE_CONTROL(7)

typedef struct _SERVICE_OPEN_RECORD {
    ULONG64 Manager; // the caller's handle of the manager
    ULONG DesiredAccess;
    ULONG Reserved;
} SERVICE_OPEN_RECORD;

typedef struct _SERVICE_CREATE_RECORD {
    ULONG64 Manager;
    ULONG DesiredAccess;
    ULONG ServiceType;
    ULONG StartType;
    ULONG ErrorControl;
} SERVICE_CREATE_RECORD;

typedef struct _SERVICE_CONFIG_RECORD {
    ULONG ServiceType;
    ULONG StartType;
    ULONG ErrorControl;
    ULONG TagId;
} SERVICE_CONFIG_RECORD;

typedef struct _SERVICE_STATUS_RECORD {
    ULONG ServiceType;
    ULONG CurrentState;
    ULONG ControlsAccepted;
    ULONG Win32ExitCode;
    ULONG ServiceSpecificExitCode;
    ULONG CheckPoint;
    ULONG WaitHint;
} SERVICE_STATUS_RECORD;

namespace servicecontrol {

// Writes a request's record: the fixed part, then counted strings.
class RecordWriter {
public:
    template <typename Record>
    explicit RecordWriter(const Record& fixed) {
        Append(&fixed, sizeof(fixed));
    }
    RecordWriter& String(const std::u16string& text) {
        ULONG bytes = (ULONG)(text.size() * sizeof(char16_t));
        Append(&bytes, sizeof(bytes));
        Append(text.data(), bytes);
        return *this;
    }
    std::vector<unsigned char>& Bytes() { return m_Bytes; }

private:
    void Append(const void* data, size_t size) {
        if (!size) return;
        size_t at = m_Bytes.size();
        m_Bytes.resize(at + size);
        std::memcpy(m_Bytes.data() + at, data, size);
    }
    std::vector<unsigned char> m_Bytes;
};

// Reads a record of a given length; any string that runs past its end makes it bad.
class RecordReader {
public:
    RecordReader(const void* data, size_t size) : m_Data(static_cast<const unsigned char*>(data)), m_Size(size) {}
    template <typename Record>
    bool Fixed(Record* fixed) {
        if (m_Size - m_At < sizeof(Record)) return m_Bad = true, false;
        std::memcpy(fixed, m_Data + m_At, sizeof(Record));
        m_At += sizeof(Record);
        return true;
    }
    std::u16string String() {
        ULONG bytes = 0;
        if (m_Bad || m_Size - m_At < sizeof(bytes)) return m_Bad = true, std::u16string();
        std::memcpy(&bytes, m_Data + m_At, sizeof(bytes));
        m_At += sizeof(bytes);
        if (bytes % 2 || m_Size - m_At < bytes) return m_Bad = true, std::u16string();
        std::u16string text(bytes / 2, u'\0');
        std::memcpy(text.data(), m_Data + m_At, bytes);
        m_At += bytes;
        return text;
    }
    bool Good() const { return !m_Bad; }
    bool AtEnd() const { return !m_Bad && m_At == m_Size; }

private:
    const unsigned char* m_Data;
    size_t m_Size;
    size_t m_At = 0;
    bool m_Bad = false;
};

} // namespace servicecontrol
