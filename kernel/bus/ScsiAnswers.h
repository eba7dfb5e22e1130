// The data a child disk answers SCSI commands with, built into the request's buffer. Each returns the
// SRB status; *Length is the bytes written.
#pragma once

#include "BusState.h"

#include <srb.h>

struct ScsiAnswer {
    UCHAR SrbStatus;
    NTSTATUS Status;
    ULONG Length;
    UCHAR SenseKey; // with SRB_STATUS_ERROR: the CHECK CONDITION's sense
    UCHAR AdditionalSense;
};

ScsiAnswer AnswerInquiry(const ChildRecord* Child, const UCHAR* Cdb, PUCHAR Buffer, ULONG Length);
ScsiAnswer AnswerModeSense(const ChildRecord* Child, const UCHAR* Cdb, PUCHAR Buffer, ULONG Length);
ScsiAnswer AnswerReadCapacity(const ChildRecord* Child, BOOLEAN Long, PUCHAR Buffer, ULONG Length);
// A refusal with CHECK CONDITION and the sense key and code.
ScsiAnswer CheckCondition(UCHAR SenseKey, UCHAR AdditionalSense, NTSTATUS Status);
// Writes fixed-format sense data into the SRB's sense buffer and sets the SRB's statuses for the answer.
VOID SetScsiResult(PSCSI_REQUEST_BLOCK Srb, const ScsiAnswer& Answer);
