// Stand-ins, for the formatter tests and mkimage only, of kernel services the formatters call that the
// kernel headers and the support library do not provide yet.
#include <wdm.h>

#include "RandomNumber.h"

#include <random>

#ifndef FORMAT_SUPPORT_HAS_RANDOM
ULONG GenerateRandom(VOID) {
    static std::mt19937 Generator{std::random_device{}()};
    return std::uniform_int_distribution<ULONG>(0, 0x7FFFFFFE)(Generator);
}
#endif
