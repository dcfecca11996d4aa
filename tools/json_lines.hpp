#pragma once
// Standard output as JSON lines: one compact object per line, written whole
// and flushed at once, so a script reading the tool sees every line as soon
// as it is printed, even when two threads print.
//
// A JsonLines also ends the command on SIGINT and SIGTERM as exit() does,
// its last line included, with status 130 or 143, and prints that line at
// once on SIGUSR1 (see signals.hpp): make it before any thread is started.

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc::tool {

// {"kind":"TimedOut","message":"brain IPC read deadline elapsed"}
JsonValue error_json(const IoError& error);
// The envelope as encode_envelope writes it: protocol_version, kind, payload.
JsonValue envelope_json(const Envelope& envelope);

// What a command does once standard output takes no more lines (its reader
// closed it, the disk is full): one line on standard error either way.
enum class OnOutputClosed {
    // Ends the process with status 1: its lines were its work.
    Exit,
    // Goes on without printing: the lines only tell what the work does.
    KeepGoing,
};

class JsonLines {
  public:
    explicit JsonLines(OnOutputClosed on_closed = OnOutputClosed::Exit);
    JsonLines(const JsonLines&) = delete;
    JsonLines& operator=(const JsonLines&) = delete;

    // {"NAME":VALUE} on one line.
    void print(std::string_view name, const JsonValue& value);
    // The object on one line, members in its order.
    void print(const boost::json::object& line);
    // {"error":{"kind":...,"message":...}}
    void print_error(const IoError& error) { print("error", error_json(error)); }

    // Ends the process at once with this status, after the last whole line
    // has been flushed. No destructor runs and no thread is joined: a thread
    // blocked reading standard input or a socket cannot hold the tool up.
    [[noreturn]] void exit(int status);

    // A last line that exit prints, {"NAME":VALUE}, with the value as it is
    // then: absent when `value` gives null. Set before other threads print.
    // With print_every() first, the line is printed every period as well,
    // from the moment it is set, by a thread of its own that calls `value`.
    void print_at_exit(std::string name, std::function<JsonValue()> value) {
        {
            // A SIGUSR1 may ask for it at any time.
            const std::lock_guard lock(last_mutex_);
            last_name_ = std::move(name);
            last_value_ = std::move(value);
        }
        if (period_)
            repeat_last_line(*period_);
    }

    // The last line exit prints until print_at_exit sets the real one,
    // never repeated by print_every: what a command ends with when it is
    // stopped before there is anything to count.
    void print_at_exit_for_now(std::string name, std::function<JsonValue()> value) {
        const std::lock_guard lock(last_mutex_);
        last_name_ = std::move(name);
        last_value_ = std::move(value);
    }

    // The line that print_at_exit sets comes every `period` too. Call once,
    // before print_at_exit.
    void print_every(std::chrono::milliseconds period) { period_ = period; }

  private:
    // The line's text, ending in a newline.
    static std::string line_text(const boost::json::object& line);

    // Writes and flushes the text, the lock held; see OnOutputClosed.
    void write_locked(const std::string& text);
    // The last line now, on a thread of its own: SIGUSR1's. One asked for
    // while a report is being printed is printed after it (once, however
    // many were asked for meanwhile), never dropped.
    void report();

    // Until the process ends; `value` is called on that thread too.
    void repeat_last_line(std::chrono::milliseconds period);

    const OnOutputClosed on_closed_;
    std::mutex mutex_;
    // Standard output took no more: nothing more is written to it.
    bool output_closed_ = false;
    // A report being printed, and another asked for meanwhile.
    std::mutex report_mutex_;
    bool reporting_ = false;
    bool report_again_ = false;
    std::optional<std::chrono::milliseconds> period_;
    // Held while the last line's parts are set, and by report() to take
    // them.
    std::mutex last_mutex_;
    std::string last_name_;
    std::function<JsonValue()> last_value_;
};

}  // namespace qel::ipc::tool
