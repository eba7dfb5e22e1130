// Stored disks of the old form: a value named "X:" in Options\Auto instead of a subkey.
#pragma once

#include <wdm.h>

#include "RegistryHelpers.h"

// The value callback of the conversion run at start over the values of Options\Auto named "?:". A value
// whose data is a well-formed old definition is written as the letter's subkey and then deleted (kept when
// the write fails, so the next start tries again); any other value is deleted.
ULONG ConvertOldAutoVolumeValue(PVOID CallbackContext, HANDLE Key, PCUNICODE_STRING KeyName,
                                RegistryValueRecord* Value);
