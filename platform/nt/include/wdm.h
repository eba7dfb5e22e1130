// The kernel interface that driver code includes.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/rtl.h"
#include "nt/interlocked.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/file.h"
#include "nt/io.h"
#include "nt/mm.h"
#include "nt/ldr.h"
#include "nt/syscall.h"
