// Object security: the descriptor in each object's header, read, released and set by callers.
#include "Security.h"

#include <cstring>

namespace ntos {

// Returns a copy of the header's self-relative bytes, taken under the kernel's security lock so
// that a concurrent set cannot change them mid-copy. An empty result means the object has no
// descriptor.
DescriptorBytes ObjectDescriptor(PVOID object) {
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    return HeaderOf(object)->SecurityDescriptor;
}

// Replaces the stored bytes whole under the same lock. The caller's buffer is moved in, not
// copied.
void SetObjectDescriptor(PVOID object, DescriptorBytes descriptor) {
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    HeaderOf(object)->SecurityDescriptor = std::move(descriptor);
}

} // namespace ntos

using namespace ntos;

namespace {
constexpr ULONG kObjectSecurityTag = 0x6453624F; // "ObSd"
}

// Hands out a paged-pool copy of the descriptor tagged with kObjectSecurityTag, which
// ObReleaseObjectSecurity frees with the same tag. An object without a descriptor succeeds with a
// null pointer and MemoryAllocated FALSE.
extern "C" NTSTATUS ObGetObjectSecurity(PVOID Object, PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                        PBOOLEAN MemoryAllocated) {
    if (!Object || !SecurityDescriptor || !MemoryAllocated) return STATUS_INVALID_PARAMETER;
    *SecurityDescriptor = nullptr;
    *MemoryAllocated = FALSE;
    DescriptorBytes bytes = ObjectDescriptor(Object);
    if (bytes.empty()) return STATUS_SUCCESS;
    PVOID copy = ExAllocatePoolWithTag(PagedPool, bytes.size(), kObjectSecurityTag);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, bytes.data(), bytes.size());
    *SecurityDescriptor = copy;
    *MemoryAllocated = TRUE;
    return STATUS_SUCCESS;
}

// Frees only a pointer that came from a successful allocation: a null pointer or MemoryAllocated
// FALSE does nothing.
extern "C" VOID ObReleaseObjectSecurity(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN MemoryAllocated) {
    if (SecurityDescriptor && MemoryAllocated) ExFreePoolWithTag(SecurityDescriptor, kObjectSecurityTag);
}

// Merges only the parts selected by SecurityInformation into the stored descriptor and keeps the
// others as they were. The given descriptor is checked before anything is changed.
extern "C" NTSTATUS ObSetSecurityObjectByPointer(PVOID Object, SECURITY_INFORMATION SecurityInformation,
                                                 PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!Object || !SecurityDescriptor) return STATUS_INVALID_PARAMETER;
    DescriptorParts given;
    if (!GetDescriptorParts(SecurityDescriptor, &given) || !RtlValidSecurityDescriptor(SecurityDescriptor)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    std::lock_guard<std::mutex> guard(K().SecurityLock);
    DescriptorBytes& stored = HeaderOf(Object)->SecurityDescriptor;
    DescriptorBytes current = stored; // the parts below point into this copy
    DescriptorParts merged;
    if (!current.empty()) GetDescriptorParts(current.data(), &merged);
    // The merged parts are separate pointers rather than offsets, so the self-relative bit is
    // cleared until MakeSelfRelative packs them again.
    merged.Control &= ~SE_SELF_RELATIVE;
    // Copies only the listed control bits from the given descriptor and keeps the others. For
    // example, a DACL set takes the caller's DACL_PROTECTED bit but leaves SE_OWNER_DEFAULTED
    // alone.
    auto take = [&](USHORT flags) { merged.Control = (USHORT)((merged.Control & ~flags) | (given.Control & flags)); };
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) {
        merged.Owner = given.Owner;
        take(SE_OWNER_DEFAULTED);
    }
    if (SecurityInformation & GROUP_SECURITY_INFORMATION) {
        merged.Group = given.Group;
        take(SE_GROUP_DEFAULTED);
    }
    if (SecurityInformation & DACL_SECURITY_INFORMATION) {
        merged.Dacl = given.Dacl;
        take(SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    }
    // The SACL holds audit and label ACEs alike; a label change replaces it whole.
    if (SecurityInformation & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
        merged.Sacl = given.Sacl;
        take(SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
    }
    // Runs while `current` is still alive, because the unchanged parts point into it. The lock is
    // still held, so no reader sees a half-built descriptor.
    stored = MakeSelfRelative(merged);
    return STATUS_SUCCESS;
}
