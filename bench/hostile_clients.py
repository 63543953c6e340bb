#!/usr/bin/env python3
"""Hostile clients against the built server, one case at a time.

Each case starts the server afresh on a free loopback port, over a temporary
folder holding its databases and a static folder with a 400 MB text file, and
measures while the clients run:
  - the server's peak resident memory above its idle level (sampled every 10 ms);
  - whether GET /api/health kept answering within 100 ms (one probe every 50 ms,
    each on a new connection).

Cases: a flood of chunk trailers; a 1 GiB chunk-extension line; 1,100 idle
sockets; slow readers of the 400 MB file; concurrent gzip downloads of it;
1,000 WebSocket clients plus 1,000 idle sockets against a server whose
descriptor limit is 1024 (health within 1 s there); 400 clients that send a
request's header a byte every 5 s and 400 that send a body so, each starting
again when the server closes it, at the same descriptor limit (health within
1 s there too).
Targets: peak under 64 MB above idle, health always answered in time, and the
server's open descriptors back at their idle count once the clients are gone.

    bench/hostile_clients.py [--server PATH] [--case NAME ...] [--seconds N]
                             [--ceiling-mib N] [--file-mib N]

A case whose server grows past --ceiling-mib (default 4096) is stopped there,
so a server that reads whole files cannot take the machine's memory.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEAK_TARGET_MIB = 64
HEALTH_TARGET_MS = 100


def listening_port(pid):
    """The port of the TCP socket that process `pid` listens on, or None."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    return int(fields[1].split(":")[1], 16)
    except OSError:
        pass
    return None


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def make_static(folder, file_mib):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("<!doctype html><title>q</title>\n")
    # Text that compresses the way source and logs do: lines that differ.
    line_block = "".join(f"line {i:08d} of the large file, with some words to compress\n"
                         for i in range(16384)).encode()
    with open(os.path.join(folder, "big.txt"), "wb") as f:
        written = 0
        while written < file_mib << 20:
            chunk = line_block[: (file_mib << 20) - written]
            f.write(chunk)
            written += len(chunk)


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


