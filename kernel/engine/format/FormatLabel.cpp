/*
 * Turns an 8-bit volume label into the FAT 11-byte blank-padded name or the exFAT UTF-16 name.
 * Both builders run MeasureLabel first, so an over-long label is refused before the output is
 * touched. Each then replaces the characters of its own refused set with '_'.
 */
#include "FormatLabel.h"

namespace {

// Counts up to the terminating NUL and returns STATUS_INVALID_PARAMETER as soon as the count
// passes 11, so a longer label is not read further. NULL counts as length 0.
NTSTATUS MeasureLabel(PCSTR Label, PULONG Length) {
    ULONG Count = 0;
    if (Label != nullptr) {
        while (Label[Count] != ANSI_NULL) {
            if (++Count > FORMAT_LABEL_MAX_CHARACTERS) return STATUS_INVALID_PARAMETER;
        }
    }
    *Length = Count;
    return STATUS_SUCCESS;
}

// The exFAT builder passes UTF-16 values here, and only those below 0x80.
BOOLEAN IsCharacterIn(ULONG Character, const CHAR* Set) {
    for (; *Set != ANSI_NULL; Set++) {
        if ((UCHAR)*Set == Character) return TRUE;
    }
    return FALSE;
}

const CHAR FatRefusedCharacters[] = "\"*+,./:;<=>?[\\]|";
const CHAR ExFatRefusedCharacters[] = "\"*/:<>?\\|";

} // namespace

NTSTATUS CheckFormatLabelLength(PCSTR Label) {
    ULONG Length = 0;
    return MeasureLabel(Label, &Length);
}

NTSTATUS BuildFatLabel(PCSTR Label, UCHAR Name[FORMAT_LABEL_MAX_CHARACTERS], PBOOLEAN HasLabel) {
    ULONG Length = 0;
    NTSTATUS Status = MeasureLabel(Label, &Length);
    if (!NT_SUCCESS(Status)) return Status;

    RtlFillMemory(Name, FORMAT_LABEL_MAX_CHARACTERS, ' ');
    // Leading blanks are skipped and Name is filled from index 0. So "  AB" gives "AB" followed by
    // nine blanks, and an all-blank label leaves HasLabel FALSE.
    ULONG Start = 0;
    while (Start < Length && Label[Start] == ' ') Start++;
    for (ULONG Index = Start; Index < Length; Index++) {
        UCHAR Character = (UCHAR)Label[Index];
        if (Character < 0x20 || Character >= 0x7F || IsCharacterIn(Character, FatRefusedCharacters)) {
            Character = '_';
        }
        Name[Index - Start] = Character;
    }
    *HasLabel = Start < Length;
    return STATUS_SUCCESS;
}

NTSTATUS BuildExFatLabel(PCSTR Label, WCHAR Name[FORMAT_LABEL_MAX_CHARACTERS], PUCHAR CharacterCount) {
    ULONG Length = 0;
    NTSTATUS Status = MeasureLabel(Label, &Length);
    if (!NT_SUCCESS(Status)) return Status;

    RtlZeroMemory(Name, FORMAT_LABEL_MAX_CHARACTERS * sizeof(WCHAR));
    *CharacterCount = 0;
    if (Length == 0) return STATUS_SUCCESS;

    ANSI_STRING Ansi;
    RtlInitAnsiString(&Ansi, Label);
    UNICODE_STRING Unicode = {};
    Status = RtlAnsiStringToUnicodeString(&Unicode, &Ansi, TRUE);
    if (!NT_SUCCESS(Status)) return Status;

    // Unicode.Length is in bytes. The clamp keeps the copy within the 11 slots of Name.
    ULONG Count = Unicode.Length / sizeof(WCHAR);
    if (Count > FORMAT_LABEL_MAX_CHARACTERS) Count = FORMAT_LABEL_MAX_CHARACTERS;
    for (ULONG Index = 0; Index < Count; Index++) {
        WCHAR Character = Unicode.Buffer[Index];
        if (Character < 0x20 || (Character < 0x80 && IsCharacterIn(Character, ExFatRefusedCharacters))) {
            Character = u'_';
        }
        Name[Index] = Character;
    }
    *CharacterCount = (UCHAR)Count;
    RtlFreeUnicodeString(&Unicode);
    return STATUS_SUCCESS;
}
