// The Win32 calls of the machine's programs: kernel32, advapi32 and user32, as far as programs use them.
#pragma once

#include "dbt.h"
#include "securitybaseapi.h"
#include "windef.h"
#include "winbase.h"
#include "winerror.h"
#include "winuser.h"
