#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the protocol's own
examples: the brain's 85-byte Hello frame and an example payload of each kind.
The kinds, their order and the records' indices come from the C++ declaration
(include/qel/ipc/msg/records.hpp and catalogue.hpp); a kind without an example
here stops it. Run it from anywhere; it replaces the seed files it owns."""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

HELLO = b'{"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}}'
assert len(HELLO) == 85

INCLUDE = os.path.join(HERE, "..", "include", "qel", "ipc", "msg")


def declared_kinds():
    """Each record's kind, by struct name, as records.hpp declares it."""
    kinds, record = {}, None
    with open(os.path.join(INCLUDE, "records.hpp")) as f:
        for line in f:
            if m := re.match(r"\s*struct (\w+) \{", line):
                record = m[1]
            elif m := re.match(r'\s*static constexpr std::string_view KIND = "([^"]*)";', line):
                kinds[record] = m[1]
    return kinds


def catalogue_lists():
    """The record lists of catalogue.hpp by name, CatalogueRecords joined."""
    with open(os.path.join(INCLUDE, "catalogue.hpp")) as f:
        text = f.read()
    lists = {name: re.findall(r"[\w:]+", members)
             for name, members in re.findall(r"using (\w+) =\s*RecordList<([^>]*)>;", text)}
    joined = re.search(r"using CatalogueRecords =\s*typename JoinRecords<([^>]*)>::type;", text)
    lists["CatalogueRecords"] = [r for name in re.findall(r"\w+", joined[1]) for r in lists[name]]
    return lists


# One example payload per kind that travels, broker's and brain's.
EXAMPLES = {
    "output": b'{"session_id":4,"seq":0,"data_b64":"aGk="}',
    "spawned": b'{"session_id":7,"pid":4242}',
    "exit": b'{"session_id":7,"code":-1}',
    "subscribed": b'{"session_id":7,"role":"busy_controlled","by":"phone"}',
    "size": b'{"session_id":7,"rows":24,"cols":80}',
    "displaced": b'{"session_id":7,"by":"laptop"}',
    "viewer_evicted": b'{"session_id":7}',
    "applied": b'{"session_id":7,"op_id":9,"applied_now":true}',
    "net-status-reply": b'{"enabled":true,"node_id_hex":"ab01","addr":{"ip":"::1","port":9},"conn_count":2}',
    "net-dialed": b'{"conn_id":1,"remote_id_hex":"cd02","op_id":3,"applied_now":false,"remote_addr":["10.0.0.1",443]}',
    "net-stream-opened": b'{"stream_id":5,"conn_id":1,"op_id":9,"applied_now":true}',
    "net-sent": b'{"stream_id":5,"op_id":10}',
    "net-streams-reply": b'{"streams":[{"stream_id":5,"conn_id":1,"remote_id_hex":"cd02","next_seq":3,"finished":false,"initiated_locally":true}]}',
    "sessions-reply": b'{"sessions":[{"session_id":7,"endpoint":"tty","resume_seq":12,"controller_by":null}]}',
    "pair-joined": b'{"ok":false,"class":"busy","retry_after_secs":30,"detail":"try later"}',
    "net-stream-data": b'{"stream_id":5,"seq":7,"data_b64":"AAECAw=="}',
    "net-stream-eof": b'{"stream_id":5,"next_seq":8}',
    "net-presence-event": b'{"seq":0,"kind":"up","conn_id":1,"remote_id_hex":"cd02"}',
    "error": b'{"message":"no such connection"}',
    "net-stream-open": b'{"conn_id":1}',
    "goodbye": b'{"reason":"dropped","write_queue_bytes":16777216}',
    "keep-alive": b'{"interval_ms":50}',
}

KIND_OF = declared_kinds()
LISTS = catalogue_lists()
# The broker's kinds in the brain's dispatch order: fuzz_intake's kind bytes.
BROKER_KINDS = [KIND_OF[r] for r in LISTS["BrokerToBrainRecords"]]
# Each kind that travels, with its record's index in CatalogueRecords:
# fuzz_records' first byte.
RECORD_INDEX = {KIND_OF[r]: i for i, r in enumerate(LISTS["CatalogueRecords"]) if r in KIND_OF}
assert set(RECORD_INDEX) == set(EXAMPLES), (
    "example payloads and declared kinds differ: %s" % sorted(set(RECORD_INDEX) ^ set(EXAMPLES)))
