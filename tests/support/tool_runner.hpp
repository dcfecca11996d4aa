#pragma once
// What the tests that drive the qel-ipc tool as a child process share: the
// tool started with arguments, the lines it prints for errors, frames as raw
// bytes, and whether a tool has bound its socket name yet. QEL_IPC_PATH is
// the built tool, passed by CMake.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "fake_stream.hpp"
#include "subprocess.hpp"

namespace qel::ipc::testing {

inline const std::string TOOL = QEL_IPC_PATH;
// Limits on waiting for the tool; only a hung or stuck tool ever reaches them.
inline constexpr std::chrono::seconds LINE_LIMIT{10};
inline constexpr std::chrono::seconds EXIT_LIMIT{10};

inline Subprocess run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    return Subprocess::start(args);
}

// An error as the tool writes it: {"kind":...,"message":...}.
inline std::string error_json_text(const IoError& error) {
    const std::string_view kind = kind_name(error.kind());
    return *serialize_json(
        boost::json::object{{"kind", boost::json::string_view(kind.data(), kind.size())},
                            {"message", error.message()}});
}

// The line the tool prints for an error.
inline std::string error_line(const IoError& error) {
    return R"({"error":)" + error_json_text(error) + "}";
}

// Bytes as they are, for what no well-behaved writer sends.
inline bool write_raw(IpcStream& stream, std::string_view bytes) {
    return write_all(stream, std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value();
}

// Whether a listener holds the socket name, without taking its connection:
// a tool that serves one peer must not be spent on a probe.
inline bool is_bound(const std::string& name) {
#ifdef _WIN32
    // Waiting for a pipe instance fails at once with "not found" when nobody
    // has created one; a busy or free instance means the name is bound.
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
    return ::WaitNamedPipeW(path.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
#else
    // Linux lists abstract names with a leading "@"; a socket takes
    // connections once it listens, when its flags hold __SO_ACCEPTCON.
    std::ifstream sockets("/proc/net/unix");
    const std::string wanted = " @" + name;
    for (std::string line; std::getline(sockets, line);) {
        if (!line.ends_with(wanted))
            continue;
        std::istringstream fields(line);
        std::string number, refcount, protocol, flags;
        fields >> number >> refcount >> protocol >> flags;
        if (flags == "00010000")
            return true;
    }
    return false;
#endif
}

}  // namespace qel::ipc::testing
