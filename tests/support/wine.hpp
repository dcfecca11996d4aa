#pragma once
// Whether the Windows tests run under Wine, which leaves out a few named-pipe
// behaviours of Windows itself; the tests of those skip there and say why.

#ifdef _WIN32
#include <windows.h>

namespace qel::ipc::testing {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qel::ipc::testing
#endif
