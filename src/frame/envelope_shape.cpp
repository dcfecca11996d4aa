/*
 * Runs the text through a Boost.JSON parser whose handler stores no values and answers whether it
 * is clearly an object form envelope. The callbacks arrive in document order and between them
 * track the nesting depth and the last top-level key. One that meets a doubt sets an error code
 * and returns false, which ends the parse. The yes is set only when the outermost object closes
 * with both required members seen, and surely_an_envelope also demands that the whole text was
 * consumed.
 */
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "frame/envelope_reader.hpp"
#include "frame/json_builder.hpp"

namespace qel::ipc {

namespace {

// Follows the document's top level only and says yes to an object form
// envelope that the full decoder is sure to take: protocol_version a u32,
// kind a string, none of the three repeated, every number finite. Anything
// it is unsure of is a no.
class EnvelopeShape {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool sure() const noexcept { return sure_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    // Arrays are refused at depth 0, so depth 1 is always directly inside the top-level object. An
    // object given as protocol_version or kind stops the parse; under another key it is entered,
    // and of its values only doubles are still checked.
    bool on_object_begin(boost::system::error_code& ec) {
        if (depth_ == 1 && !any_value(ec))
            return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (--depth_ == 0) {
            // A missing payload does not prevent a yes; only a repeated one does.
            if (!has_version_ || !has_kind_)
                return unsure(ec);
            sure_ = true;
        }
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        // The array form is left to the decoder.
        if (depth_ == 0 || (depth_ == 1 && !any_value(ec)))
            return unsure(ec);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (depth_ == 1)
            key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        // Keys of nested objects are skipped, so member_ keeps naming the top-level member whose
        // value is being read.
        if (depth_ != 1)
            return true;
        key_.append(s.data(), s.size());
        const std::string_view key = key_.view();
        member_ = key == "protocol_version" ? Member::Version
                  : key == "kind"           ? Member::Kind
                  : key == "payload"        ? Member::Payload
                                            : Member::Other;
        key_.clear();
        // Other has no flag, so unknown members may repeat.
        bool* seen = member_ == Member::Version   ? &has_version_
                     : member_ == Member::Kind    ? &has_kind_
                     : member_ == Member::Payload ? &has_payload_
                                                  : nullptr;
        if (seen != nullptr) {
            if (*seen)
                return unsure(ec);
            *seen = true;
        }
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code& ec) {
        if (depth_ == 0)
            return unsure(ec);
        return depth_ > 1 || member_ != Member::Version || unsure(ec);
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
        // Integers that fit a signed 64-bit value are reported here, so ordinary versions take
        // this path and share the range check of on_uint64. A negative one goes to scalar(), which
        // refuses it for protocol_version and kind.
        if (i >= 0)
            return on_uint64(static_cast<std::uint64_t>(i), {}, ec);
        return scalar(ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
        // 4294967295 is the last version taken; 4294967296 gives a no.
        if (depth_ == 1 && member_ == Member::Version)
            return u <= std::numeric_limits<std::uint32_t>::max() || unsure(ec);
        return scalar(ec);
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        // The decoder converts the text again and refuses what overflows; a
        // value near the edge is left to it.
        if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<double>::max() / 2)
            return unsure(ec);
        // A double for protocol_version is refused even when it is whole, such as 1.0.
        return scalar(ec);
    }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
    bool on_null(boost::system::error_code& ec) { return scalar(ec); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  private:
    enum class Member { Version, Kind, Payload, Other };

    // A key at most as long as the longest one looked for, or a mark that
    // it is longer.
    struct Key {
        // protocol_version has 16 characters, so a key of 17 is still told apart by its text. From
        // 18 on, view() returns a one-byte text that equals none of the three names.
        char text[17] = {};
        std::size_t size = 0;
        void append(const char* data, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                if (size < sizeof text)
                    text[size] = data[i];
                // Counts on past the buffer, which is how view() knows that the key was cut.
                ++size;
            }
        }
        std::string_view view() const {
            return size <= sizeof text ? std::string_view(text, size) : std::string_view("\x01");
        }
        void clear() { size = 0; }
    };

    bool unsure(boost::system::error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }
    // A value that is not an integer or a string, seen at the top level.
    bool any_value(boost::system::error_code& ec) {
        return (member_ != Member::Version && member_ != Member::Kind) || unsure(ec);
    }
    bool scalar(boost::system::error_code& ec) {
        if (depth_ == 0)
            return unsure(ec);
        return depth_ > 1 || any_value(ec);
    }

    std::size_t depth_ = 0;
    Member member_ = Member::Other;
    Key key_;
    bool has_version_ = false;
    bool has_kind_ = false;
    bool has_payload_ = false;
    bool sure_ = false;
};

}  // namespace

bool surely_an_envelope(std::string_view text) {
    // The options are those of the full parser, so nesting beyond MAX_JSON_DEPTH gets no yes here
    // either.
    boost::json::basic_parser<EnvelopeShape> parser(detail::JsonBuilder::options());
    boost::system::error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops without an error after one complete document, so only the size check
    // refuses an envelope followed by more text.
    return !ec && consumed == text.size() && parser.handler().sure();
}

}  // namespace qel::ipc
