#pragma once
// What the system calls a handle that an event loop waits on: a descriptor
// on Linux, a HANDLE on Windows (spelled without <windows.h>). Every
// readiness handle the library gives out has this type.

namespace qel::ipc {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

}  // namespace qel::ipc
