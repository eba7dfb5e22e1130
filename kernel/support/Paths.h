// Joining paths and turning the driver's loader path into a device path.
#pragma once

#include "OwnedUnicodeString.h"

// First, then exactly one backslash, then Second without its leading backslashes. NULL or empty parts count
// as absent: a first part alone gets one trailing backslash; a second part alone keeps at most one leading
// backslash. MaximumLength is the length of both + 6. STATUS_INVALID_PARAMETER for a NULL out pointer or a
// part with a length and no buffer; STATUS_NAME_TOO_LONG when the result would not fit a counted string.
NTSTATUS JoinPath(PCUNICODE_STRING First, PCUNICODE_STRING Second, OwnedUnicodeString** Result);

// TRUE for "\??\X:" (12 bytes) and "\DosDevices\X:" (28 bytes, the prefix in any case), X a letter.
BOOLEAN IsDriveLetterLinkName(PCUNICODE_STRING String);

// The loader's path of a driver file in device form:
//   "\SystemRoot\..."         -> SystemRootPath followed by the rest;
//   a relative path with '\'  -> SystemRootPath joined with the path;
//   a bare name               -> SystemRootPath "\System32\Drivers\" name, + ".sys" without a dot.
//   "\??\C:\..." or "\DosDevices\C:\..." -> the letter's target joined with the rest;
//   another absolute path   -> the long-name device path of the file it opens, else SystemVolumeName
//                              joined with it (STATUS_OBJECT_NAME_NOT_FOUND/PATH_NOT_FOUND when that
//                              does not open either).
// STATUS_REINITIALIZATION_NEEDED while the system path a form needs has not been built.
NTSTATUS CanonicalizeImagePath(PCUNICODE_STRING Path, OwnedUnicodeString** Result);
