#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the protocol's own
examples: the brain's 85-byte Hello frame and an example payload of each kind.
Run it from anywhere; it replaces the seed files it owns."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

HELLO = b'{"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}}'
assert len(HELLO) == 85

# One example payload per kind the broker sends, in the brain's dispatch order.
PAYLOADS = [
    ("output", b'{"session_id":4,"seq":0,"data_b64":"aGk="}'),
    ("spawned", b'{"session_id":7,"pid":4242}'),
    ("exit", b'{"session_id":7,"code":-1}'),
    ("subscribed", b'{"session_id":7,"role":"busy_controlled","by":"phone"}'),
    ("size", b'{"session_id":7,"rows":24,"cols":80}'),
    ("displaced", b'{"session_id":7,"by":"laptop"}'),
    ("viewer_evicted", b'{"session_id":7}'),
    ("applied", b'{"session_id":7,"op_id":9,"applied_now":true}'),
    ("net-status-reply", b'{"enabled":true,"node_id_hex":"ab01","addr":{"ip":"::1","port":9},"conn_count":2}'),
    ("net-dialed", b'{"conn_id":1,"remote_id_hex":"cd02","op_id":3,"applied_now":false,"remote_addr":["10.0.0.1",443]}'),
    ("net-stream-opened", b'{"stream_id":5,"conn_id":1,"op_id":9,"applied_now":true}'),
    ("net-sent", b'{"stream_id":5,"op_id":10}'),
    ("net-streams-reply", b'{"streams":[{"stream_id":5,"conn_id":1,"remote_id_hex":"cd02","next_seq":3,"finished":false,"initiated_locally":true}]}'),
    ("sessions-reply", b'{"sessions":[{"session_id":7,"endpoint":"tty","resume_seq":12,"controller_by":null}]}'),
    ("pair-joined", b'{"ok":false,"class":"busy","retry_after_secs":30,"detail":"try later"}'),
    ("net-stream-data", b'{"stream_id":5,"seq":7,"data_b64":"AAECAw=="}'),
    ("net-stream-eof", b'{"stream_id":5,"next_seq":8}'),
    ("net-presence-event", b'{"seq":0,"kind":"up","conn_id":1,"remote_id_hex":"cd02"}'),
    ("error", b'{"message":"no such connection"}'),
]
REQUEST = b'{"conn_id":1}'

# Index of each record in fuzz_records.cpp's list: the broker's records in
# the order above, then the request.
RECORD_INDEX = {kind: i for i, (kind, _) in enumerate(PAYLOADS)}
RECORD_INDEX["net-stream-open"] = len(PAYLOADS)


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

    write("fuzz_envelope", "hello", HELLO)
    write("fuzz_envelope", "hello-array", b'[1,"hello",[1,"brain"]]')
    write("fuzz_envelope", "reordered", b'{"payload":null,"kind":"x","protocol_version":4294967295}')
    for kind, payload in PAYLOADS:
        write("fuzz_envelope", kind, envelope(kind, payload))

    for kind, payload in PAYLOADS + [("net-stream-open", REQUEST)]:
        write("fuzz_records", kind, bytes([RECORD_INDEX[kind]]) + payload)

    write("fuzz_base64", "empty", b"")
    write("fuzz_base64", "one-pad", b"aGk=")
    write("fuzz_base64", "two-pad", b"AAECAw==")
    write("fuzz_base64", "no-pad", b"aGVsbG8h")

    kinds = [k for k, _ in PAYLOADS]
    lines = [bytes([kinds.index(k)]) + p for k, p in PAYLOADS]
    write("fuzz_intake", "one-of-each", b"\n".join(lines))
    write("fuzz_intake", "sequences",
          b"\n".join([bytes([0, ]) + PAYLOADS[0][1],
                      bytes([kinds.index("output")]) + b'{"session_id":4,"seq":1,"data_b64":""}',
                      bytes([kinds.index("output")]) + b'{"session_id":4,"seq":1,"data_b64":""}',
                      bytes([kinds.index("output")]) + b'{"session_id":4,"seq":5,"data_b64":""}',
                      bytes([kinds.index("net-stream-data")]) + PAYLOADS[15][1],
                      bytes([kinds.index("net-presence-event")]) + PAYLOADS[17][1]]))
    # Compact sequenced events (no byte may be a line feed): output 0,1,1,3;
    # stream 2 from 12 with bad base64 at 14, a repeat and a gap; presence
    # running into 2^64-1.
    write("fuzz_intake", "compact",
          b"\n".join([b"\x80\x00", b"\x80\x01", b"\x80\x01", b"\x80\x03", b"\x81\x0c\x02",
                      b"\x81\x0d\x02", b"\x85\x0e\x02", b"\x81\x0e\x02", b"\x81\x10\x02",
                      b"\x8a\x01", b"\x8a\x00", b"\x8a\x00"]))
    write("fuzz_intake", "unknown-kinds", bytes([19]) + HELLO + b"\n" + bytes([20]) + b"null")


if __name__ == "__main__":
    main()
