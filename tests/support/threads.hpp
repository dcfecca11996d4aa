#pragma once
// The process's threads as Linux shows them in /proc/self/task: how many
// carry a name (as tools such as top show it), waiting for named threads to
// end, and waiting for a thread to block. Linux only.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <source_location>
#include <string>
#include <thread>

namespace qel::ipc::testing {

// Generous: only a thread that never ends reaches it.
inline constexpr std::chrono::milliseconds THREAD_END_LIMIT{10'000};

// How many threads of this process carry the name; -1 if /proc cannot be read.
inline int threads_named(const std::string& wanted) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == wanted ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

// Waits until no more than `remaining` threads named `name` are left. Such
// threads are detached, so nothing but /proc tells when they end. A fatal
// failure of the calling test, naming the thread, when they are still there
// at the limit: call it under ASSERT_NO_FATAL_FAILURE when more follows.
inline void wait_for_threads_to_end(const std::string& name, int remaining = 0,
                                    std::chrono::milliseconds limit = THREAD_END_LIMIT,
                                    std::source_location where = std::source_location::current()) {
    const ::testing::ScopedTrace caller(where.file_name(), static_cast<int>(where.line()),
                                        "waiting for threads named \"" + name + "\" to end");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int alive = threads_named(name);
        if (alive < 0)
            FAIL() << "cannot list /proc/self/task";
        if (alive <= remaining)
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            FAIL() << alive << " thread(s) named \"" << name << "\" still running after "
                   << limit.count() << " ms, want at most " << remaining;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The kernel's id of the calling thread, for wait_until_asleep.
inline pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits until the thread sleeps in the kernel (state S: blocked in a wait),
// so a test can act only once another thread is really waiting. False at the
// limit.
inline bool wait_until_asleep(pid_t thread_id, std::chrono::milliseconds limit = THREAD_END_LIMIT) {
    const std::string path = "/proc/self/task/" + std::to_string(thread_id) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // "tid (comm) S ...": the name may hold spaces and parentheses, the
        // state follows the last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
}

}  // namespace qel::ipc::testing
