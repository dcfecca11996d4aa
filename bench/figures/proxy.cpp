// The brain client's round trip with qel-ipc proxy in between: the same
// client and broker as rtt_ours, the built tool between them as a process
// of its own, its lines thrown away as a user who only wants the bytes
// through would throw them away.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../sockets.hpp"

#ifndef QEL_IPC_PATH
#error "QEL_IPC_PATH names the built qel-ipc; bench/CMakeLists.txt defines it"
#endif

extern char** environ;

namespace bench {

namespace {

using namespace std::chrono_literals;

// A tool that has not bound its name by then never will.
constexpr auto START_LIMIT = 10s;

// Whether a socket listens under the abstract name: Linux lists such names
// with a leading "@", and a listening socket's flags hold __SO_ACCEPTCON.
// Connecting to find out would take the proxy's one brain.
bool is_listening(const std::string& name) {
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
}

// `qel-ipc proxy LISTEN UPSTREAM` with standard output to /dev/null, ended
// by its peers: it exits when the broker hangs up.
class ProxyProcess {
  public:
    ProxyProcess(const std::string& listen, const std::string& upstream) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string tool = QEL_IPC_PATH;
        std::string command = "proxy";
        std::string listen_arg = listen;
        std::string upstream_arg = upstream;
        char* argv[] = {tool.data(), command.data(), listen_arg.data(), upstream_arg.data(),
                        nullptr};
        const int spawned = ::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            die("rtt via_proxy: start " + tool, std::strerror(spawned));
        const auto limit = std::chrono::steady_clock::now() + START_LIMIT;
        while (!is_listening(listen)) {
            if (std::chrono::steady_clock::now() >= limit)
                die("rtt via_proxy", "qel-ipc proxy did not bind its name");
            std::this_thread::sleep_for(1ms);
        }
    }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // A proxy that ends otherwise than on a clean close did not pass the
    // figure's bytes as it should have: the figure is void.
    void wait_for_clean_exit() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR)
                die("rtt via_proxy: waitpid", std::strerror(errno));
        }
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("rtt via_proxy", "qel-ipc proxy did not end with status 0");
    }

    ~ProxyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace

RttFigure rtt_via_proxy() {
    std::optional<ProxyProcess> proxy;
    const RttFigure figure = rtt_ours([&proxy](const std::string& broker_name) {
        const std::string listen = endpoint_name("rtt-via-proxy");
        proxy.emplace(listen, broker_name);
        return listen;
    });
    proxy->wait_for_clean_exit();
    return figure;
}

}  // namespace bench
