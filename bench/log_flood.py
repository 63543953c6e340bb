#!/usr/bin/env python3
"""How much one client can make the server's log grow.

Starts the built server over a temporary folder holding one small repository,
with its output appended to server.log as the app does, and for --seconds asks
GET /api/r/demo/commits?branch=-AAAA... (a value of --value-kib KiB that git
would take for an option, so every request is refused) again and again on one
kept-alive connection. Prints the requests made and the growth of server.log
(its older generation, server.log.1, included).
Target: under 5 MB for a 10-second flood of 30 KiB values.

    bench/log_flood.py [--server PATH] [--seconds N] [--value-kib N]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_clients import ROOT, Server, make_static  # noqa: E402

TARGET_BYTES = 5_000_000


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@b",
                        "GIT_COMMITTER_NAME": "b", "GIT_COMMITTER_EMAIL": "b@b"})


def read_reply(sock, pending):
    """Reads one reply with a Content-Length body; returns (status, rest)."""
    while b"\r\n\r\n" not in pending:
        part = sock.recv(65536)
        if not part:
            raise ConnectionError("closed")
        pending += part
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        part = sock.recv(65536)
        if not part:
            raise ConnectionError("closed")
        rest += part
    return int(head.split(b" ", 2)[1]), rest[length:]


def log_bytes(base):
    total = 0
    for name in ("server.log", "server.log.1"):
        try:
            total += os.path.getsize(os.path.join(base, name))
        except OSError:
            pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "server",
                                                         "quillmere-server"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--value-kib", type=int, default=30)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="log-flood-")
    try:
        make_static(os.path.join(base, "web"), 1)
        repo = os.path.join(base, "code", "demo")
        os.makedirs(repo)
        git(repo, "init", "-q", "-b", "main")
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("a\n")
        git(repo, "add", "a.txt")
        git(repo, "commit", "-q", "-m", "first")
        server = Server(args.server, base)
        try:
            body = b'{"rel_path":"demo"}'
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                s.sendall(b"POST /api/repos HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Type: application/json\r\nContent-Length: "
                          + str(len(body)).encode() + b"\r\n\r\n" + body)
                status, _ = read_reply(s, b"")
                if status != 200:
                    sys.exit(f"adding the repository answered {status}")
            # The bench's own server environment logs at WARN and above, which
            # is where the refusals are written.
            request = (b"GET /api/r/demo/commits?branch=-" + b"A" * (args.value_kib * 1024 - 1)
                       + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
            before = log_bytes(base)
            requests = 0
            statuses = set()
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                pending = b""
                end = time.monotonic() + args.seconds
                while time.monotonic() < end:
                    s.sendall(request)
                    status, pending = read_reply(s, pending)
                    statuses.add(status)
                    requests += 1
            time.sleep(1.5)  # the background flush of the last lines
            grown = log_bytes(base) - before
        finally:
            server.stop()
        rotated = os.path.exists(os.path.join(base, "server.log.1"))
        print(f"{requests} requests in {args.seconds:g} s with a {args.value_kib} KiB value "
              f"(replies {sorted(statuses)}): server.log grew by {grown / 1e6:.3f} MB"
              f"{' (rotated once or more)' if rotated else ''}; target under "
              f"{TARGET_BYTES / 1e6:g} MB: {'PASS' if grown < TARGET_BYTES else 'FAIL'}")
        return 0 if grown < TARGET_BYTES else 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
