// RtlCopyMemoryNonTemporal: a copy whose stores go around the caches.
#include <wdm.h>

// ThreadSanitizer sees no store of an intrinsic: under it the copy is RtlCopyMemory, so that its checks of
// the callers' races see the bytes written.
#if defined(__SANITIZE_THREAD__)
#define RTL_COPY_CACHED_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTL_COPY_CACHED_ONLY 1
#endif
#endif

#if (defined(_M_AMD64) || defined(__x86_64__)) && !defined(RTL_COPY_CACHED_ONLY)
#include <emmintrin.h>
#define RTL_COPY_NON_TEMPORAL 1
#endif

// On x64, into a 16-byte aligned destination, whole 64-byte lines are written with streaming stores, which
// need no read of the line they replace; the tail shorter than a line, other destinations and other
// processors copy as RtlCopyMemory. Streaming stores are weakly ordered: a fence ends them, so every store
// after the call is seen after the copy's, as after RtlCopyMemory.
extern "C" VOID RtlCopyMemoryNonTemporal(VOID* Destination, const VOID* Source, SIZE_T Length) {
#if defined(RTL_COPY_NON_TEMPORAL)
    constexpr SIZE_T line = 64;
    if (Length >= line && ((ULONG_PTR)Destination % sizeof(__m128i)) == 0) {
        auto* target = static_cast<PUCHAR>(Destination);
        auto* from = static_cast<const UCHAR*>(Source);
        SIZE_T whole = Length - Length % line;
        for (SIZE_T at = 0; at < whole; at += line) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 48), d);
        }
        if (whole < Length) RtlCopyMemory(target + whole, from + whole, Length - whole);
        _mm_sfence();
        return;
    }
#endif
    RtlCopyMemory(Destination, Source, Length);
}
