/*
 * Answers whether the program runs with administrator rights, asking the system once.
 */
#include "StartFlags.h"

#include "core/OSUtil.h"

bool Elevated() {
    // The static is set on the first call only; C++ makes that first set thread-safe.
    static const bool value = OSUtilInstance().IsAdministrator();
    return value;
}
