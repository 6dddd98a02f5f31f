#!/usr/bin/env python3
"""A scripted BeChronized decoder for the Recorder's tests, driven line by line on stdin.

Each command line gets one answer line on stdout. Bytes travel as hex text ("-" for none).
- Ceres side (TCP): tcp_listen, accept, send, recv_until, received, clear, drop.
- AT side (UDP): at_serve starts a background responder on port 32 that answers the unlock request
  with "Unlocked" for the right access code and "ERREUR" otherwise, "ATZ" and "AT@L" with "OK" and any
  other request with a custom line "REPLY:" + the request, then "OK"; at_silent stops or resumes the
  answers; at_log lists what it received. udp_send sends one datagram from a chosen address."""
import binascii
import select
import socket
import sys
import threading
import time

state = {"listen": None, "client": None, "rx": b""}
at = {"thread": None, "sock": None, "silent": False, "log": [], "lock": threading.Lock(), "stop": False}


def unhex(t):
    return b"" if t == "-" else binascii.unhexlify(t)


def tohex(b):
    return binascii.hexlify(b).decode() if b else "-"


def pump(timeout):
    c = state["client"]
    if c is None:
        time.sleep(timeout)
        return
    r, _, _ = select.select([c], [], [], timeout)
    if r:
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if not data:
            c.close()
            state["client"] = None
        else:
            state["rx"] += data


def at_answer(req, code):
    if req.startswith(b"AT@UNLOCK"):
        got = req[len(b"AT@UNLOCK"):].split(b"\r\n")[0]
        return b"\nUnlocked\r\n" if got == code else b"\nERREUR\r\n"
    if req.startswith(b"ATZ") or req.startswith(b"AT@L"):
        return b"\nOK\r\n"
    return b"\nREPLY:" + req.split(b"\r\n")[0] + b"\r\nOK\r\n"


def at_loop(listen, answer_ip, code):
    while not at["stop"]:
        r, _, _ = select.select([listen], [], [], 0.1)
        if not r:
            continue
        data, sender = listen.recvfrom(2048)
        with at["lock"]:
            at["log"].append((sender[0], sender[1], data))
            silent = at["silent"]
        if silent:
            continue
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind((answer_ip, 0))
        out.sendto(at_answer(data, code), sender)
        out.close()


def handle(cmd, a):
    if cmd == "tcp_listen":  # ip port
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a[0], int(a[1])))
        s.listen(4)
        state["listen"] = s
        return "ok %d" % s.getsockname()[1]
    if cmd == "accept":  # timeout_s
        s = state["listen"]
        s.settimeout(float(a[0]))
        try:
            c, addr = s.accept()
        except socket.timeout:
            return "timeout"
        c.settimeout(None)
        state["client"] = c
        state["rx"] = b""
        return "ok %s" % addr[0]
    if cmd == "send":  # hex
        c = state["client"]
        if c is None:
            return "error no client"
        c.sendall(unhex(a[0]))
        return "ok"
    if cmd == "recv_until":  # hex timeout_s: waits until the received bytes hold the pattern
        pattern = unhex(a[0])
        end = time.time() + float(a[1])
        while pattern not in state["rx"] and time.time() < end:
            pump(0.05)
        return ("ok " if pattern in state["rx"] else "timeout ") + tohex(state["rx"])
    if cmd == "received":  # timeout_s: everything received after a quiet wait
        end = time.time() + float(a[0])
        while time.time() < end:
            pump(0.05)
        return "ok " + tohex(state["rx"])
    if cmd == "clear":
        state["rx"] = b""
        return "ok"
    if cmd == "drop":
        if state["client"] is not None:
            state["client"].close()
            state["client"] = None
        return "ok"
    if cmd == "at_serve":  # listen_ip answer_ip code
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        listen.bind((a[0], 32))
        t = threading.Thread(target=at_loop, args=(listen, a[1], a[2].encode()), daemon=True)
        at["thread"] = t
        t.start()
        return "ok"
    if cmd == "at_silent":  # 1 or 0
        with at["lock"]:
            at["silent"] = a[0] == "1"
        return "ok"
    if cmd == "at_log":
        with at["lock"]:
            items = ["%s:%d:%s" % (ip, port, tohex(d)) for ip, port, d in at["log"]]
        return "ok %d %s" % (len(items), " ".join(items))
    if cmd == "udp_send":  # src_ip dst_ip dst_port hex
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a[0], 0))
        s.sendto(unhex(a[3]), (a[1], int(a[2])))
        s.close()
        return "ok"
    return "error unknown command"


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            answer = handle(words[0], words[1:])
        except Exception as e:  # the test reads the failure as an answer
            answer = "error %s" % str(e).replace("\n", " ")
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()
    at["stop"] = True


if __name__ == "__main__":
    main()
