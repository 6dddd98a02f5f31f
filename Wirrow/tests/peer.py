#!/usr/bin/env python3
"""Line-driven network peer for the transport layer tests.

Reads one command per line on stdin and answers with one line on stdout. Sockets are named by small
integer ids. Data travels as hex text ("-" for empty)."""
import binascii
import select
import socket
import struct
import sys
import time

socks = {}
next_id = [1]


def add(s):
    i = next_id[0]
    next_id[0] += 1
    socks[i] = s
    return i


def unhex(t):
    return b"" if t == "-" else binascii.unhexlify(t)


def tohex(b):
    return binascii.hexlify(b).decode() if b else "-"


def handle(cmd, a):
    if cmd == "tcp_listen":  # [ip] [port] [backlog]
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a[0] if a else "127.0.0.1", int(a[1]) if len(a) > 1 else 0))
        s.listen(int(a[2]) if len(a) > 2 else 16)
        return "ok %d %d" % (add(s), s.getsockname()[1])
    if cmd == "accept":  # id timeout_s
        s = socks[int(a[0])]
        s.settimeout(float(a[1]) if len(a) > 1 else 10)
        try:
            c, addr = s.accept()
        except socket.timeout:
            return "timeout"
        c.settimeout(None)
        return "ok %d %s %d" % (add(c), addr[0], addr[1])
    if cmd == "tcp_connect":  # port [rcvbuf]
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if len(a) > 1:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(a[1]))
        s.settimeout(10)
        s.connect(("127.0.0.1", int(a[0])))
        s.settimeout(None)
        return "ok %d %s %d" % (add(s), s.getsockname()[0], s.getsockname()[1])
    if cmd == "send":  # id hex
        socks[int(a[0])].sendall(unhex(a[1]))
        return "ok"
    if cmd == "sendn":  # id count: bytes i % 251
        n = int(a[1])
        socks[int(a[0])].sendall(bytes(i % 251 for i in range(n)))
        return "ok"
    if cmd == "recv":  # id count timeout_s: up to count bytes within the time
        s = socks[int(a[0])]
        want = int(a[1])
        end = time.time() + float(a[2])
        data = b""
        while len(data) < want:
            left = end - time.time()
            if left <= 0:
                break
            r, _, _ = select.select([s], [], [], left)
            if not r:
                break
            chunk = s.recv(want - len(data))
            if not chunk:
                return "eof " + tohex(data)
            data += chunk
        return "data " + tohex(data)
    if cmd == "wait_eof":  # id timeout_s: reads and drops data until the peer closes
        s = socks[int(a[0])]
        end = time.time() + float(a[1])
        total = 0
        while time.time() < end:
            r, _, _ = select.select([s], [], [], max(0, end - time.time()))
            if not r:
                break
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return "eof %d" % total
            if not chunk:
                return "eof %d" % total
            total += len(chunk)
        return "timeout %d" % total
    if cmd == "close":
        socks.pop(int(a[0])).close()
        return "ok"
    if cmd == "reset":  # close with an RST
        s = socks.pop(int(a[0]))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return "ok"
    if cmd == "udp_bind":  # ip port [broadcast|exclusive]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if "exclusive" not in a[2:]:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if "broadcast" in a[2:]:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((a[0], int(a[1])))
        return "ok %d %d" % (add(s), s.getsockname()[1])
    if cmd == "udp_send":  # id ip port hex|#count
        data = bytes(i % 251 for i in range(int(a[3][1:]))) if a[3].startswith("#") else unhex(a[3])
        socks[int(a[0])].sendto(data, (a[1], int(a[2])))
        return "ok"
    if cmd == "udp_recv":  # id timeout_s
        s = socks[int(a[0])]
        r, _, _ = select.select([s], [], [], float(a[1]))
        if not r:
            return "timeout"
        data, addr = s.recvfrom(65536)
        return "dgram %s %d %s" % (addr[0], addr[1], tohex(data))
    if cmd == "free_port":  # [udp]: a port nobody uses (bound, then closed)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if a else socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        s.close()
        return "ok %d" % p
    return "error unknown command"


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "quit":
            break
        try:
            answer = handle(parts[0], parts[1:])
        except Exception as e:  # the test sees the failure as an answer
            answer = "error %s %s" % (type(e).__name__, str(e).replace("\n", " "))
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


main()
