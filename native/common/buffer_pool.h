// Buffers handed to callers inside frame and bytes records.
//
// Frame-sized memory is expensive to obtain fresh on our machines (every 4 KiB page faults in on
// first touch), so released buffers of at least kPoolThreshold bytes are kept and handed out again
// for requests of a similar size. Small buffers (secrets, small access units) are plain heap memory
// and are wiped on release, because they may hold a secret in the clear.
//
// Thread-safe: a buffer may be taken on one thread and released on another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::native {

inline constexpr std::size_t kPoolThreshold = 256 * 1024;

// Returns a buffer of at least `size` bytes (never null for size 0: a valid 0-byte buffer), or
// null when memory is exhausted. Contents are unspecified.
std::uint8_t *takeBuffer(std::size_t size);

// Releases a buffer from takeBuffer; null is ignored. A pointer that did not come from takeBuffer
// is detected by its header and ignored rather than freed.
void releaseBuffer(std::uint8_t *data);

// Drops every pooled buffer (used by tests and at unload).
void trimBufferPool();

// Number of buffers the pool has had to obtain from the system so far; lets tests and benchmarks
// check that steady-state capture and decoding reuse memory.
std::uint64_t pooledBufferAllocations();

} // namespace ostrel::native
