#pragma once
// A Boost.JSON basic_parser handler that builds a JsonValue in one pass while
// it watches the document's own top-level object. The parser is not
// recursive and stops at MAX_JSON_DEPTH, so hostile nesting cannot overflow
// the stack.

#include <bitset>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qel/ipc/frame/json.hpp>

#include "frame/json_memory.hpp"

namespace qel::ipc::detail {

class JsonBuilder {
  public:
    // Keys that may stand only once in the top-level object; inside nested
    // objects a repeated key keeps its last value, as everywhere in JSON.
    static constexpr std::size_t MAX_UNIQUE_KEYS = 8;
    // Scratch memory a kept parser holds on to between documents; what a
    // larger document made it take goes back by trim().
    static constexpr std::size_t KEPT_SCRATCH = 64 * 1024;
    static constexpr std::size_t KEPT_TEXT = 4 * 1024;

    explicit JsonBuilder(std::span<const std::string_view> unique_top_level_keys = {})
        : stack_(boost::json::storage_ptr(&scratch_)), unique_keys_(unique_top_level_keys) {}
    // The stack holds a pointer to scratch_.
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;

    // Parses the whole text into a value. On failure the error is
    // InvalidData with what and where.
    static IoResult<JsonValue> parse(std::string_view text,
                                     std::span<const std::string_view> unique_top_level_keys = {});

    // The options every parser of ours runs with.
    static boost::json::parse_options options();

    // Makes a parser that is kept between documents ready for the next one,
    // its value to be built in `storage`.
    void prepare(boost::json::storage_ptr storage) {
        storage_ = std::move(storage);
        seen_.reset();
        pending_key_.clear();
        number_text_.clear();
        duplicate_key_.reset();
        depth_ = 0;
        top_is_object_ = false;
    }

    // Gives back the scratch memory a large document made the parser take.
    void trim() noexcept {
        if (scratch_.in_use() > KEPT_SCRATCH) {
            std::destroy_at(&stack_);
            std::construct_at(&stack_, boost::json::storage_ptr(&scratch_));
        }
        if (pending_key_.capacity() > KEPT_TEXT)
            std::string().swap(pending_key_);
        if (number_text_.capacity() > KEPT_TEXT)
            std::string().swap(number_text_);
    }
    // Scratch memory held now, outside any document.
    std::size_t scratch_bytes() const noexcept {
        return scratch_.in_use() + pending_key_.capacity() + number_text_.capacity();
    }

    // Runs a fresh or prepared parser over the whole text.
    static IoResult<JsonValue> run(boost::json::basic_parser<JsonBuilder>& parser,
                                   std::string_view text);

    // basic_parser handler interface.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(boost::system::error_code&) {
        stack_.reset(storage_);
        return true;
    }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        if (depth_ == 0)
            top_is_object_ = true;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        --depth_;
        stack_.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        --depth_;
        stack_.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (watching_top_level())
            pending_key_.append(s.data(), s.size());
        stack_.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec);
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        stack_.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        number_text_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        number_text_.clear();
        // A non-negative integer is held unsigned, a negative one signed.
        if (i >= 0) {
            stack_.push_uint64(static_cast<std::uint64_t>(i));
        } else {
            stack_.push_int64(i);
        }
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        number_text_.clear();
        stack_.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec);
    bool on_bool(bool b, boost::system::error_code&) {
        stack_.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        stack_.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  private:
    bool watching_top_level() const {
        return top_is_object_ && depth_ == 1 && !unique_keys_.empty();
    }

    // Where the value is built; the stack's own scratch memory is apart.
    boost::json::storage_ptr storage_;
    CountingResource scratch_;
    boost::json::value_stack stack_;
    std::span<const std::string_view> unique_keys_;
    std::bitset<MAX_UNIQUE_KEYS> seen_;
    std::string pending_key_;
    // The text of a number that arrived in parts (it is whole otherwise).
    std::string number_text_;
    std::optional<std::string> duplicate_key_;
    std::size_t depth_ = 0;
    bool top_is_object_ = false;
};

}  // namespace qel::ipc::detail
