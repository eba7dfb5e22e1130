// Device-relation lists as PnP requests carry them in their information.
#pragma once

#include <ntddk.h>

// Joins Added behind the list already in the request's information into one new list (paged pool) and
// stores it there; both old lists are freed. When the new list cannot be had, every device of both lists
// is dereferenced, both are freed, the information is cleared and STATUS_INSUFFICIENT_RESOURCES returned.
NTSTATUS JoinDeviceRelations(PIRP Irp, PDEVICE_RELATIONS Added);
// A list with room for Count devices and Count 0 (paged pool); null when none can be had.
PDEVICE_RELATIONS AllocateDeviceRelations(ULONG Count);
