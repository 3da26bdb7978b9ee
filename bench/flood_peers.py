#!/usr/bin/env python3
"""Peers for the flood bench (preview_flood.sh).

  flood_peers.py hold PORT COUNT          COUNT connections that send nothing
  flood_peers.py nonread PORT COUNT PATH  COUNT connections that each ask for
                                          PATH and never read the answer
  flood_peers.py reset PORT COUNT         COUNT connects in flight, each reset
                                          as soon as it is established
  flood_peers.py probe PORT COUNT PATH    COUNT normal GETs of PATH one after
                                          the other, each on a new connection

The flooding kinds keep their COUNT connections open until ended (in as many
processes as the open-file limit asks for), opening a
new one in place of each the server ends (or fails to accept), and print
"ready N" once COUNT are established, or after READY_SECONDS with N
established then; the resetting kind prints "ready N" after its first second,
N the connections it reset in it. The probe prints one line: answered, how
many within one second, median, p90 and slowest milliseconds (a GET counts as
answered when its whole body came within TIMEOUT seconds).
"""
import errno
import os
import resource
import select
import signal
import socket
import struct
import sys
import time

READY_SECONDS = 20
TIMEOUT = 10.0


def raise_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def flood_in_parts(port, count, request, reset):
    """Splits a flood over processes when one may not hold it all; prints
    "ready" with the parts' sum once every part is ready."""
    most = raise_open_files() - 100
    parts = max(1, -(-count // most))
    if parts == 1:
        flood(port, count, request, reset)
        return
    children = []
    for i in range(parts):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.dup2(write_end, 1)
            share = count // parts + (1 if i < count % parts else 0)
            flood(port, share, request, reset)
            os._exit(0)
        os.close(write_end)
        children.append((pid, os.fdopen(read_end)))

    def end_all(*_):
        for pid, _ in children:
            os.kill(pid, signal.SIGTERM)
        for pid, _ in children:
            os.waitpid(pid, 0)
        sys.exit(0)

    signal.signal(signal.SIGTERM, end_all)
    total = 0
    for _, out in children:
        line = out.readline().split()
        total += int(line[1]) if len(line) == 2 else 0
    print("ready", total, flush=True)
    while True:
        signal.pause()


def flood(port, count, request, reset=False):
    raise_open_files()
    poller = select.epoll()
    sockets = {}  # fd -> (socket, established)
    established = 0
    ended = select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        sockets[s.fileno()] = [s, False]
        poller.register(s.fileno(), select.EPOLLOUT | ended)
        return True

    def close_one(fd):
        nonlocal established
        s, was_established = sockets.pop(fd)
        poller.unregister(fd)
        s.close()
        if was_established:
            established -= 1

    def reset_all(*_):
        # Reset rather than close: thousands of closes would leave as many
        # ports waiting (TIME_WAIT) when the next run needs them.
        for s, _ in sockets.values():
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        sys.exit(0)

    signal.signal(signal.SIGTERM, reset_all)
    start = time.monotonic()
    ready = False
    resets = 0
    while True:
        while len(sockets) < count and open_one():
            pass
        if not ready and reset and time.monotonic() - start >= 1:
            print("ready", resets, flush=True)
            ready = True
        if not ready and not reset and (established >= count or time.monotonic() - start > READY_SECONDS):
            print("ready", established, flush=True)
            ready = True
        for fd, events in poller.poll(0.5, 4096):
            entry = sockets.get(fd)
            if entry is None:
                continue
            s, was_established = entry
            if events & ended or was_established:
                close_one(fd)
                continue
            if events & select.EPOLLOUT:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    close_one(fd)
                    continue
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    close_one(fd)
                    resets += 1
                    continue
                entry[1] = True
                established += 1
                if request:
                    try:
                        s.send(request)
                    except OSError:
                        close_one(fd)
                        continue
                # From here on only its end is watched.
                poller.modify(fd, ended)


def get_once(port, path, deadline):
    """Milliseconds until the whole answer of one GET came, or None."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=deadline) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            length = None
            while True:
                s.settimeout(max(0.001, deadline - (time.monotonic() - started)))
                chunk = s.recv(65536)
                if not chunk:
                    return None
                data += chunk
                if length is None and b"\r\n\r\n" in data:
                    head, _, _ = data.partition(b"\r\n\r\n")
                    if not head.startswith(b"HTTP/1.1 200"):
                        return None
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = len(head) + 4 + int(value)
                if length is not None and len(data) >= length:
                    return (time.monotonic() - started) * 1000
    except OSError:
        return None


def probe(port, count, path):
    times = []
    for _ in range(count):
        t = get_once(port, path, TIMEOUT)
        if t is not None:
            times.append(t)
    times.sort()

    def at(q):
        return times[min(len(times) - 1, int(q * len(times)))] if times else 0

    within = sum(1 for t in times if t <= 1000)
    print(f"{len(times)}/{count} {within}/{count} {at(0.5):.1f} {at(0.9):.1f} {times[-1] if times else 0:.1f}",
          flush=True)


def main():
    kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if kind == "hold":
        flood_in_parts(port, count, b"", False)
    elif kind == "reset":
        flood_in_parts(port, count, b"", True)
    elif kind == "nonread":
        flood_in_parts(port, count, f"GET {sys.argv[4]} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode(), False)
    elif kind == "probe":
        probe(port, count, sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
