// The per-thread state that the C++ runtime would otherwise make on first use.
//
// A library loaded after the process started (this module, and the C++
// runtime that comes with it) gets its thread-local storage in each thread
// when the thread first touches it, and where that allocation fails the C
// library aborts the process instead of reporting it. The first exception a
// thread throws touches the runtime's and the unwinder's: a std::bad_alloc
// thrown when memory has run out would end the process. Each thread the core starts takes this state first,
// when its stack has just been had and so little memory is in demand.
#pragma once

#include <exception>

namespace lumindar {

inline void take_thread_state() noexcept {
    // One exception thrown and caught makes the state of everything a later
    // one takes: the runtime's exception state and the unwinder's.
    try {
        throw std::exception();
    } catch (const std::exception&) {
    }
}

}  // namespace lumindar