PAYLOADS = [(kind, EXAMPLES[kind]) for kind in BROKER_KINDS]


def kind_byte(kind):
    """fuzz_intake's first byte for a broker kind: its place in the table,
    which the target takes modulo the table and its two unknown kinds. A line
    feed would cut the line, so that place is written one round further."""
    index = BROKER_KINDS.index(kind)
    return bytes([index if index != ord("\n") else index + len(BROKER_KINDS) + 2])


def envelope(kind, payload):
    return b'{"protocol_version":1,"kind":"%s","payload":%s}' % (kind.encode(), payload)


def frame(body):
    return struct.pack(">I", len(body)) + body


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    # read_frame: no read caps (whole reads), then frames back to back.
    write("fuzz_read_frame", "hello", b"\x00" + frame(HELLO))
    write("fuzz_read_frame", "hello-byte-by-byte", b"\x01\x01" + frame(HELLO))
    write("fuzz_read_frame", "hello-interrupted", b"\x02\x00\x03" + frame(HELLO))
    write("fuzz_read_frame", "all-kinds",
          b"\x00" + b"".join(frame(envelope(k, p)) for k, p in PAYLOADS))
    write("fuzz_read_frame", "too-large", b"\x00\x01\x00\x00\x01")
    write("fuzz_read_frame", "empty-body", b"\x00\x00\x00\x00\x00")
    # The cutter against read_frame: the same layout as fuzz_read_frame.
    write("fuzz_frame_cutter", "hello", b"\x00" + frame(HELLO))
    write("fuzz_frame_cutter", "hello-in-threes", b"\x01\x03" + frame(HELLO) + frame(b""))
    write("fuzz_frame_cutter", "empty-pieces", b"\x02\x00\x05" + frame(HELLO) + frame(HELLO)[:9])
    write("fuzz_frame_cutter", "too-large", b"\x01\x02" + frame(HELLO) + b"\x01\x00\x00\x01xx")

    write("fuzz_envelope", "hello", HELLO)
    write("fuzz_envelope", "hello-array", b'[1,"hello",[1,"brain"]]')
    write("fuzz_envelope", "reordered", b'{"payload":null,"kind":"x","protocol_version":4294967295}')
    for kind, payload in PAYLOADS:
        write("fuzz_envelope", kind, envelope(kind, payload))

    for kind, index in RECORD_INDEX.items():
        write("fuzz_records", kind, bytes([index]) + EXAMPLES[kind])

    write("fuzz_base64", "empty", b"")
    write("fuzz_base64", "one-pad", b"aGk=")
    write("fuzz_base64", "two-pad", b"AAECAw==")
    write("fuzz_base64", "no-pad", b"aGVsbG8h")

    lines = [kind_byte(k) + p for k, p in PAYLOADS]
    write("fuzz_intake", "one-of-each", b"\n".join(lines))
    write("fuzz_intake", "sequences",
          b"\n".join([kind_byte("output") + EXAMPLES["output"],
                      kind_byte("output") + b'{"session_id":4,"seq":1,"data_b64":""}',
                      kind_byte("output") + b'{"session_id":4,"seq":1,"data_b64":""}',
                      kind_byte("output") + b'{"session_id":4,"seq":5,"data_b64":""}',
                      kind_byte("net-stream-data") + EXAMPLES["net-stream-data"],
                      kind_byte("net-presence-event") + EXAMPLES["net-presence-event"]]))
    # Compact sequenced events (no byte may be a line feed): output 0,1,1,3;
    # stream 2 from 12 with bad base64 at 14, a repeat and a gap; presence
    # running into 2^64-1.
    write("fuzz_intake", "compact",
          b"\n".join([b"\x80\x00", b"\x80\x01", b"\x80\x01", b"\x80\x03", b"\x81\x0c\x02",
                      b"\x81\x0d\x02", b"\x85\x0e\x02", b"\x81\x0e\x02", b"\x81\x10\x02",
                      b"\x8a\x01", b"\x8a\x00", b"\x8a\x00"]))
    # The two bytes past the broker's kinds stand for "hello" and "Output".
    write("fuzz_intake", "unknown-kinds",
          bytes([len(BROKER_KINDS)]) + HELLO + b"\n" + bytes([len(BROKER_KINDS) + 1]) + b"null")


if __name__ == "__main__":
    main()
