#pragma once
// The proxy's line for each frame that crossed, as `qel-ipc proxy` prints it
// live and `qel-ipc replay` prints it from a capture: the time, the
// direction, the body's length and kind, then the record, the envelope of a
// kind nobody knows, or why it does not decode, and the sequence flags the
// brain's intake would raise.

#include <boost/json/object.hpp>
#include <boost/json/string_view.hpp>
#include <cstdint>
#include <string_view>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc::tool {

enum class Direction { BrainToBroker, BrokerToBrain };

// "brain>broker" or "broker>brain".
boost::json::string_view direction_name(Direction direction);

inline boost::json::string_view json_text(std::string_view text) {
    return boost::json::string_view(text.data(), text.size());
}

// The lines of one direction of one connection. The brain's first frame is
// its Hello, its later ones requests; the broker's are events, whose
// numbered sequences are followed as the brain's intake follows them.
class FrameLog {
  public:
    FrameLog(Direction direction, bool data_len_only)
        : direction_(direction), data_len_only_(data_len_only) {}

    boost::json::object line(std::int64_t t_us, std::uint32_t length,
                             const IoResult<std::string_view>& body);

  private:
    static void describe_hello(boost::json::object& line, const Envelope& envelope);
    static void describe_request(boost::json::object& line, Envelope envelope);
    void describe_event(boost::json::object& line, Envelope envelope);

    Direction direction_;
    bool data_len_only_;
    bool seen_a_frame_ = false;
    EventIntake intake_;
};

}  // namespace qel::ipc::tool
