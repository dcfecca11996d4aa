// qel-ipc: speaks the broker-brain protocol from the command line, as a
// broker that shows what a brain sends, or as a brain against a live broker,
// or stands between the two and shows what crosses.
//
//   qel-ipc broker NAME [--expect-role brain|broker] [--close-on-eof] [--keep-serving]
//                  [--stats] [--stats-every MS] [--keepalive-ms MS]
//   qel-ipc brain NAME [--timeout-ms N] [--max-queued-bytes N] [--stats] open CONN_ID
//                 [--op-id N]
//   qel-ipc brain NAME [--timeout-ms N] [--stats] send KIND PAYLOAD_JSON
//   qel-ipc brain NAME [--timeout-ms N] [--max-queued-bytes N] [--stats] events [--count N]
//                 [--stats-every MS] [--data-len-only]
//   qel-ipc proxy LISTEN UPSTREAM [--data-len-only] [--keep-serving] [--stats]
//                 [--stats-every MS] [--delay-ms [DIR:]N] [--stall-after [DIR:]N]
//                 [--swallow-after [DIR:]N] [--cut-after [DIR:]N] [--corrupt-after [DIR:]N]
//                 [--drop-kind [DIR:]KIND] [--drop-count N]
//   qel-ipc check-broker NAME [--settle-ms N] [--timeout-ms N] [--keepalive-ms MS]
//                 [--case NAME]...
//   qel-ipc check-brain NAME [--settle-ms N] [--timeout-ms N] [--connect-timeout-ms N]
//                 [--case NAME]...
//
// Standard output carries JSON lines only; usage text and the brain reader
// thread's lines go to standard error. Exit status: 0 done, 1 stopped on an
// IoError, 2 usage error.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>
#include <qel/ipc/version.hpp>

#include "capture.hpp"
#include "check_peer.hpp"
#include "commands.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

using namespace qel::ipc;

// Every parse or option-combination failure ends with this status through usage_error, which
// ignores the exit code that the CLI11 error itself carries.
constexpr int USAGE_ERROR = 2;

// A brain that prints slower than the broker sends stops reading here
// instead of growing without bound.
constexpr std::uint64_t DEFAULT_MAX_QUEUED_BYTES = 64 * 1024 * 1024;

// The longest timeout whose nanosecond count still fits the clock's 64 bits.
constexpr std::uint64_t MAX_TIMEOUT_MS =
    static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);

// CLI11 would read "-1" into an unsigned integer as its wrapped value and a
// number beyond 64 bits as the largest one; ids, counts and timeouts are
// plain decimal digits that fit.
CLI::Validator unsigned_up_to(std::uint64_t max) {
    // A CLI11 validator returns an empty string to accept the text and a message to refuse it. The
    // lambda holds max by value because the validator lives on inside the option after this call
    // has returned.
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            // from_chars takes no leading space or plus sign, and no minus for an unsigned type,
            // and it stops at the first character that is not a digit. So "12x" leaves ptr at the
            // x instead of at end, and 18446744073709551616 sets ec to out of range; both are
            // refused below.
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (text.empty() || ec != std::errc() || ptr != end || value > max) {
                return fmt::format("Value {} is not an unsigned integer up to {}", text, max);
            }
            return std::string();
        },
        "", "UINT");
}

// With the largest 64-bit value as the limit, the comparison with max can never refuse anything; a
// number that is too big is caught by the error code of from_chars alone.
const CLI::Validator UNSIGNED = unsigned_up_to(std::numeric_limits<std::uint64_t>::max());

// The period of --stats-every: at least a millisecond.
const CLI::Validator PERIOD_MS = CLI::Validator(
    [](std::string& text) -> std::string {
        // Zero is a well-formed number, so it needs its own test below. The upper limit is
        // 9223372036854775807 / 1000000 = 9223372036854 ms, so the later conversion to
        // milliseconds cannot overflow.
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || ptr != end || value == 0 ||
            value > MAX_TIMEOUT_MS) {
            return fmt::format("Value {} is not a number of milliseconds from 1 to {}", text,
                               MAX_TIMEOUT_MS);
        }
        return std::string();
    },
    "", "MS");

// A fault's value, "N" (or "KIND") for both directions, or "brain:N" or
// "broker:N" for the frames that side sends only.
struct Directed {
    // Stays Both unless the text began with one of the two direction prefixes.
    tool::Ways ways = tool::Ways::Both;
    // What follows the prefix, or the whole text without one. It is a copy, so it does not depend
    // on the option's string, and it is unchecked until a validator sees it.
    std::string value;
};

