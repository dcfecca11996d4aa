#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <cmath>
#include <new>
#include <span>
#include <vector>

#include <qel/ipc/frame/json.hpp>

#include "frame/errors.hpp"
#include "frame/json_builder.hpp"
#include "frame/json_fault.hpp"
#include "io/utf8.hpp"

namespace qel::ipc {

namespace detail {

// Ends a key and, in the watched top-level object, refuses a second use of a unique one. The
// refusal comes before the key reaches the stack, and run() later finds the name in
// duplicate_key_.
bool JsonBuilder::on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (watching_top_level()) {
        // A key that came whole is compared where it lies.
        std::string_view key(s.data(), s.size());
        // Earlier parts were gathered by on_key_part, so s is only the tail here and must be
        // joined to them before comparing.
        if (!pending_key_.empty()) {
            pending_key_.append(s.data(), s.size());
            key = pending_key_;
        }
        // seen_ has MAX_UNIQUE_KEYS bits, so keys listed beyond that number are not watched.
        for (std::size_t i = 0; i < unique_keys_.size() && i < MAX_UNIQUE_KEYS; ++i) {
            if (unique_keys_[i] != key)
                continue;
            if (seen_[i]) {
                duplicate_key_ = std::string(key);
                // Any code stops the parser; the message comes from duplicate_key_.
                ec = boost::json::error::syntax;
                return false;
            }
            seen_[i] = true;
        }
        pending_key_.clear();
    }
    // Only the last part is pushed, because on_key_part has already put the earlier ones on the
    // stack.
    stack_.push_key(s);
    return true;
}

bool JsonBuilder::on_double(double d, boost::json::string_view s, boost::system::error_code& ec) {
    // The parser's own conversion may be one unit in the last place off for
    // long mantissas, so a number would change each time it is re-encoded and
    // read again; the text is converted once more, correctly rounded. Where
    // that conversion declines (under- or overflow), the parser's value stands.
    number_text_.append(s.data(), s.size());
    double exact = 0;
    const char* first = number_text_.data();
    const char* last = first + number_text_.size();
    // The conversion counts only if it used the whole text; otherwise d keeps the parser's value.
    if (const auto [end, error] = std::from_chars(first, last, exact);
        error == std::errc{} && end == last) {
        d = exact;
    }
    // Cleared before the overflow exit too, so that the next number does not start with this one's
    // digits.
    number_text_.clear();
    // 1e400 would become infinity, which no JSON writer can give back.
    if (!std::isfinite(d)) {
        ec = boost::json::error::exponent_overflow;
        return false;
    }
    stack_.push_double(d);
    return true;
}

boost::json::parse_options JsonBuilder::options() {
    boost::json::parse_options options;
    options.max_depth = MAX_JSON_DEPTH;
    return options;
}

IoResult<JsonValue> JsonBuilder::parse(std::string_view text,
                                       std::span<const std::string_view> unique_top_level_keys) {
    // prepare() is not called for this one-off parser, so storage_ stays a default storage_ptr and
    // the value lives in the default memory resource.
    boost::json::basic_parser<JsonBuilder> parser(options(), unique_top_level_keys);
    return run(parser, text);
}

IoResult<JsonValue> JsonBuilder::run(boost::json::basic_parser<JsonBuilder>& parser,
                                     std::string_view text) {
    JsonBuilder& self = parser.handler();
    boost::system::error_code ec;
    std::size_t consumed = 0;
    try {
        consumed = parser.write_some(false, text.data(), text.size(), ec);
    } catch (const std::bad_alloc&) {
        // A kept parser is reset before its next document.
        return std::unexpected(out_of_memory());
    }
    if (!ec && consumed < text.size()) {
        ec = boost::json::error::extra_data;
    }
    if (ec) {
        if (self.duplicate_key_) {
            return std::unexpected(
                json_duplicate_field(*self.duplicate_key_, describe_position(text, consumed)));
        }
        const std::string_view what = json_fault_text(ec, text, consumed);
        return std::unexpected(json_refused(what, describe_position(text, consumed)));
    }
    return self.stack_.release();
}

}  // namespace detail

IoResult<JsonValue> parse_json(std::string_view text) {
    return detail::JsonBuilder::parse(text);
}

