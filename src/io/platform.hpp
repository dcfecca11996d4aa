#pragma once
// What differs between Linux and Windows outside the transport: page
// mappings and thread names. The rest of the library calls these and holds
// no platform code of its own.

#include <cstddef>
#include <thread>

namespace qel::ipc::platform {

// Zeroed, private, read-write pages of their own; null when the system has
// none to give.
void* map_pages(std::size_t size) noexcept;
// Gives back what map_pages returned, with the same size.
void unmap_pages(void* pages, std::size_t size) noexcept;

// A thread's name as debuggers and process listings show it, best effort.
// Linux lets the creator name a thread it has just started, so the name is
// in place before the creator goes on; Windows (under mingw's winpthreads a
// std::thread has no Win32 handle) lets only the thread name itself. A
// thread that wants its name everywhere has both calls made: each does
// nothing where the other one works.
void name_started_thread(std::thread& thread, const char* name) noexcept;
void name_this_thread(const char* name) noexcept;

}  // namespace qel::ipc::platform
