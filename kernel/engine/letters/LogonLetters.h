// The end of a logon session as it concerns letters.
#pragma once

#include <wdm.h>

// Every volume with a private letter of the logon loses it (one MEMV_EVENT_LETTERS_CHANGED each); the
// volumes stay, and so do other volumes' letters. The volumes are collected and referenced under
// GlobalMutex, their letters released after it: a release talks to the object manager and the registry
// and takes the volume's LetterMutex, which request paths hold while they take GlobalMutex.
VOID DropLogonLetters(const LUID& Logon);
