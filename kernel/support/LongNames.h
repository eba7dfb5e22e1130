// Short (8.3) names expanded to long names, component by component.
#pragma once

#include "OwnedUnicodeString.h"

// The long name of Name in Directory when Name is the short name of an entry there (ignoring case),
// else a copy of Name. STATUS_UNSUCCESSFUL for an empty name or directory.
NTSTATUS ExpandShortNameComponent(PCUNICODE_STRING Directory, PCUNICODE_STRING Name, PDEVICE_OBJECT DeviceHint,
                                  OwnedUnicodeString** Result);

// The path with every component after the first replaced by its long name (a component whose lookup fails
// is kept); a leading and a trailing backslash are kept.
NTSTATUS RebuildLongPath(PCUNICODE_STRING Path, PDEVICE_OBJECT DeviceHint, OwnedUnicodeString** Result);