// Splits "brain:5" into BrainToBroker and "5", while a plain "5" gives Both and "5". Only one
// prefix is removed, so "brain:broker:x" gives the value "broker:x". The match is exact in case:
// "Brain:5" counts as having no prefix, and the number check then refuses it as a whole.
Directed directed(const std::string& text) {
    for (const auto& [prefix, ways] :
         {std::pair{std::string_view("brain:"), tool::Ways::BrainToBroker},
          std::pair{std::string_view("broker:"), tool::Ways::BrokerToBrain}}) {
        if (text.starts_with(prefix))
            return {ways, text.substr(prefix.size())};
    }
    return {tool::Ways::Both, text};
}

// Checks the part after the direction with `value`.
CLI::Validator directed_by(const CLI::Validator& value, std::string what) {
    // The inner validator is captured by value, since the returned one outlives this call.
    return CLI::Validator(
        [value](std::string& text) -> std::string {
            // Only the copy in d loses its direction. The option's own text keeps the prefix,
            // because main splits it again after parsing to learn which way the fault applies.
            Directed d = directed(text);
            return value(d.value);
        },
        "", "[brain:|broker:]" + what);
}

// A name the platform can use as a socket name, checked before anything is
// bound or connected.
const CLI::Validator SOCKET_NAME = CLI::Validator(
    [](std::string& text) -> std::string {
        auto checked = qel::ipc::check_socket_name(text);
        return checked ? std::string() : checked.error().message();
    },
    "", "NAME");

// Needed for input such as "brain:", where the option has text but nothing is left after the
// direction. Any text that is not empty passes, whether or not it is a known kind.
const CLI::Validator KIND_TEXT = CLI::Validator(
    [](std::string& text) -> std::string {
        return text.empty() ? std::string("a kind is not empty") : std::string();
    },
    "", "KIND");

std::uint64_t directed_number(const std::string& text) {
    std::uint64_t value = 0;
    const std::string number = directed(text).value;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}

// The broker's lines, for its --help: a script reads these and nothing else.
constexpr const char* BROKER_LINES = R"(Prints one JSON line per event on standard output:
  {"hello":HELLO}                       the brain's Hello, once accepted
  {"envelope":ENVELOPE}                 a frame the brain sent
  {"error":ERROR}                       an input line or a frame refused; as the
                                        last line, why the tool stopped
With --keep-serving, one brain after another, in place of the hello line and
the last error:
  {"brain":"connected","hello":HELLO}   a brain was accepted; input goes to it
  {"brain":"left","reason":"closed"}    it closed between two frames
  {"brain":"left","reason":"replaced"}  a newer brain took its place
  {"brain":"left","reason":"error","error":ERROR}
                                        a frame cut short or too large, a read error
  {"brain":"refused","error":ERROR}     its Hello was refused, or it left first
With --stats, a last line at exit with the last brain's counts:
  {"stats":{"received":..,"sent":..,"requests":..,"unrecognised_requests":..,
            "decode_failures":..,"request_queue":..,"write_queue":..,"reader":..}}
With --stats-every MS, that line also every MS milliseconds while a brain has
been served, and on SIGUSR1 at once.
ERROR is {"kind":KIND,"message":TEXT}. An input line while no brain is
connected is refused with kind NotConnected.
Exit status: 0 when the brain closed between frames, or at the end of the
input with --close-on-eof; 1 on any other error (a frame cut short too, or
a standard output that takes no more lines); 130 and 143 on SIGINT and
SIGTERM, once the last lines are out: the way to end --keep-serving.)";

// The proxy's lines, for its --help.
constexpr const char* PROXY_LINES =
    R"(Passes every byte on as it comes, both ways, the brain's Hello included, and
prints one JSON line per frame on standard output:
  {"t_us":T,"dir":DIR,"len":N,"kind":KIND,"record":RECORD}
  {"t_us":T,"dir":DIR,"len":N,"kind":KIND,"unrecognised":ENVELOPE}
  {"t_us":T,"dir":DIR,"len":N,"kind":KIND,"error":ERROR}
T is when the frame's last bytes were read (microseconds of a monotonic
clock), DIR "brain>broker" or "broker>brain", N the body's length, KIND the
envelope's kind (null when the body is no envelope). RECORD is the Hello or
the record as the other commands print it; ERROR says why the frame does not
decode (it was passed on all the same). An event that the brain drops as a
repeat, or refuses as a gap in its sequence, has "seq":"repeat" or
"seq":"gap" as well. With --data-len-only, output and net-stream-data records
show "data_len":BYTES in place of "data_b64".
When one side closes, the proxy closes the other and prints the last line:
  {"closed":"brain"} or {"closed":"broker"}   it closed between two frames
  {"closed":"proxy"}                          --cut-after cut the connection
  {"error":ERROR}                             a frame cut short, a read or
                                              write error
