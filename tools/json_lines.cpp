#include "json_lines.hpp"

#include <boost/json/object.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

void JsonLines::print(std::string_view name, const JsonValue& value) {
    boost::json::object line;
    line.emplace(boost::json::string_view(name.data(), name.size()), value);
    print(line);
}

void JsonLines::print(const boost::json::object& line) {
    const std::string text = line_text(line);
    const std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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
    if (last_value_) {
        if (JsonValue value = last_value_(); !value.is_null()) {
            boost::json::object line;
            line.emplace(last_name_, std::move(value));
            const std::string text = line_text(line);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace qel::ipc::tool
