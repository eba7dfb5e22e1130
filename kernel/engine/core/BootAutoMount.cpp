// Placeholder until the boot auto-mount lands (see the header).
#include "BootAutoMount.h"

VOID RunBootAutoMount(PVOID) {}
