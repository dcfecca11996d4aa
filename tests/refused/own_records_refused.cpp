// Records of a program's own that must not compile, one case per REFUSED_*
// macro; built by the tests of tests/CMakeLists.txt, which expect the
// compiler to stop with the library's own words. Without a macro it is the
// control case, which compiles.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>

namespace qel::ipc {

#define DECLARE_RECORD(Name, kind)                      \
    struct Name {                                       \
        std::uint64_t id = 0;                           \
        static constexpr std::string_view KIND = kind;  \
        static constexpr auto FIELDS = std::tuple{      \
            field("id", &Name::id, Presence::Required), \
        };                                              \
    }

DECLARE_RECORD(Uptime, "uptime");
DECLARE_RECORD(UptimeAgain, "uptime");
DECLARE_RECORD(MyOutput, "output");
DECLARE_RECORD(MyOpen, "net-stream-open");
DECLARE_RECORD(MyError, "error");
DECLARE_RECORD(MyHello, "hello");
DECLARE_RECORD(Nameless, "");

void use(BrainConnection& broker, BrainClient& brain) {
#if defined(REFUSED_BROKER_SENDS_A_CATALOGUE_KIND)
    (void)broker.send(MyOutput{});
#elif defined(REFUSED_BRAIN_SENDS_A_CATALOGUE_KIND)
    (void)brain.send(MyOpen{});
#elif defined(REFUSED_HELLO_KIND)
    (void)brain.send(MyHello{});
#elif defined(REFUSED_EMPTY_KIND)
    (void)broker.send(Nameless{});
#elif defined(REFUSED_EVENTS_WITH_A_CATALOGUE_KIND)
    (void)brain.next_event<RecordList<Uptime, MyError>>(std::nullopt);
#elif defined(REFUSED_REQUESTS_SHARING_A_KIND)
    (void)broker.next_request<RecordList<Uptime, UptimeAgain>>(std::nullopt);
#elif defined(REFUSED_CATALOGUE_RECORD_IN_LIST)
    (void)broker.try_next_request<RecordList<Uptime, NetStreamOpenReq>>();
#elif defined(REFUSED_BROKER_SENDS_A_BRAIN_RECORD)
    (void)broker.send(NetStreamOpenReq{});
#else
    // The control: records of the program's own, both ways.
    (void)broker.send(Uptime{});
    (void)brain.send(Uptime{});
    (void)brain.next_event<RecordList<Uptime>>(std::nullopt);
    (void)broker.next_request<RecordList<Uptime>>(std::nullopt);
    (void)brain.try_next_event<RecordList<Uptime>>();
    (void)broker.try_next_request<RecordList<Uptime>>();
#endif
}

}  // namespace qel::ipc