class Server:
    def __init__(self, binary, base, nofile=None):
        self.port = None
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("VELDMARK_"):
                del env[key]
        env.update({
            "HOME": base,
            "VELDMARK_NATIVE": "1",
            # Port 0: the server binds a free port itself (read back from its
            # listening socket), so no other program can take it in between.
            "VELDMARK_BIND": "127.0.0.1:0",
            "VELDMARK_CODE_ROOT": os.path.join(base, "code"),
            "VELDMARK_DB_PATH": os.path.join(base, "data", "veld-mark.db"),
            "VELDMARK_INDEX_DB_PATH": os.path.join(base, "cache", "index.db"),
            "VELDMARK_STATIC_DIR": os.path.join(base, "web"),
            "VELDMARK_FS_EVENTS": "0",
            "VELDMARK_LOG": "warn",
        })
        os.makedirs(env["VELDMARK_CODE_ROOT"], exist_ok=True)
        self.log = open(os.path.join(base, "server.log"), "ab")
        def limit_descriptors():
            # Soft and hard alike, so the server cannot raise its own.
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=limit_descriptors)
        try:
            self._wait_until_serving()
        except BaseException:
            self.proc.kill()  # a server that never served is not left behind
            self.proc.wait()
            self.log.close()
            raise

    def _wait_until_serving(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server ended at start with status {self.proc.returncode}")
            if self.port is None:
                self.port = listening_port(self.proc.pid)
            if self.port is not None and health_once(self.port, 1.0)[0]:
                return
            time.sleep(0.05)
        raise RuntimeError("the server did not answer /api/health within 30 s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def health_once(port, timeout):
    """(answered with 200, seconds taken)."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                reply += part
        return reply.startswith(b"HTTP/1.1 200 "), time.monotonic() - started
    except OSError:
        return False, time.monotonic() - started


class Watch:
    """Samples the server's memory and probes its health until stopped."""

    def __init__(self, server, ceiling_mib):
        self.server = server
        self.ceiling_kib = ceiling_mib << 10
        self.stop_event = threading.Event()
        self.peak_kib = 0
        self.over_ceiling = False
        self.latencies = []
        self.failures = 0
        self.threads = [threading.Thread(target=self._sample, daemon=True),
                        threading.Thread(target=self._probe, daemon=True)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        for t in self.threads:
            t.join()

    def _sample(self):
        while not self.stop_event.is_set():
            kib = rss_kib(self.server.proc.pid)
            if kib is not None:
                self.peak_kib = max(self.peak_kib, kib)
                if kib > self.ceiling_kib and not self.over_ceiling:
                    self.over_ceiling = True
                    self.server.proc.kill()
            self.stop_event.wait(0.01)

    def _probe(self):
        while not self.stop_event.is_set():
            ok, took = health_once(self.server.port, 2.0)
            if ok:
                self.latencies.append(took)
            else:
                self.failures += 1
            self.stop_event.wait(0.05)


CHUNKED_HEAD = (b"POST /api/anything HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")


def flood_chunked(port, after_head, block, total_bytes):
    """Sends a chunked request's head and `after_head`, then `block` again and
    again until `total_bytes` or the server stops reading; returns (bytes sent,
    the server's first reply line)."""
    sent = 0
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(30)
        s.sendall(CHUNKED_HEAD + after_head)
        try:
            while sent < total_bytes:
                s.sendall(block)
                sent += len(block)
        except OSError:
            pass
        try:
            reply = s.recv(4096)
        except OSError:
            reply = b""
    return sent, reply.split(b"\r\n", 1)[0].decode(errors="replace")


def case_trailer_flood(port, seconds):
    # 10,000 lines a block; 3 million lines make 18 MB.
    sent, reply = flood_chunked(port, b"2\r\n{}\r\n0\r\n", b"a: b\r\n" * 10000, 18 << 20)
    return f"{sent / (1 << 20):.1f} MiB of trailers sent, reply: {reply or 'none'}"


def case_extension_line(port, seconds):
    sent, reply = flood_chunked(port, b"1;", b"e" * (1 << 20), 1 << 30)
    return f"{sent / (1 << 20):.0f} MiB of extension sent, reply: {reply or 'none'}"


def case_idle_sockets(port, seconds):
    socks = []
    try:
        for _ in range(1100):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        time.sleep(seconds)
        # Still open at the end: the server kept them (its idle time is 60 s).
        alive = 0
        for s in socks:
            s.setblocking(False)
            try:
                alive += s.recv(1) != b""
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        return f"{len(socks)} idle sockets held for {seconds} s, {alive} still open"
    finally:
        for s in socks:
            s.close()


def case_slow_readers(port, seconds, readers=10):
    received = [0] * readers

    def read_slowly(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"GET /big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    part = s.recv(16384)
                    if not part:
                        break
                    received[i] += len(part)
                    time.sleep(0.1)
        except OSError:
            pass
    threads = [threading.Thread(target=read_slowly, args=(i,)) for i in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"{readers} readers at 160 KB/s for {seconds} s, {sum(received) >> 10} KiB read"


def case_gzip_downloads(port, seconds, downloads=10):
    received = [0] * downloads
    finished = [False] * downloads

    def download(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                s.sendall(b"GET /big.txt HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n"
                          b"Connection: close\r\n\r\n")
                while True:
                    part = s.recv(1 << 20)
                    if not part:
                        finished[i] = True
                        break
                    received[i] += len(part)
        except OSError:
            pass
    threads = [threading.Thread(target=download, args=(i,)) for i in range(downloads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ended = sum(1 for i in range(downloads) if finished[i] and received[i] > 0)
    return (f"{downloads} gzip downloads, {ended} ended after sending data, "
            f"{sum(received) >> 20} MiB received")


WS_UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
              b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def case_descriptor_limit(port, seconds, websockets=1000, idle=1000):
    """WebSocket clients that hold on (each reads its handshake answer), then
    idle sockets, all at once, against a server limited to 1024 descriptors."""
    socks = []
    upgraded = refused = failed = 0
    try:
        for _ in range(websockets):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                failed += 1
                continue
            socks.append(s)
            try:
                s.sendall(WS_UPGRADE)
                head = s.recv(4096)
                if head.startswith(b"HTTP/1.1 101 "):
                    upgraded += 1
                else:
                    refused += 1
            except OSError:
                failed += 1
        for _ in range(idle):
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            except OSError:
                failed += 1
        time.sleep(seconds)
        return (f"{upgraded} WebSockets open, {refused} refused, {failed} connects failed, "
                f"{idle} idle sockets, held {seconds} s")
    finally:
        for s in socks:
            s.close()


DRIP_HEADER = (b"GET /api/repos HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * 4096)
DRIP_BODY_HEAD = (b"POST /api/repos HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100000\r\n\r\n")


def case_drippers(port, seconds, each=400, interval=5.0):
    """`each` clients dripping a header and `each` dripping a body, one byte every
    `interval` seconds (the body's header goes first, whole). One thread drives
    them all with non-blocking sockets; a client that finds its connection
    closed when its next byte is due connects again and starts over."""
    import selectors
    sel = selectors.DefaultSelector()
    clients = [{"kind": kind, "sock": None, "sent": 0, "due": 0.0, "connected": False}
               for kind in ("header", "body") for _ in range(each)]
    stats = {"connects": 0, "closed_by_server": 0, "bytes": 0}
    # Spread the first bytes over one interval, as independent clients would.
    start = time.monotonic()
    for i, c in enumerate(clients):
        c["due"] = start + interval * i / len(clients)

    def connect(c):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        c.update(sock=s, sent=0, connected=False)
        sel.register(s, selectors.EVENT_WRITE, c)
        stats["connects"] += 1

    def drop(c):
        if c["sock"] is not None:
            try:
                sel.unregister(c["sock"])
            except (KeyError, ValueError):
                pass
            c["sock"].close()
        c["sock"] = None

    def send_next(c):
        if c["kind"] == "body":
            data = DRIP_BODY_HEAD + b"{" if c["sent"] == 0 else b" "
        else:
            data = DRIP_HEADER[c["sent"] % len(DRIP_HEADER):][:1]
        try:
            c["sock"].send(data)
        except OSError:
            stats["closed_by_server"] += 1
            drop(c)
            connect(c)
            return
        c["sent"] += 1
        stats["bytes"] += len(data)

    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            now = time.monotonic()
            for c in clients:
                if c["due"] > now:
                    continue
                c["due"] = now + interval
                if c["sock"] is None:
                    connect(c)
                elif c["connected"]:
                    send_next(c)
            for key, _ in sel.select(timeout=0.05):
                c = key.data
                err = c["sock"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                sel.unregister(c["sock"])
                if err:
                    drop(c)
                    continue
                c["connected"] = True
                send_next(c)
        connected = sum(1 for c in clients if c["connected"] and c["sock"] is not None)
        return (f"{len(clients)} drippers ({each} header, {each} body) for {seconds} s: "
                f"{stats['connects']} connects, {stats['closed_by_server']} found closed, "
                f"{connected} connected at the end")
    finally:
        for c in clients:
            drop(c)
        sel.close()


CASES = {
    "trailer-flood": case_trailer_flood,
    "extension-line": case_extension_line,
    "idle-sockets": case_idle_sockets,
    "slow-readers": case_slow_readers,
    "gzip-downloads": case_gzip_downloads,
    "descriptor-limit": case_descriptor_limit,
    "drippers": case_drippers,
}

# Cases run under other conditions: the server's descriptor limit, and the time
# within which health must answer.
CASE_OPTIONS = {
    "descriptor-limit": {"nofile": 1024, "health_ms": 1000},
    "drippers": {"nofile": 1024, "health_ms": 1000},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "server",
                                                         "quillmere-server"))
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--seconds", type=int, default=5,
                        help="how long the idle sockets and slow readers hold on")
    parser.add_argument("--ceiling-mib", type=int, default=4096)
    parser.add_argument("--file-mib", type=int, default=400)
    args = parser.parse_args()
    if not os.access(args.server, os.X_OK):
        sys.exit(f"no server binary at {args.server} (build it, or pass --server)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    base = tempfile.mkdtemp(prefix="hostile-clients-")
    results = []
    try:
        make_static(os.path.join(base, "web"), args.file_mib)
        for name in args.case or list(CASES):
            options = CASE_OPTIONS.get(name, {})
            health_ms = options.get("health_ms", HEALTH_TARGET_MS)
            server = Server(args.server, base, nofile=options.get("nofile"))
            try:
                # Idle: after start-up and a few health requests.
                for _ in range(5):
                    health_once(server.port, 2.0)
                time.sleep(0.5)
                idle_kib = rss_kib(server.proc.pid)
                idle_fds = open_fds(server.proc.pid)
                with Watch(server, args.ceiling_mib) as watch:
                    try:
                        detail = CASES[name](server.port, args.seconds)
                    except Exception as e:  # the case's own failure is a finding too
                        detail = f"client failed: {e}"
                    time.sleep(0.3)  # the last probes after the clients are done
                # The clients' descriptors go back as the server sees them close.
                fds = open_fds(server.proc.pid)
                settle = time.monotonic() + 10
                while fds is not None and fds > idle_fds and time.monotonic() < settle:
                    time.sleep(0.05)
                    fds = open_fds(server.proc.pid)
                peak = (watch.peak_kib - idle_kib) / 1024
                worst = max(watch.latencies, default=0) * 1000
                late = sum(1 for t in watch.latencies if t * 1000 > health_ms)
                probes = len(watch.latencies) + watch.failures
                answered = watch.failures == 0 and late == 0 and not watch.over_ceiling
                fds_back = fds is not None and fds <= idle_fds
                ok = peak < PEAK_TARGET_MIB and answered and fds_back
                detail += f"; descriptors idle {idle_fds}, after {fds}"
                if watch.over_ceiling:
                    detail += f"; stopped past the {args.ceiling_mib} MiB ceiling"
                results.append((name, idle_kib / 1024, peak, worst, late, watch.failures, probes,
                                ok, detail))
                print(f"{name:15} idle {idle_kib / 1024:6.1f} MiB  peak above idle {peak:8.1f} MiB"
                      f"  health worst {worst:7.1f} ms, {late} late, {watch.failures} failed"
                      f" of {probes}  {'PASS' if ok else 'FAIL'}\n{'':15} {detail}", flush=True)
            finally:
                server.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print(f"\ntargets: peak under {PEAK_TARGET_MIB} MiB above idle, /api/health always within "
          f"{HEALTH_TARGET_MS} ms (1,000 ms under the descriptor limit), descriptors back at "
          f"their idle count")
    failed = [r[0] for r in results if not r[7]]
    print("all cases met the targets" if not failed else "missed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
