// Generic rights mapped to the specific rights of an object type.
#include <wdm.h>

extern "C" VOID RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping) {
    ACCESS_MASK mask = *AccessMask;
    if (mask & GENERIC_READ) mask |= GenericMapping->GenericRead;
    if (mask & GENERIC_WRITE) mask |= GenericMapping->GenericWrite;
    if (mask & GENERIC_EXECUTE) mask |= GenericMapping->GenericExecute;
    if (mask & GENERIC_ALL) mask |= GenericMapping->GenericAll;
    *AccessMask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}
