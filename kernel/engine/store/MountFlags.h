// The MountFlags bits that the store reads.
#pragma once

#ifndef MEMV_MOUNT_MEMORY
#define MEMV_MOUNT_MEMORY 0x8
#endif
#ifndef MEMV_MOUNT_RELEASE_IMAGE
#define MEMV_MOUNT_RELEASE_IMAGE 0x10
#endif
#ifndef MEMV_MOUNT_RAW_IMAGE
#define MEMV_MOUNT_RAW_IMAGE 0x20
#endif
#ifndef MEMV_MOUNT_NUMA_NODE_ONLY
#define MEMV_MOUNT_NUMA_NODE_ONLY 0x100
#endif
