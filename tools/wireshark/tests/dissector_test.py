#!/usr/bin/env python3
"""The dissector against datagrams written out by hand: a capture file of raw IPv4 packets is
built here, tshark reads it with tools/wireshark/dnc.lua, and each packet's fields must be the
ones the layouts give. (The capture of a real dncudp exchange is decoded in the deploy test.)
  dissector_test.py DNC_LUA        (exit 77 = skipped: no tshark)"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

lua = sys.argv[1]
if not shutil.which("tshark"):
    print("skipped: no tshark")
    sys.exit(77)


def ipv4_udp(src, dst, sport, dport, payload):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    head = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(src), bytes(dst))
    total = sum(struct.unpack(">10H", head))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    head = head[:10] + struct.pack(">H", ~total & 0xFFFF) + head[12:]
    return head + udp


def pad(data, size):
    return data + bytes(size - len(data))


SERVER, NODE, ROUTER = [127, 0, 0, 1], [127, 0, 0, 2], [127, 0, 0, 9]
# (packet, fields to show, expected values)
cases = [
    # LeseStatus / S_Get_Betriebsart to module address 2 (Id 0), sequence 7: 2 request data bytes.
    (ipv4_udp(SERVER, NODE, 31232, 31232, bytes([0x00, 0x7A, 0x02, 0x01, 0x04, 0x07, 0x00, 0x00])),
     ["dncudp.kind", "dncudp.tag", "dncudp.module_address", "dncudp.marker", "dncudp.type", "dncudp.sequence",
      "dncudp.sub_type_name"],
     ["standard request", "0x7a00", "2", "1", "4", "7", "S_Get_Betriebsart"]),
    # Its answer: echo 2, axis 1, type 4, sequence 7, 6 answer data bytes (mode 1).
    (ipv4_udp(NODE, SERVER, 31232, 31232, bytes([0x02, 0x01, 0x04, 0x07, 0x00, 0x01, 0x01, 0, 0, 0])),
     ["dncudp.kind", "dncudp.echo", "dncudp.answer_axis", "dncudp.type", "dncudp.sequence", "dncudp.count"],
     ["answer", "2", "1", "4", "7", "1"]),
    # A routing request, LeseDaten / D_Param for CNC 1 axis 3, sequence 9, padded to 256 bytes.
    (ipv4_udp(SERVER, ROUTER, 31232, 25088,
              pad(bytes([0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x02, 0x09, 0x01, 0x04, 0x10, 0x00]), 256)),
     ["dncudp.kind", "dncudp.cnc", "dncudp.axis", "dncudp.type", "dncudp.sequence", "dncudp.sub_type_name",
      "dncudp.count"],
     ["routing request", "1", "3", "2", "9", "D_Param", "4"]),
    # DebugFkt / Dbg_Cmd_GetHandle, standard: 18 request data bytes.
    (ipv4_udp(SERVER, NODE, 31232, 31232, pad(bytes([0x00, 0x7A, 0x03, 0x01, 0x05, 0x01, 0x07]), 24)),
     ["dncudp.kind", "dncudp.module_address", "dncudp.type", "dncudp.sub_type_name"],
     ["standard request", "3", "5", "Dbg_Cmd_GetHandle"]),
    # The USB server's service: a ping (server message, 142 bytes) with reply port 0x1234, OkCnt 5.
    (ipv4_udp(SERVER, SERVER, 40000, 13826,
              pad(bytes([0x34, 0x12, 2, 0, 0, 0, 5, 0, 0, 0, 0x7F, 0, 0, 0]), 142)),
     ["dncsvc.kind", "dncsvc.reply_port", "dncsvc.msg_type", "dncsvc.ok_cnt", "dncsvc.server_command"],
     ["request", "4660", "2", "5", "127"]),
    # Its answer with the identity text at 14.
    (ipv4_udp(SERVER, SERVER, 13826, 4660,
              pad(bytes([0x34, 0x12, 2, 0, 0, 0, 5, 0, 0, 0, 0x7F, 0, 0, 0]) + b"USB SERVER 1.0\0", 142)),
     ["dncsvc.kind", "dncsvc.server_command", "dncsvc.identity"],
     ["answer", "127", "USB SERVER 1.0"]),
    # A terminal write of "abc" (259 bytes), parameter 0x11.
    (ipv4_udp(SERVER, SERVER, 40000, 13826,
              pad(bytes([0x34, 0x12, 1, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 0x11, 0, 0, 0, 3]) + b"abc", 259)),
     ["dncsvc.kind", "dncsvc.msg_type", "dncsvc.terminal_command", "dncsvc.parameter", "dncsvc.char_count",
      "dncsvc.chars"],
     ["request", "1", "3", "17", "3", "616263"]),
    # A terminal start with stream port 0x2000, and its answer: 7, no converter attached.
    (ipv4_udp(SERVER, SERVER, 40000, 13826,
              pad(bytes([0x34, 0x12, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20]), 259)),
     ["dncsvc.terminal_command", "dncsvc.stream_port"], ["0", "8192"]),
    (ipv4_udp(SERVER, SERVER, 13826, 4660,
              pad(bytes([0x34, 0x12, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7]), 260)),
     ["dncsvc.kind", "dncsvc.terminal_command", "dncsvc.result"], ["answer", "0", "7"]),
    # A block of the terminal stream: no header.
    (ipv4_udp(SERVER, SERVER, 13826, 8192, b"hello"),
     ["dncsvc.kind", "dncsvc.stream"], ["terminal stream", "68656c6c6f"]),
]

tmp = tempfile.mkdtemp(prefix="dnc-dissector-")
try:
    capture = os.path.join(tmp, "hand.pcap")
    with open(capture, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # LINKTYPE_RAW
        for n, (packet, _, _) in enumerate(cases):
            out.write(struct.pack("<IIII", 1700000000 + n, 0, len(packet), len(packet)))
            out.write(packet)
    failures = 0
    for n, (_, fields, expected) in enumerate(cases, 1):
        cmd = ["tshark", "-X", "lua_script:" + lua, "-r", capture, "-Y", f"frame.number == {n}", "-T", "fields",
               "-E", "separator=|"]
        for f in fields:
            cmd += ["-e", f]
        r = subprocess.run(cmd, capture_output=True, text=True)
        got = r.stdout.rstrip("\n").split("|")
        if got != expected:
            failures += 1
            print(f"packet {n}: {dict(zip(fields, got))}, expected {dict(zip(fields, expected))} {r.stderr}")
    if failures:
        sys.exit(1)
    print("dissector: ok")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