With --keep-serving the proxy stays, serving one brain after another, each
with a connection upstream of its own; a brain that comes while another is
served waits for its turn. In place of the last line, one line per change:
  {"brain":"connected"}                        a brain was accepted and the
                                               broker connected for it
  {"brain":"left","reason":"closed"}           it closed between two frames
  {"brain":"left","reason":"broker_closed"}    the broker did; the proxy
                                               closed the brain
  {"brain":"left","reason":"cut"}              --cut-after ended it
  {"brain":"left","reason":"error","error":ERROR}
  {"brain":"refused","error":ERROR}            the broker could not be
                                               reached; the brain is closed
Faults, each for frames both ways or, with DIR "brain:" or "broker:" in
front of the value, for the frames that side sends only; frames are
counted from the brain's Hello on, for each brain anew. A direction with a
fault passes each frame on once it is whole. Each fault prints a line when
it acts; a frame stalled, swallowed or dropped has that line in place of
its own:
  {"t_us":T,"dir":DIR,"fault":"delay","ms":N}      each frame held N ms (with
                                  --jitter-ms J, N is its own, up to J more); past
                                  4 MiB held, the proxy stops reading that way
  {"t_us":T,"dir":DIR,"fault":"stall","after":N}   nothing more passes on and
                                  nothing more is read: the sender waits
  {"t_us":T,"dir":DIR,"fault":"stall","after_ms":MS}  the same, by time
  {"t_us":T,"dir":DIR,"fault":"resume","held":K}   --stall-for: the stall
                                  ended; the K frames it held go on
  {"t_us":T,"dir":DIR,"fault":"swallow","after":N} nothing more passes on;
                                  what comes is read and thrown away
  {"t_us":T,"dir":DIR,"fault":"cut","after":N,"len":L,"passed":P}
  {"t_us":T,"dir":DIR,"fault":"cut","passed":P}    the other way of a cut: P
                                  is 2 (the start of a length) when its receiver
                                  was between frames, else 0
  {"t_us":T,"dir":DIR,"fault":"corrupt","after":N,"len":L}
  {"t_us":T,"dir":DIR,"fault":"drop","kind":KIND,"len":L}
--drop-count N leaves out only the first N frames of KIND: one lost event
is a gap in its sequence for the brain. --fault-every N makes the faults act
on brains N, 2N, ... only. --down-for MS, after such a brain has gone, gives
up LISTEN for MS ms (brains are refused as when no broker runs):
  {"proxy":"down","ms":MS}  then  {"proxy":"up"}
With --stats, a last line at exit, and with --stats-every MS that line
every MS milliseconds as well, and on SIGUSR1 at once:
  {"stats":{"brain>broker":{"frames":..,"bytes":..},
            "broker>brain":{"frames":..,"bytes":..},"brains":..}}
ERROR is {"kind":KIND,"message":TEXT}.
A brain the proxy cannot serve, its broker down, is sent a "goodbye" that
says so, then closed. Once standard output takes no more lines, the proxy
goes on forwarding without them.
Exit status: 0 when a side closed between frames or the proxy cut the
connection; 1 on any other end; 130 and 143 on SIGINT and SIGTERM, once the
last lines are out: the way to end --keep-serving.)";

// The brain's commands and lines, for its --help.
constexpr const char* BRAIN_LINES =
    R"(NAME comes first, then the brain's options, then the command and its own:
  qel-ipc brain demo --timeout-ms 200 open 1
Commands:
  open CONN_ID [--op-id N]      asks the broker to open a network stream to
                                connection CONN_ID and prints its answer:
    {"opened":{"stream_id":..,"conn_id":..,"op_id":..,"applied_now":..}}
  send KIND PAYLOAD_JSON        sends one envelope of kind KIND (as
                                "net-stream-open") with the payload
                                PAYLOAD_JSON, JSON text (as '{"conn_id":1}'),
                                sent as it stands; prints nothing. The broker
                                must keep the connection 100 ms after it,
                                or the envelope may be lost: status 1.
  events [--count N]            prints each event as it comes:
    {"event":{"kind":KIND,"record":RECORD}}          every member, absent
                                                     ones as null
    {"event":{"kind":KIND,"unrecognised":ENVELOPE}}  a kind it does not know
    {"error":ERROR}               an event that does not decode, a gap in a
                                  sequence, bad base64; the loop goes on
Every command:
  {"error":ERROR}               the last line when it stops on an error
  {"stats":{...}}               with --stats, the very last line: the
                                client's counts (also on SIGUSR1)
