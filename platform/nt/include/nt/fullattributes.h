// The attributes of a file by name, without opening it for its data.
#pragma once

#include "fileinfo.h"

NTSYSCALLAPI NTSTATUS ZwQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes,
                                                PFILE_NETWORK_OPEN_INFORMATION FileInformation);
