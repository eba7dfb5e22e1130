// A stand-in of the engine's control device for the library's tests: it answers the volume list and
// queries from a table the test fills, refuses the queries the test names, and records every request's
// input. The test reaches these routines in the loaded driver module by name.
#pragma once

#include "EngineProtocol.h"

#include <stddef.h>
#include <stdint.h>

#define FAKE_ENGINE_MAX_VOLUMES 8
#define FAKE_ENGINE_MAX_INPUT 512

// Lists the volume with the reply its queries get (replacing one of the same handle).
typedef void (*FAKE_ENGINE_SET_VOLUME)(uint64_t Handle, const VolumeInfoReply* Reply);
// As FAKE_ENGINE_SET_VOLUME once Lists more volume lists were answered in full (a volume that another
// program makes meanwhile).
typedef void (*FAKE_ENGINE_SET_VOLUME_AFTER_LISTS)(uint64_t Handle, const VolumeInfoReply* Reply, uint32_t Lists);
// The volume stays listed, and its queries answer Status.
typedef void (*FAKE_ENGINE_FAIL_QUERY)(uint64_t Handle, int32_t Status);
// The number of requests of the control code so far, and the input of the last one (its length).
typedef uint32_t (*FAKE_ENGINE_REQUESTS)(uint32_t Code, uint8_t* LastInput, uint32_t* LastLength);

// The answers of the next IOCTL_MEMV_GET_AUTO_VOLUMES requests, probes and reads alike, one per request
// (the last one answers every later request): Count replies of Lengths[i] bytes, back to back in Replies.
typedef void (*FAKE_ENGINE_SCRIPT_AUTO_VOLUMES)(const uint8_t* Replies, const uint32_t* Lengths, uint32_t Count);
#define FAKE_ENGINE_MAX_AUTO_REPLIES 4
#define FAKE_ENGINE_MAX_AUTO_BYTES 1024

#define FAKE_ENGINE_SCRIPT_AUTO_VOLUMES_NAME "FakeEngineScriptAutoVolumes"
#define FAKE_ENGINE_SET_VOLUME_NAME "FakeEngineSetVolume"
#define FAKE_ENGINE_SET_VOLUME_AFTER_LISTS_NAME "FakeEngineSetVolumeAfterLists"
#define FAKE_ENGINE_FAIL_QUERY_NAME "FakeEngineFailQuery"
#define FAKE_ENGINE_REQUESTS_NAME "FakeEngineRequests"
