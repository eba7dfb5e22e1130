/*
 * Each flag asks the OS utility once, and the function-local static keeps that first answer.
 */
#include "StartFlags.h"

#include "core/OSUtil.h"

bool DarkTheme() {
    static const bool value = OSUtilInstance().IsDarkTheme();
    return value;
}

bool Elevated() {
    static const bool value = OSUtilInstance().IsAdministrator();
    return value;
}
