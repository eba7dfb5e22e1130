// The driver's identity: service key path, image path, the I/O manager's default routine, the extension.
#include "DriverContext.h"

#include "DriverObjectExtension.h"
#include "OwnedUnicodeString.h"
#include "Paths.h"
#include "TaggedReference.h"

namespace {

// The loader's full name of the driver file, turned into its canonical device form.
NTSTATUS BuildDriverImagePath(PDRIVER_OBJECT Driver, PKLDR_DATA_TABLE_ENTRY LoaderEntry) {
    OwnedUnicodeString* loaderName = nullptr;
    ReferenceObjectTagged(Driver);
    NTSTATUS status = DuplicateUnicodeString(&loaderName, &LoaderEntry->FullDllName);
    if (NT_SUCCESS(status) && (loaderName->String.Length < 2 || (loaderName->String.Length & 1))) {
        status = STATUS_OBJECT_NAME_INVALID;
    }
    DereferenceObjectTagged(Driver);
    if (NT_SUCCESS(status)) status = CanonicalizeImagePath(&loaderName->String, &DriverImagePath);
    FreeOwnedString(&loaderName);
    return status;
}

} // namespace

NTSTATUS InitDriverContext(PDRIVER_OBJECT Driver) {
    if (!Driver) return STATUS_INVALID_PARAMETER;
    DriverObject = Driver;
    FreeDriverContext(); // the strings of an earlier call are built again

    UNICODE_STRING services = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    PCUNICODE_STRING serviceName = Driver->DriverExtension ? &Driver->DriverExtension->ServiceKeyName : nullptr;
    if (!NT_SUCCESS(JoinPath(&services, serviceName, &ServiceKeyPath))) {
        FreeDriverContext();
        return STATUS_UNSUCCESSFUL;
    }

    auto* loaderEntry = static_cast<PKLDR_DATA_TABLE_ENTRY>(Driver->DriverSection);
    if (!loaderEntry) {
        FreeDriverContext();
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS imageStatus = BuildDriverImagePath(Driver, loaderEntry);
    if (!NT_SUCCESS(imageStatus) && imageStatus != STATUS_REINITIALIZATION_NEEDED) {
        FreeDriverContext();
        return imageStatus;
    }

    // Before the driver sets its own routines this is the I/O manager's default, inside the kernel image.
    if (!KernelCodeAddress) KernelCodeAddress = reinterpret_cast<PVOID>(Driver->MajorFunction[IRP_MJ_CREATE]);

    PVOID extension = nullptr;
    NTSTATUS status = IoAllocateDriverObjectExtension(Driver, nullptr, sizeof(DriverObjectExtension), &extension);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION) {
        FreeDriverContext();
        return status;
    }

    if (imageStatus == STATUS_REINITIALIZATION_NEEDED) {
        FreeDriverContext();
        return imageStatus;
    }
    return STATUS_SUCCESS;
}

VOID FreeDriverContext() {
    FreeOwnedString(&DriverImagePath);
    FreeOwnedString(&ServiceKeyPath);
}