ERROR is {"kind":KIND,"message":TEXT}. The reader thread's PUMP_IPC_READER
lines go to standard error.
Exit status: 0 done (open answered, send kept, events --count reached); 1
stopped on an error (the connect, the read timeout, the broker's end or
"error" answer, a standard output that takes no more lines); 2 bad
arguments; 130 and 143 on SIGINT and SIGTERM, once the last lines are out.)";

// The brain's usage names NAME before its command, where it belongs: CLI11
// would print "qel-ipc brain open [OPTIONS] CONN_ID".
class BrainUsage : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() != nullptr && app->get_parent()->get_name() == "brain") {
            const std::string brain = "qel-ipc brain ";
            return CLI::Formatter::make_usage(
                app, brain + "NAME [BRAIN OPTIONS] " + name.substr(brain.size()));
        }
        return "Usage: qel-ipc brain NAME [OPTIONS] open CONN_ID [--op-id N]\n"
               "       qel-ipc brain NAME [OPTIONS] send KIND PAYLOAD_JSON\n"
               "       qel-ipc brain NAME [OPTIONS] events [--count N] [--stats-every MS]\n"
               "                                           [--data-len-only]\n";
    }
};

// The checkers' lines and what they ask of the peer, for their --help.
constexpr const char* CHECK_LINES =
    R"(Plays the other end through a script of cases, one connection per case, and
prints one JSON line per case, then a summary:
  {"case":NAME,"result":"pass"|"fail","seen":TEXT}
  {"summary":{"cases":N,"passed":P,"failed":F}}
TEXT says what the peer did. A peer counts as having stayed connected after a
frame when it is still connected --settle-ms later; it has --timeout-ms to
send its Hello or to end a connection it should end. --case NAME (again for
more) runs only those cases.
Exit status: 0 when every case passed, 1 when one failed, 2 bad arguments.)";

constexpr const char* CHECK_BROKER_LINES =
    R"(The broker under NAME must serve one brain after another, as
'qel-ipc broker NAME --keep-serving' does. Since a broker answers nothing, a
case whose Hello must be accepted ends with a frame over the limit and
passes when the broker ends the connection on it (after a goodbye
"frame_too_large", or without one).)";

constexpr const char* CHECK_BRAIN_LINES =
    R"(Binds NAME; the brain under check connects to it, once per case, and must
end its connection once it has taken two events (of any kind; a keep-alive,
or a frame it refuses or drops, is none), then connect again. 'qel-ipc brain NAME events
--count 2', started again whenever it exits, does so. The script stops when
no brain connects within --connect-timeout-ms.)";

// The innermost subcommand that was named on the command line, so that a
// usage error points at the --help that explains it.
const CLI::App* innermost(const CLI::App& app) {
    // Without arguments, get_subcommands lists the subcommands met while parsing, not all that are
    // defined. For "qel-ipc brain NAME send" the walk goes from the root to brain to send, and it
    // stops at the first level where nothing further was chosen. It can run after a failed parse
    // too, which is when usage_error needs it.
    const CLI::App* current = &app;
    for (;;) {
        const auto chosen = current->get_subcommands();
        if (chosen.empty())
            return current;
        current = chosen.front();
    }
}

// Climbs from the command to the root and puts each parent's name in front, so send comes out as
// "qel-ipc brain send". The first name is taken alone to avoid a trailing space.
std::string command_path(const CLI::App* app) {
    std::string path;
    for (; app != nullptr; app = app->get_parent())
        path = path.empty() ? app->get_name() : app->get_name() + " " + path;
    return path;
}

// One line: the reason, then where to read more.
int usage_error(const CLI::App& app, const CLI::Error& error) {
    const CLI::App* command = innermost(app);
    std::string reason = error.what();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    // CLI11 reports a word where a command belongs as a missing command; say
    // which word it did not know instead.
    if (const auto words = command->remaining();
        dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
        command->get_require_subcommand_min() > 0 && command->get_subcommands().empty() &&
        !words.empty()) {
        reason = "unknown command " + qel::ipc::quoted(words.front());
        // `qel-ipc brain open 1`: the command was taken for NAME.
        const auto is_command = [command](const std::string& word) {
            return !command
                        ->get_subcommands(
                            [&word](const CLI::App* sub) { return sub->get_name() == word; })
                        .empty();
        };
        if (const auto* name = command->get_option_no_throw("NAME");
            command->get_name() == "brain" && name != nullptr && !name->results().empty() &&
            is_command(name->results().front())) {
            reason += ": NAME comes first, as in 'qel-ipc brain NAME " + name->results().front() +
                      " ...'";
        }
    }
    const std::string path = command_path(command);
    std::cerr << path << ": " << reason << " (see '" << path << " --help')" << std::endl;
    return USAGE_ERROR;
}

