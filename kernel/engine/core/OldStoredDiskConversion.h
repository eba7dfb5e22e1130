// Stored disks of the old form: a value named "X:" in Options\Auto instead of a subkey.
#pragma once

#include <wdm.h>

#include "RegistryHelpers.h"

// The value callback of the conversion run at start. Not built yet: every value is left as it is.
ULONG ConvertOldAutoVolumeValue(PVOID CallbackContext, HANDLE Key, PCUNICODE_STRING KeyName,
                                RegistryValueRecord* Value);
