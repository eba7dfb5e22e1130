// Volume labels as the formatters write them: at most 11 characters, cleaned of characters that
// readers refuse (each becomes '_').
#pragma once

#include <wdm.h>

#define FORMAT_LABEL_MAX_CHARACTERS 11

// STATUS_INVALID_PARAMETER when the label has more than 11 characters; NULL is the empty label.
NTSTATUS CheckFormatLabelLength(PCSTR Label);

// FAT: the label as an 11-byte name padded with blanks. Leading blanks are dropped; control characters,
// the characters "*+,./:;<=>?[\]| and bytes of 0x7F and above become '_'. HasLabel says whether any
// character is left. A label longer than 11 characters is STATUS_INVALID_PARAMETER; NULL is empty.
NTSTATUS BuildFatLabel(PCSTR Label, UCHAR Name[FORMAT_LABEL_MAX_CHARACTERS], PBOOLEAN HasLabel);

// exFAT: the label converted from the 8-bit code page to UTF-16, at most 11 characters; control
// characters and "*/:<>?\| become '_'. A label longer than 11 characters is STATUS_INVALID_PARAMETER;
// a failed conversion returns its status.
NTSTATUS BuildExFatLabel(PCSTR Label, WCHAR Name[FORMAT_LABEL_MAX_CHARACTERS], PUCHAR CharacterCount);
