// A disk device over a memory buffer, for tests of what mounts on disks: a FILE_DEVICE_DISK device (so the
// I/O manager gives it a VPB) of an already loaded driver, serving reads, writes and the length query from
// Bytes, which the test fills (an image made by mkfs) and inspects.
#pragma once

#include "FileContents.h"
#include <ntdddisk.h>
#include <wdm.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

class MemoryDisk {
public:
    std::vector<uint8_t> Bytes;
    std::atomic<int> Writes{0};
    std::function<void()> BeforeRead;                  // called at the start of each read, when set
    std::atomic<NTSTATUS> WriteStatus{STATUS_SUCCESS}; // a failure here refuses every write with it

    // Creates the named device; the driver's create, close, read, write, flush and device-control entries
    // become the memory disks'.
    NTSTATUS Create(PDRIVER_OBJECT driver, const char16_t* name) {
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE,
                            IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL}) {
            driver->MajorFunction[major] = Dispatch;
        }
        m_Name = name;
        UNICODE_STRING text{(USHORT)(m_Name.size() * 2), (USHORT)(m_Name.size() * 2), m_Name.data()};
        NTSTATUS status = IoCreateDevice(driver, sizeof(MemoryDisk*), &text, FILE_DEVICE_DISK, 0, FALSE, &m_Device);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<MemoryDisk**>(m_Device->DeviceExtension) = this;
        m_Device->Flags |= DO_DIRECT_IO;
        m_Device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
    void Delete() {
        if (m_Device) IoDeleteDevice(m_Device);
        m_Device = nullptr;
    }
    PDEVICE_OBJECT Device() const { return m_Device; }
    const std::u16string& Name() const { return m_Name; }

    // The bytes of an image file a shell command made ("%s" stands for the file's path).
    static std::vector<uint8_t> MakeImage(const std::string& command, const std::string& path) {
        std::remove(path.c_str());
        char line[1024];
        std::snprintf(line, sizeof(line), command.c_str(), path.c_str(), path.c_str());
        if (std::system((std::string(line) + " >/dev/null 2>&1").c_str()) != 0) return {};
        return FileContents<std::vector<uint8_t>>(path);
    }

private:
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        MemoryDisk* disk = *static_cast<MemoryDisk**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            ULONGLONG offset = (ULONGLONG)stack->Parameters.Read.ByteOffset.QuadPart;
            ULONG length = stack->Parameters.Read.Length;
            if (offset % 512 || length % 512 || offset > disk->Bytes.size() || length > disk->Bytes.size() - offset) {
                return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            }
            if (stack->MajorFunction == IRP_MJ_READ && disk->BeforeRead) disk->BeforeRead();
            NTSTATUS refused = disk->WriteStatus.load();
            if (stack->MajorFunction == IRP_MJ_WRITE && !NT_SUCCESS(refused)) return Complete(irp, refused, 0);
            auto* buffer = static_cast<uint8_t*>(irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0)
                                                                 : irp->UserBuffer);
            if (stack->MajorFunction == IRP_MJ_READ) {
                std::memcpy(buffer, disk->Bytes.data() + offset, length);
            } else {
                std::memcpy(disk->Bytes.data() + offset, buffer, length);
                disk->Writes++;
            }
            return Complete(irp, STATUS_SUCCESS, length);
        }
        case IRP_MJ_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_LENGTH_INFO) {
                if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GET_LENGTH_INFORMATION)) {
                    return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
                }
                static_cast<PGET_LENGTH_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->Length.QuadPart =
                    (LONGLONG)disk->Bytes.size();
                return Complete(irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
            }
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        default: return Complete(irp, STATUS_SUCCESS, 0);
        }
    }

    PDEVICE_OBJECT m_Device = nullptr;
    std::u16string m_Name;
};
