// The host-file system: files of host folders behind volume devices, served through IRPs.
//
// Names are case-insensitive and case-preserving; every name that is not a valid 8.3 name has a short name
// ("PROGRA~1") generated from its directory's listing, which opens and directory queries also match. Share
// modes, delete-on-close and delete dispositions follow the Windows rules; file sizes and holes are the host
// file's own (extending a file leaves a hole), so sparse files are real.
#include "HostVolume.h"

#include <ntimage.h>
#include <nt/zerodata.h>

#include <sim/HostDrives.h>
#include <sim/Process.h>
#include <sim/Verifier.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace ntos {

void MakeNtdllHeaders(void* image);

namespace hostfs {

HostFilesState& State() { return *K().HostFiles; }

DeviceRole* RoleOf(PDEVICE_OBJECT device) { return static_cast<DeviceRole*>(device->DeviceExtension); }

NTSTATUS StatusFromErrno(int error) {
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG: return STATUS_NAME_TOO_LONG;
    default: return STATUS_UNSUCCESSFUL;
    }
}

} // namespace hostfs

namespace {

using namespace hostfs;

// The file system's dispatch: every request on its volume devices.
NTSTATUS FileSystemDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    HostVolume* v = RoleOf(device)->Volume;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Create(v, irp, stack);
    case IRP_MJ_CLEANUP: return Cleanup(v, irp, stack);
    case IRP_MJ_CLOSE: return Close(v, irp, stack);
    case IRP_MJ_READ: return ReadWrite(v, irp, stack, false);
    case IRP_MJ_WRITE: return ReadWrite(v, irp, stack, true);
    case IRP_MJ_QUERY_INFORMATION: return QueryInformation(v, irp, stack);
    case IRP_MJ_SET_INFORMATION: return SetInformation(v, irp, stack);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_DIRECTORY_CONTROL: return QueryDirectory(v, irp, stack);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return FileSystemControl(v, irp, stack);
    case IRP_MJ_FLUSH_BUFFERS: return Flush(v, irp, stack);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The volume device itself: opens of the volume (no name below it) and volume queries; host drives give
// no raw sector access.
NTSTATUS VolumeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    HostVolume* v = RoleOf(device)->Volume;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
    case IRP_MJ_FLUSH_BUFFERS: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS HostFileSystemDispatch(PDEVICE_OBJECT device, PIRP irp) {
    return RoleOf(device)->FileSystem ? FileSystemDispatch(device, irp) : VolumeDispatch(device, irp);
}

PDRIVER_OBJECT MakeDriver(const std::u16string& service, const std::u16string& objectName) {
    PDRIVER_OBJECT driver = CreateDriverObject(service);
    if (objectName != u"\\Driver\\" + service) {
        RemoveName(driver);
        InsertNamedObject(objectName, driver, true);
    }
    for (auto& f : driver->MajorFunction) f = HostFileSystemDispatch;
    return driver;
}

void AddVolume(HostFilesState& s, Kernel& k, char letter, const std::string& root) {
    auto* v = new HostVolume;
    v->Letter = letter;
    v->Root = root;
    v->Number = (ULONG)s.Volumes.size() + 1;
    v->Serial = 0x1D4E0000u + (ULONG)(letter - 'A') * 0x101u;
    KeQuerySystemTime(&v->Created);
    std::string nameText = "\\Device\\HarddiskVolume" + std::to_string(v->Number);
    std::u16string deviceName(nameText.begin(), nameText.end());
    UNICODE_STRING name = Counted(deviceName);
    IoCreateDevice(s.VolumeDriver, sizeof(DeviceRole), &name, FILE_DEVICE_DISK, 0, FALSE, &v->Volume);
    *RoleOf(v->Volume) = DeviceRole{v, false};
    v->Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateDevice(s.FileSystemDriver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                   &v->FileSystem);
    *RoleOf(v->FileSystem) = DeviceRole{v, true};
    v->FileSystem->Flags &= ~DO_DEVICE_INITIALIZING;
    v->FileSystem->SectorSize = kBytesPerSector;
    // Mounted: the volume's VPB names the file system's device.
    v->Volume->Vpb->DeviceObject = v->FileSystem;
    v->Volume->Vpb->SerialNumber = v->Serial;
    v->Volume->Vpb->Flags |= VPB_MOUNTED;
    v->Volume->Vpb->ReferenceCount = 1;
    v->FileSystem->Vpb = v->Volume->Vpb; // cleared again before the device is deleted (the volume owns it)
    v->FileSystem->StackSize = (CHAR)(v->Volume->StackSize + 1);
    char linkText[] = "\\GLOBAL??\\C:";
    linkText[10] = letter;
    std::u16string linkName(linkText, linkText + std::strlen(linkText));
    UNICODE_STRING link = Counted(linkName);
    IoCreateSymbolicLink(&link, &name);
    if (letter == 'C') {
        std::u16string rootName = u"\\SystemRoot", target = deviceName + u"\\Windows";
        UNICODE_STRING rootLink = Counted(rootName), rootTarget = Counted(target);
        IoCreateSymbolicLink(&rootLink, &rootTarget);
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(k.Folder) / "security", ignored);
    LoadSecurity(v, (std::filesystem::path(k.Folder) / "security" / std::string(1, letter)).string());
    s.Volumes.push_back(v);
}

// The file the loader's ntdll lookups find in System32: the same headers the kernel's ntdll image has.
void WriteNtdll(const std::string& path) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return;
    std::vector<char> image(4096, 0);
    MakeNtdllHeaders(image.data());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
}

} // namespace

