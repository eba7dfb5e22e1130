// The Win32 calls of the machine's programs: kernel32, advapi32, user32 and shell32, as far as programs use them.
#pragma once

#include "dbt.h"
#include "fileapi.h"
#include "processenv.h"
#include "securitybaseapi.h"
#include "shellapi.h"
#include "shlobj.h"
#include "sysinfoapi.h"
#include "windef.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"
#include "winreg.h"
#include "winsvc.h"
#include "winuser.h"