#ifdef _WIN32
// The command line as UTF-8. main's own arguments are in the ANSI code page,
// which cannot hold every character a kind or payload may contain.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide != nullptr && i < count; ++i) {
        const int wide_len = static_cast<int>(std::wcslen(wide[i]));
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], wide_len, nullptr, 0, nullptr, nullptr);
        std::string argument(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], wide_len, argument.data(), size, nullptr,
                              nullptr);
        arguments.push_back(std::move(argument));
    }
    ::LocalFree(wide);
    return arguments;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // JSON lines and messages end in \n on every platform, never \r\n.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments = utf8_arguments();
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
#endif
    CLI::App app(
        "Speaks the broker-brain protocol as a broker or as a brain, or shows what passes "
        "between the two; prints JSON lines.",
        "qel-ipc");
    app.require_subcommand(1);
    app.set_version_flag("--version", "qel-ipc " + std::string(LIBRARY_VERSION),
                         "Print the version and exit");

    tool::BrokerArgs broker;
    std::string expect_role = "brain";
    auto* broker_cmd = app.add_subcommand(
        "broker", "Bind NAME, accept a brain, print its Hello and frames; send it stdin lines.");
    broker_cmd->add_option("NAME", broker.name, "Socket name")->required();
    broker_cmd->add_option("--expect-role", expect_role, "Role the peer's Hello must announce")
        ->check(CLI::IsMember({"brain", "broker"}))
        ->capture_default_str();
    broker_cmd->add_flag("--close-on-eof", broker.close_on_eof,
                         "Close the connection and exit when standard input ends");
    broker_cmd->add_flag("--keep-serving", broker.keep_serving,
                         "When a brain leaves, serve the next instead of exiting; a newer brain "
                         "replaces one still connected, which is told so in a \"goodbye\" "
                         "envelope");
    broker_cmd->add_flag("--stats", broker.stats,
                         "At exit, print the last brain's counts as {\"stats\":{...}}");
    std::optional<std::uint64_t> broker_stats_every;
    broker_cmd
        ->add_option("--stats-every", broker_stats_every,
                     "Print the counts every MS ms as well as at exit (implies --stats)")
        ->check(PERIOD_MS)
        ->type_name("MS");
    std::optional<std::uint64_t> broker_keepalive;
    broker_cmd
        ->add_option("--keepalive-ms", broker_keepalive,
                     "After MS ms with nothing written to the brain, write it a \"keep-alive\" "
                     "envelope, so that a brain whose read timeout is longer does not time out")
        ->check(PERIOD_MS)
        ->type_name("MS");
    broker_cmd->footer(BROKER_LINES);

    tool::BrainArgs brain;
    std::optional<std::uint64_t> timeout_ms;
    auto* brain_cmd =
        app.add_subcommand("brain", "Connect to NAME as a pump-mode brain and run one command.");
    // Before its commands are added: they take it over.
    brain_cmd->formatter(std::make_shared<BrainUsage>());
    brain_cmd->footer(BRAIN_LINES);
    brain_cmd->add_option("NAME", brain.name, "Socket name")->required();
    brain_cmd
        ->add_option("--timeout-ms", timeout_ms,
                     "Read and connect timeout in ms (reads wait without one when absent)")
        ->check(unsigned_up_to(MAX_TIMEOUT_MS));
    std::uint64_t max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
    brain_cmd
        ->add_option("--max-queued-bytes", max_queued_bytes,
                     "Stop reading while this many bytes of frames wait (0: no bound)")
        ->check(unsigned_up_to(std::numeric_limits<std::size_t>::max()))
        ->capture_default_str();
    brain_cmd->add_flag("--stats", brain.stats,
                        "At exit, print the client's counts as {\"stats\":{...}}");
    brain_cmd->require_subcommand(1);

    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    auto* open_cmd = brain_cmd->add_subcommand(
        "open", "Ask the broker to open a network stream; print the answer.");
    open_cmd->add_option("CONN_ID", conn_id, "Network connection id")->required()->check(UNSIGNED);
    open_cmd->add_option("--op-id", op_id, "Operation id sent with the request")->check(UNSIGNED);

    std::string kind;
    std::string payload_text;
    auto* send_cmd = brain_cmd->add_subcommand(
        "send", "Send one envelope; fail when the broker ends the connection within 100 ms of it.");
    send_cmd->add_option("KIND", kind, "Envelope kind, as net-stream-open")->required();
    send_cmd
        ->add_option("PAYLOAD_JSON", payload_text,
                     "The payload as JSON text, sent as it stands, as '{\"conn_id\":1}'")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                auto parsed = parse_json(text);
                return parsed ? std::string() : parsed.error().message();
            },
            "JSON", "JSON"));

    std::optional<std::uint64_t> count;
    auto* events_cmd =
        brain_cmd->add_subcommand("events", "Print the broker's events as they arrive.");
    events_cmd->add_option("--count", count, "Exit after this many events")->check(UNSIGNED);
    std::optional<std::uint64_t> brain_stats_every;
    events_cmd
        ->add_option("--stats-every", brain_stats_every,
                     "Print the client's counts every MS ms as well as at exit (implies --stats)")
        ->check(PERIOD_MS)
        ->type_name("MS");
    events_cmd->add_flag("--data-len-only", brain.data_len_only,
                         "Print the length of output and stream data instead of its base64");

    tool::ProxyArgs proxy;
    auto* proxy_cmd = app.add_subcommand(
        "proxy",
        "Accept a brain at LISTEN, connect to the broker at UPSTREAM, pass the bytes both ways "
        "and print each frame.");
    proxy_cmd->add_option("LISTEN", proxy.listen, "Socket name the brain connects to")
        ->required()
        ->check(SOCKET_NAME);
    proxy_cmd->add_option("UPSTREAM", proxy.upstream, "Socket name of the broker")
        ->required()
        ->check(SOCKET_NAME);
    proxy_cmd->add_flag("--data-len-only", proxy.data_len_only,
                        "Print the length of output and stream data instead of its base64");
    proxy_cmd->add_flag("--keep-serving", proxy.keep_serving,
                        "When a brain leaves, serve the next, with a new connection upstream");
    proxy_cmd->add_flag("--stats", proxy.stats,
                        "At exit, print the frames and bytes passed on as {\"stats\":{...}}");
    std::optional<std::uint64_t> proxy_stats_every;
    proxy_cmd
        ->add_option("--stats-every", proxy_stats_every,
                     "Print the counts every MS ms as well as at exit (implies --stats)")
        ->check(PERIOD_MS)
        ->type_name("MS");
    std::optional<std::string> delay_ms;
    std::optional<std::string> stall_after;
    std::optional<std::string> swallow_after;
    std::optional<std::string> stall_after_ms;
    std::optional<std::uint64_t> stall_for;
    std::optional<std::uint64_t> jitter_ms;
    std::optional<std::uint64_t> fault_every;
    std::optional<std::uint64_t> down_for;
    std::optional<std::string> cut_after;
    std::optional<std::string> corrupt_after;
    std::optional<std::string> drop_kind;
    proxy_cmd->add_option("--delay-ms", delay_ms, "Hold each frame N ms before passing it on")
        ->check(directed_by(unsigned_up_to(MAX_TIMEOUT_MS), "N"))
        ->type_name("[DIR:]N");
    proxy_cmd
        ->add_option("--stall-after", stall_after,
                     "After N frames, pass nothing more on and stop reading, so the sender "
                     "meets back-pressure; both connections stay open")
        ->check(directed_by(UNSIGNED, "N"))
        ->type_name("[DIR:]N");
    proxy_cmd
        ->add_option("--jitter-ms", jitter_ms,
                     "With --delay-ms, hold each frame up to N ms more, at random, order kept")
        ->check(unsigned_up_to(MAX_TIMEOUT_MS))
        ->type_name("N");
    proxy_cmd
        ->add_option("--stall-after-ms", stall_after_ms,
                     "Stall as --stall-after does, MS ms after the brain connected")
        ->check(directed_by(unsigned_up_to(MAX_TIMEOUT_MS), "MS"))
        ->type_name("[DIR:]MS");
    proxy_cmd
        ->add_option("--stall-for", stall_for,
                     "End the stall after MS ms: what it held goes on, and reading goes on")
        ->check(PERIOD_MS)
        ->type_name("MS");
    proxy_cmd
        ->add_option("--swallow-after", swallow_after,
                     "After N frames, read on and throw every frame away; the sender never "
                     "waits")
        ->check(directed_by(UNSIGNED, "N"))
        ->type_name("[DIR:]N");
    proxy_cmd
        ->add_option("--cut-after", cut_after,
                     "After N frames, pass half of the next on and cut the connection: both "
                     "ends read a frame cut short")
        ->check(directed_by(UNSIGNED, "N"))
        ->type_name("[DIR:]N");
    proxy_cmd
        ->add_option("--corrupt-after", corrupt_after,
                     "After N frames, spoil the next frame's JSON; its length stays right")
        ->check(directed_by(UNSIGNED, "N"))
        ->type_name("[DIR:]N");
    proxy_cmd->add_option("--drop-kind", drop_kind, "Pass on every frame but those of KIND")
        ->check(directed_by(KIND_TEXT, "KIND"))
        ->type_name("[DIR:]KIND");
    std::optional<std::uint64_t> drop_count;
    proxy_cmd
        ->add_option("--drop-count", drop_count,
                     "With --drop-kind, leave out only the first N frames of KIND")
        ->check(UNSIGNED);
    proxy_cmd
        ->add_option("--fault-every", fault_every,
                     "The faults act on every Nth brain only (brains N, 2N, ...); the others "
                     "pass untouched")
        ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()))
        ->type_name("N");
    proxy_cmd
        ->add_option("--down-for", down_for,
                     "With --keep-serving: after a brain the faults acted on, give up LISTEN "
                     "for MS ms, so brains are refused as when no broker runs")
        ->check(PERIOD_MS)
        ->type_name("MS");
    proxy_cmd
        ->add_option("--capture", proxy.capture,
                     "Write what is passed on, both ways, to FILE, for 'qel-ipc replay FILE'")
        ->type_name("FILE");
    proxy_cmd->footer(PROXY_LINES);

    tool::ReplayArgs replay;
    auto* replay_cmd = app.add_subcommand(
        "replay",
        "Print the frames of a capture that 'qel-ipc proxy --capture FILE' wrote, as "
        "the proxy prints them.");
    replay_cmd->add_option("FILE", replay.path, "The capture")->required();
    replay_cmd->add_flag("--data-len-only", replay.data_len_only,
                         "Print the length of output and stream data instead of its base64");
    replay_cmd->footer(R"(Prints {"brain":"connected"} as each brain's connection began, then one
line per frame that crossed, as the proxy prints it; T is when the proxy
passed the frame's last bytes on. Fault lines are not in a capture: its
bytes are what each end was given, a frame cut short or spoilt as it came.
The last frame of a direction cut short prints nothing.
Exit status: 0 at the end of the capture; 1 for a file that cannot be
read, is no capture, or is cut short (the lines before it are printed).)");

    qel::ipc::tool::check::CheckArgs check;
    std::uint64_t settle_ms = 250;
    std::uint64_t check_timeout_ms = 5000;
    std::uint64_t connect_timeout_ms = 10000;
    auto* check_broker_cmd =
        app.add_subcommand("check-broker",
                           "Connect to the broker under NAME as a brain, case after case, and say "
                           "what it does.");
    auto* check_brain_cmd = app.add_subcommand(
        "check-brain",
        "Bind NAME as a broker, take the brain under check case after case, and say what it does.");
    for (auto* cmd : {check_broker_cmd, check_brain_cmd}) {
        cmd->add_option("NAME", check.name, "Socket name")->required();
        cmd->add_option("--settle-ms", settle_ms, "How long a peer that stays must stay")
            ->check(unsigned_up_to(MAX_TIMEOUT_MS))
            ->capture_default_str();
        cmd->add_option("--timeout-ms", check_timeout_ms,
                        "How long a peer may take to send its Hello or end a connection")
            ->check(unsigned_up_to(MAX_TIMEOUT_MS))
            ->capture_default_str();
        cmd->add_option_function<std::string>(
               "--case", [&check](const std::string& name) { check.cases.push_back(name); },
               "Run only this case (again for more)")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->trigger_on_parse();
    }
    std::optional<std::uint64_t> check_keepalive_ms;
    check_broker_cmd
        ->add_option("--keepalive-ms", check_keepalive_ms,
                     "The broker's keep-alive interval: check that a silent brain hears them")
        ->check(PERIOD_MS)
        ->type_name("MS");
    check_brain_cmd
        ->add_option("--connect-timeout-ms", connect_timeout_ms,
                     "How long to wait for the brain to connect, each case")
        ->check(unsigned_up_to(MAX_TIMEOUT_MS))
        ->capture_default_str();
    check_broker_cmd->footer(std::string(CHECK_LINES) + "\n" + CHECK_BROKER_LINES);
    check_brain_cmd->footer(std::string(CHECK_LINES) + "\n" + CHECK_BRAIN_LINES);

    // --timeout-ms, --max-queued-bytes and --stats may also stand after the
    // brain's command.
    for (auto* sub : {open_cmd, send_cmd, events_cmd})
        sub->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, std::cerr, std::cerr);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, std::cerr, std::cerr);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version, std::cout, std::cerr);
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error);
    }

    if (broker_cmd->parsed()) {
        broker.expect_role = expect_role == "broker" ? Role::Broker : Role::Brain;
        if (broker_stats_every) {
            broker.stats = true;
            broker.stats_every = std::chrono::milliseconds(*broker_stats_every);
        }
        if (broker.keep_serving && broker.expect_role != Role::Brain) {
            return usage_error(app, CLI::ValidationError("--keep-serving",
                                                         "serves brains only, not with "
                                                         "--expect-role broker"));
        }
        if (broker_keepalive)
            broker.keepalive = std::chrono::milliseconds(*broker_keepalive);
        if (broker.keepalive && broker.expect_role != Role::Brain) {
            return usage_error(app, CLI::ValidationError("--keepalive-ms",
                                                         "keeps brains alive only, not with "
                                                         "--expect-role broker"));
        }
        if (broker.stats && broker.expect_role != Role::Brain) {
            return usage_error(app, CLI::ValidationError("--stats",
                                                         "counts brains only, not with "
                                                         "--expect-role broker"));
        }
        tool::run_broker(broker);
    }
    if (check_broker_cmd->parsed() || check_brain_cmd->parsed()) {
        check.settle = std::chrono::milliseconds(settle_ms);
        check.timeout = std::chrono::milliseconds(check_timeout_ms);
        check.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
        if (check_keepalive_ms)
            check.keepalive = std::chrono::milliseconds(*check_keepalive_ms);
        if (check_broker_cmd->parsed())
            qel::ipc::tool::check::run_check_broker(check);
        qel::ipc::tool::check::run_check_brain(check);
    }
    if (replay_cmd->parsed())
        tool::run_replay(replay);
    if (proxy_cmd->parsed()) {
        if (proxy.listen == proxy.upstream) {
            return usage_error(app, CLI::ValidationError("UPSTREAM",
                                                         "is LISTEN itself: the proxy would "
                                                         "serve its own connections"));
        }
        if (proxy_stats_every) {
            proxy.stats = true;
            proxy.stats_every = std::chrono::milliseconds(*proxy_stats_every);
        }
        auto& faults = proxy.faults;
        if (delay_ms) {
            faults.delay_ways = directed(*delay_ms).ways;
            faults.delay = std::chrono::milliseconds(directed_number(*delay_ms));
        }
        if (stall_after) {
            faults.stall_ways = directed(*stall_after).ways;
            faults.stall_after = directed_number(*stall_after);
        }
        if (jitter_ms && !delay_ms) {
            return usage_error(app, CLI::ValidationError("--jitter-ms", "needs --delay-ms"));
        }
        if (jitter_ms)
            faults.jitter = std::chrono::milliseconds(*jitter_ms);
        if (stall_after && stall_after_ms) {
            return usage_error(app, CLI::ValidationError("--stall-after-ms",
                                                         "a stall comes after a count or a "
                                                         "time, not both"));
        }
        if (stall_for && !stall_after && !stall_after_ms) {
            return usage_error(app, CLI::ValidationError("--stall-for",
                                                         "needs --stall-after or "
                                                         "--stall-after-ms"));
        }
        if (down_for && !proxy.keep_serving) {
            return usage_error(
                app, CLI::ValidationError("--down-for", "comes back up only with --keep-serving"));
        }
        if (stall_after_ms) {
            faults.stall_ways = directed(*stall_after_ms).ways;
            faults.stall_after_time = std::chrono::milliseconds(directed_number(*stall_after_ms));
        }
        if (stall_for)
            faults.stall_for = std::chrono::milliseconds(*stall_for);
        if (fault_every)
            proxy.fault_every = *fault_every;
        if (down_for)
            proxy.down_for = std::chrono::milliseconds(*down_for);
        if (swallow_after) {
            faults.swallow_ways = directed(*swallow_after).ways;
            faults.swallow_after = directed_number(*swallow_after);
        }
        if (cut_after) {
            faults.cut_ways = directed(*cut_after).ways;
            faults.cut_after = directed_number(*cut_after);
        }
        if (corrupt_after) {
            faults.corrupt_ways = directed(*corrupt_after).ways;
            faults.corrupt_after = directed_number(*corrupt_after);
        }
        if (drop_kind) {
            faults.drop_ways = directed(*drop_kind).ways;
            faults.drop_kind = directed(*drop_kind).value;
            faults.drop_count = drop_count;
        }
        tool::run_proxy(proxy);
    }
    if (brain_stats_every) {
        brain.stats = true;
        brain.stats_every = std::chrono::milliseconds(*brain_stats_every);
    }
    if (timeout_ms)
        brain.timeout = std::chrono::milliseconds(*timeout_ms);
    if (max_queued_bytes != 0)
        brain.max_queued_bytes = static_cast<std::size_t>(max_queued_bytes);
    if (open_cmd->parsed())
        tool::run_brain_open(brain, conn_id, op_id);
    if (send_cmd->parsed())
        // Checked while parsing, so it parses.
        tool::run_brain_send(brain, kind, *parse_json(payload_text));
    tool::run_brain_events(brain, count);
}
