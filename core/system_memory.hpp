// The memory under the trie's arena and the scratch of its bulk insertions.
//
// Small buffers come from operator new. Buffers of a huge page (2 MiB) or
// more are mapped straight from the system, aligned to huge pages and marked
// for them: a trie's tables are read in no order the processor can foresee,
// and with 4 KiB pages nearly every such read also misses the TLB; and the
// first touch of a fresh page costs microseconds on the machines this runs
// on, so scratch that is written once pays less in huge pages too. Freeing a
// mapped buffer unmaps it, which gives it back at once instead of leaving it
// in the allocator's heap.
//
// Thread-safe; allocation throws std::bad_alloc.
#pragma once

#include <memory_resource>

namespace lumindar {

std::pmr::memory_resource* system_memory();

}  // namespace lumindar
