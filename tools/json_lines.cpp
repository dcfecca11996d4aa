#include "json_lines.hpp"

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "signals.hpp"

namespace qel::ipc::tool {

JsonValue error_json(const IoError& error) {
    const std::string_view kind = kind_name(error.kind());
    return boost::json::object{
        {"kind", boost::json::string_view(kind.data(), kind.size())},
        {"message", boost::json::string_view(error.message().data(), error.message().size())},
    };
}

JsonValue envelope_json(const Envelope& envelope) {
    return boost::json::object{
        {"protocol_version", envelope.protocol_version},
        {"kind", boost::json::string_view(envelope.kind.data(), envelope.kind.size())},
        {"payload", envelope.payload},
    };
}

// Never called but once per process: the watcher takes the program's
// signals for the one JsonLines a command makes.
JsonLines::JsonLines(OnOutputClosed on_closed) : on_closed_(on_closed) {
    watch_signals([this](int status) { exit(status); }, [this] { report(); });
}

void JsonLines::print(std::string_view name, const JsonValue& value) {
    boost::json::object line;
    line.emplace(boost::json::string_view(name.data(), name.size()), value);
    print(line);
}

void JsonLines::print(const boost::json::object& line) {
    const std::string text = line_text(line);
    const std::lock_guard lock(mutex_);
    write_locked(text);
}

void JsonLines::write_locked(const std::string& text) {
    if (output_closed_)
        return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0) {
        return;
    }
    const int error = errno;
    output_closed_ = true;
    std::fprintf(stderr, "qel-ipc: standard output: %s%s\n", std::strerror(error),
                 on_closed_ == OnOutputClosed::KeepGoing ? "; going on without its lines" : "");
    std::fflush(stderr);
    if (on_closed_ == OnOutputClosed::Exit)
        std::_Exit(1);
}

void JsonLines::report() {
    {
        const std::lock_guard lock(last_mutex_);
        if (!last_value_)
            return;
    }
    {
        const std::lock_guard lock(report_mutex_);
        if (reporting_) {
            // The thread printing now prints once more when it is done: a
            // signal that came just after a report asks for the counts of
            // now, not for nothing.
            report_again_ = true;
            return;
        }
        reporting_ = true;
    }
    // Never joined; standard output that takes nothing holds this thread
    // alone, and the signals that come meanwhile only ask it for one more.
    std::thread([this] {
        for (;;) {
            std::function<JsonValue()> value;
            std::string name;
            {
                const std::lock_guard lock(last_mutex_);
                value = last_value_;
                name = last_name_;
            }
            if (JsonValue counts = value(); !counts.is_null())
                print(name, counts);
            const std::lock_guard lock(report_mutex_);
            if (!report_again_) {
                reporting_ = false;
                return;
            }
            report_again_ = false;
        }
    }).detach();
}

std::string JsonLines::line_text(const boost::json::object& line) {
    auto text = serialize_json(line);
    // Only a received payload holding a number JSON cannot write gets here.
    if (!text)
        text = serialize_json(boost::json::object{{"error", error_json(text.error())}});
    *text += '\n';
    return std::move(*text);
}

void JsonLines::repeat_last_line(std::chrono::milliseconds period) {
    // Never joined: the process ends through exit(), which holds the lock
    // this thread's next line waits for.
    std::thread([this, period] {
        // On a fixed schedule, so that slow printing does not stretch it;
        // periods missed while the process could not run are skipped.
        auto next = std::chrono::steady_clock::now() + period;
        for (;;) {
            std::this_thread::sleep_until(next);
            if (JsonValue value = last_value_(); !value.is_null())
                print(last_name_, value);
            next += period;
            if (const auto now = std::chrono::steady_clock::now(); next < now)
                next = now + period;
        }
    }).detach();
}

void JsonLines::exit(int status) {
    // Held until the end, so no other thread starts a line that would be cut.
    mutex_.lock();
    std::function<JsonValue()> last_value;
    std::string last_name;
    {
        const std::lock_guard lock(last_mutex_);
        last_value = last_value_;
        last_name = last_name_;
    }
    if (last_value) {
        if (JsonValue value = last_value(); !value.is_null()) {
            boost::json::object line;
            line.emplace(last_name, std::move(value));
            // Output that has closed ends the process with the status it
            // was ending with all the same.
            const std::string text = line_text(line);
            if (!output_closed_)
                std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace qel::ipc::tool
