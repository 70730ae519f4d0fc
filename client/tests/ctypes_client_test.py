#!/usr/bin/env python3
"""The client library from Python through ctypes, against a running echo server.

usage: ctypes_client_test.py LIBDNCCLIENT DNCSIM
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

lib_path, server_path = sys.argv[1], sys.argv[2]
os.environ["DNC_OBJECT_PREFIX"] = "kdpy%d" % os.getpid()
os.environ["DNC_REGISTRY_ROOT"] = tempfile.mkdtemp(prefix="kdpy-registry-")

lib = ctypes.CDLL(lib_path)
lib.dnc_client_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.dnc_client_submit.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]
lib.dnc_client_close.argtypes = [ctypes.c_void_p]
lib.dnc_client_slot_count.argtypes = [ctypes.c_void_p]
lib.dnc_client_slot_count.restype = ctypes.c_uint16
lib.dnc_client_result_text.restype = ctypes.c_char_p

name = b"KD_PY_SERVER"
client = ctypes.c_void_p()
if lib.dnc_client_open(name, ctypes.byref(client)) != -1:
    sys.exit("expected 'no server' before the server starts")

server = subprocess.Popen([server_path, "--echo", "-s", name.decode(), "-n", "2"], stdout=subprocess.PIPE)
try:
    for _ in range(500):
        if lib.dnc_client_open(name, ctypes.byref(client)) == 0:
            break
        time.sleep(0.01)
    else:
        sys.exit("server did not start")
    if lib.dnc_client_slot_count(client) != 2:
        sys.exit("slot count %d, expected 2" % lib.dnc_client_slot_count(client))
    record = bytes([5, 0xAA]) + bytes(i % 256 for i in range(1, 279))
    answer = ctypes.create_string_buffer(280)
    rc = lib.dnc_client_submit(client, record, answer, 5000)
    if rc != 0:
        sys.exit("submit failed: %s" % lib.dnc_client_result_text(rc).decode())
    expected = bytes([5, 0]) + bytes((~b) & 0xFF for b in record[2:])
    if answer.raw != expected:
        sys.exit("wrong answer: %s" % answer.raw.hex())
    lib.dnc_client_close(client)
    print("ctypes client: ok")
finally:
    server.terminate()
    server.wait(10)
    shutil.rmtree(os.environ["DNC_REGISTRY_ROOT"], ignore_errors=True)