namespace {

// One array or object on the walk's path and the index of its next element.
struct Step {
    // Borrowed from the value being walked, which must stay unchanged until the walk ends.
    const JsonValue* container;
    std::size_t next;
};

// A JSON Pointer (RFC 6901) to the element each step last entered.
std::string pointer_to(std::span<const Step> path) {
    std::string out;
    for (const Step& step : path) {
        out += '/';
        // next has already moved past the element entered, so each step given here must have
        // entered one. With next at 3 under the key `items`, the result ends in `/items/2`.
        const std::size_t index = step.next - 1;
        if (const auto* object = step.container->if_object()) {
            const auto key = (object->begin() + static_cast<std::ptrdiff_t>(index))->key();
            for (char c : key) {
                // Escaping goes character by character, so the tilde of an escape just written is
                // not escaped again: `a/b` becomes `a~1b`.
                if (c == '~')
                    out += "~0";
                else if (c == '/')
                    out += "~1";
                else
                    out += c;
            }
        } else {
            out += std::to_string(index);
        }
    }
    return out;
}

}  // namespace

// One walk without recursion over every value and key: JSON has no spelling
// for NaN or infinity, and the body is UTF-8, so a writer that let either
// through would send text that no reader takes back.
IoResult<void> check_encodable(const JsonValue& root, std::string_view name) {
    // A payload's usual depth fits without an allocation.
    boost::container::small_vector<Step, 8> path;
    const auto visit = [&](const JsonValue& value) -> IoResult<void> {
        if (const double* d = value.if_double()) {
            if (!std::isfinite(*d)) {
                return std::unexpected(detail::json_not_finite());
            }
        } else if (const auto* s = value.if_string()) {
            if (!detail::is_utf8(std::string_view(s->data(), s->size()))) {
                return std::unexpected(detail::json_string_not_utf8(name, pointer_to(path)));
            }
        } else if (value.is_array() || value.is_object()) {
            path.push_back(Step{&value, 0});
        }
        return {};
    };
    if (auto r = visit(root); !r)
        return r;
    while (!path.empty()) {
        Step& top = path.back();
        if (const auto* array = top.container->if_array()) {
            if (top.next == array->size()) {
                path.pop_back();
                continue;
            }
            const JsonValue& element = (*array)[top.next++];
            if (auto r = visit(element); !r)
                return r;
        } else {
            const auto& object = top.container->get_object();
            if (top.next == object.size()) {
                path.pop_back();
                continue;
            }
            const auto& member = *(object.begin() + static_cast<std::ptrdiff_t>(top.next++));
            if (!detail::is_utf8(std::string_view(member.key().data(), member.key().size()))) {
                const auto object_path = std::span<const Step>(path).first(path.size() - 1);
                return std::unexpected(detail::json_key_not_utf8(name, pointer_to(object_path)));
            }
            if (auto r = visit(member.value()); !r)
                return r;
        }
    }
    return {};
}

namespace {

// Appends the serializer's whole output to what out already holds, using spare capacity before
// growing.
void drain_into(std::string& out, boost::json::serializer& serializer) {
    while (!serializer.done()) {
        const std::size_t used = out.size();
        // With 10 bytes used and a capacity of 15, room is 256 and out grows to 266; if 40 bytes
        // are then written, it is cut back to 50.
        const std::size_t room = std::max<std::size_t>(256, out.capacity() - used);
        out.resize(used + room);
        const auto written = serializer.read(out.data() + used, room);
        out.resize(used + written.size());
    }
}

}  // namespace

void append_json(std::string& out, const JsonValue& value) {
    boost::json::serializer serializer;
    // The serializer keeps a pointer to the value and reads it while draining. Nothing is checked
    // here, so a caller needs check_encodable first if the value may hold NaN, infinity or bad
    // UTF-8.
    serializer.reset(&value);
    drain_into(out, serializer);
}

void append_json_string(std::string& out, std::string_view text) {
    boost::json::serializer serializer;
    // Given a bare string, the serializer writes it as a JSON string, with quotes and escapes.
    serializer.reset(boost::json::string_view(text.data(), text.size()));
    drain_into(out, serializer);
}

IoResult<std::string> serialize_json(const JsonValue& value) {
    if (auto encodable = check_encodable(value); !encodable)
        return std::unexpected(std::move(encodable.error()));
    std::string out;
    append_json(out, value);
    return out;
}

// Returns a copy that does not depend on the value's lifetime. Nothing is converted, so the number
// 5 is a fault and not "5".
std::expected<std::string, std::string> json_to_string(const JsonValue& value) {
    if (const auto* s = value.if_string())
        return std::string(s->data(), s->size());
    return std::unexpected(decode_failure::invalid_type(value, "a string"));
}

// Only true and false are taken; 0, 1 and the string "true" are faults.
std::expected<bool, std::string> json_to_bool(const JsonValue& value) {
    if (const bool* b = value.if_bool())
        return *b;
    return std::unexpected(decode_failure::invalid_type(value, "a boolean"));
}

}  // namespace qel::ipc
