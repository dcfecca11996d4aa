// `qel-ipc broker`: one accepted brain, its frames printed, standard input
// sent back to it.
//
// Two threads share the connection through its split halves. The main thread
// owns the read half and prints every frame; a second thread owns the write
// half and sends every line of standard input. Neither is ever joined: when
// the connection ends the main thread ends the process through
// JsonLines::exit, wherever the input thread is blocked, and with
// --close-on-eof the input thread does the same at the end of its input. The
// process exit closes the connection.

#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "commands.hpp"
#include "json_lines.hpp"

namespace qel::ipc::tool {

namespace {

void send_input_lines(IpcWriteHalf writer, JsonLines& out, bool close_on_eof) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto envelope = decode_envelope(line);
        if (!envelope) {
            out.print_error(envelope.error());
            continue;
        }
        // A gone peer also ends the main thread's read; that read's error is
        // the one that decides the exit status.
        if (auto written = write_frame(writer, *envelope); !written)
            out.print_error(written.error());
    }
    if (close_on_eof)
        out.exit(0);
}

}  // namespace

void run_broker(const BrokerArgs& args) {
    JsonLines out;
    auto listener = qel::ipc::bind(args.name);
    if (!listener) {
        out.print_error(listener.error());
        out.exit(1);
    }
    auto stream = listener->accept();
    if (!stream) {
        out.print_error(stream.error());
        out.exit(1);
    }
    auto hello = read_hello(*stream, args.expect_role);
    if (!hello) {
        out.print_error(hello.error());
        out.exit(1);
    }
    out.print("hello", hello_to_json(*hello));

    auto [reader, writer] = split(std::move(*stream));
    // `out` outlives the thread: this function never returns.
    std::thread(send_input_lines, std::move(writer), std::ref(out), args.close_on_eof).detach();
    for (;;) {
        auto envelope = read_frame(reader);
        if (!envelope) {
            out.print_error(envelope.error());
            out.exit(envelope.error().kind() == ErrorKind::UnexpectedEof ? 0 : 1);
        }
        out.print("envelope", envelope_json(*envelope));
    }
}

}  // namespace qel::ipc::tool
