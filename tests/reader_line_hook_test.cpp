// Where the reader threads' two lines go: standard error by default, byte
// for byte as always, or a process-wide hook that may change while readers
// run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>

#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/stderr_capture.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBroker;
using testing::StderrCapture;

constexpr std::string_view SPAWNED = "PUMP_IPC_READER: spawned";
constexpr std::string_view EXITED = "PUMP_IPC_READER: exited";

// What the hooks below were given, from any thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(std::string_view line) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

Heard heard_first;
Heard heard_second;
void hear_first(std::string_view line) {
    heard_first.add(line);
}
void hear_second(std::string_view line) {
    heard_second.add(line);
}

// Puts back the hook that was set before, whatever the test did.
struct HookGuard {
    ReaderLineHook before = set_reader_line_hook(nullptr);
    ~HookGuard() { set_reader_line_hook(before); }
};

// One client through its whole life: the broker takes its Hello and
// closes, and close() waits for the reader's exited line.
void one_client() {
    ScriptedBroker broker({});
    auto client = connect_pump(broker.name(), 10s);
    ASSERT_TRUE(client) << client.error();
    // The broker takes the Hello and closes: the client waits for that end,
    // since a named pipe whose client closed before the broker accepted it
    // is skipped, and its Hello with it.
    EXPECT_FALSE(client->next_event(client->read_deadline()));
    client->close();
    broker.finish();
}

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t count(std::string_view text, std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

TEST(ReaderLineHook, ByDefaultTheLinesGoToStandardErrorAsBefore) {
    const HookGuard guard;
    // Set and taken back: the default again.
    set_reader_line_hook(hear_first);
    EXPECT_EQ(set_reader_line_hook(nullptr), hear_first);
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    one_client();
    EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
    EXPECT_TRUE(heard_first.take().empty());
}

TEST(ReaderLineHook, AHookTakesBothLinesInsteadOfStandardError) {
    const HookGuard guard;
    EXPECT_EQ(set_reader_line_hook(hear_first), nullptr);
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    one_client();
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(heard_first.take(),
              (std::vector<std::string>{std::string(SPAWNED), std::string(EXITED)}));
}

// Clients come and go on two threads while the test thread moves the hook
// between two functions and the default: every line lands whole in exactly
// one place. (ThreadSanitizer checks the hand-over itself.)
TEST(ReaderLineHook, AHookSetWhileReadersRunLosesNoLine) {
    const HookGuard guard;
    heard_first.take();
    heard_second.take();
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    constexpr int CLIENTS_PER_THREAD = 10;
    std::atomic<int> running{2};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < CLIENTS_PER_THREAD; ++i)
                    one_client();
                running.fetch_sub(1);
            });
        }
        constexpr ReaderLineHook HOOKS[] = {hear_first, hear_second, nullptr};
        for (std::size_t i = 0; running.load() > 0; ++i) {
            set_reader_line_hook(HOOKS[i % 3]);
            std::this_thread::sleep_for(100us);
        }
    }
    set_reader_line_hook(nullptr);
    const std::string written = err.finish();
    const auto first = heard_first.take();
    const auto second = heard_second.take();
    constexpr std::size_t CLIENTS = 2 * CLIENTS_PER_THREAD;
    for (const auto line : {SPAWNED, EXITED}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(
            count(first, line) + count(second, line) + count(written, std::string(line) + "\n"),
            CLIENTS);
    }
    // Nothing but whole lines reached standard error.
    EXPECT_EQ(count(written, "\n"), 2 * CLIENTS - first.size() - second.size());
}

}  // namespace
}  // namespace qel::ipc