using namespace hostfs;

int HostFileDescriptor(PFILE_OBJECT file) {
    if (!file || !file->Vpb || !file->Vpb->DeviceObject) return -1;
    if (file->Vpb->DeviceObject->DriverObject != State().FileSystemDriver) return -1;
    HostHandle* h = HandleOf(file);
    return h && !h->Node->Directory ? h->Fd : -1;
}

std::string HostDriveFolder(Kernel& k, char letter) {
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    if (!k.HostFiles) return {};
    HostFilesState& s = *k.HostFiles;
    for (HostVolume* v : s.Volumes) {
        if (v->Letter == letter) return v->Root;
    }
    return {};
}

void InitHostFiles(Kernel& k) {
    k.HostFiles = new HostFilesState;
    HostFilesState& s = *k.HostFiles;
    namespace fs = std::filesystem;
    fs::path drives = fs::path(k.Folder) / "drives";
    std::error_code ignored;
    for (const char* dir : {"C/Windows/System32/drivers", "C/ProgramData", "C/Users"}) {
        fs::create_directories(drives / dir, ignored);
    }
    WriteNtdll((drives / "C/Windows/System32/ntdll.dll").string());
    s.VolumeDriver = MakeDriver(u"HostVolume", u"\\Driver\\HostVolume");
    s.FileSystemDriver = MakeDriver(u"HostFs", u"\\FileSystem\\HostFs");
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        fs::path folder = drives / std::string(1, letter);
        if (letter == 'C' || fs::is_directory(folder, ignored)) AddVolume(s, k, letter, folder.string());
    }
}

void StopHostFiles(Kernel& k) {
    if (!k.HostFiles) return;
    HostFilesState& s = *k.HostFiles;
    for (HostVolume* v : s.Volumes) {
        v->Volume->Vpb->Flags &= ~VPB_MOUNTED;
        v->Volume->Vpb->DeviceObject = nullptr;
        v->FileSystem->Vpb = nullptr;
        IoDeleteDevice(v->FileSystem);
        IoDeleteDevice(v->Volume);
        // The state of files left open goes with the volume; their file objects close through the
        // volume device, which no longer looks at it.
        for (auto& [path, node] : v->Nodes) delete node;
        delete v;
    }
    for (PDRIVER_OBJECT d : {s.VolumeDriver, s.FileSystemDriver}) {
        RemoveName(d);
        Dereference(d);
    }
    s.Volumes.clear();
}

} // namespace ntos

namespace sim {
std::string HostDriveFolder(char letter) { return ntos::HostDriveFolder(ntos::K(), letter); }

bool SetHostDriveFileSystem(char letter, const std::u16string& name) {
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    ntos::Kernel* k = ntos::CurrentKernel();
    if (!k || !k->HostFiles) return false;
    for (ntos::hostfs::HostVolume* v : k->HostFiles->Volumes) {
        if (v->Letter != letter) continue;
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        v->FileSystemName = name;
        v->SparseFiles = name == u"NTFS";
        return true;
    }
    return false;
}

void FailHostFileWrite(uint64_t nth, NTSTATUS status) {
    ntos::Kernel* k = ntos::CurrentKernel();
    if (!k || !k->HostFiles) return;
    k->HostFiles->FailingWrite = 0;
    k->HostFiles->WritesCounted = 0;
    k->HostFiles->FailingWriteStatus = status;
    k->HostFiles->FailingWrite = nth;
}

void ClearHostFileFaults() { FailHostFileWrite(0, STATUS_SUCCESS); }
} // namespace sim
