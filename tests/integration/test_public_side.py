"""The public side against the real binaries: slow and idle clients under shortened limits,
clients that leave while a silent upstream keeps them waiting, the process at its open-files
limit, and oversized websocket messages in both directions. A healthy tunnel answers beside
every fault."""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (WAIT, BINARY, Proc, Upstream, ZephlinClient, ZephlinServer, free_port,  # noqa: E402
                         request, wait_for)

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kib(pid, key):
    """A memory figure of /proc/<pid>/status in KiB (VmRSS, VmHWM), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def open_files_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files line")


def closed_by_peer(sock):
    """Whether the peer has closed (or reset) the connection; never blocks."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def read_until_closed(sock):
    """Everything the peer sends until it closes (or resets) the connection."""
    sock.settimeout(WAIT)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def frame_header(opcode, length, mask_key=None):
    """A websocket frame header with FIN set; masked when mask_key is given."""
    first = bytes([0x80 | opcode])
    m = 0x80 if mask_key is not None else 0
    if length < 126:
        head = first + bytes([m | length])
    elif length < 1 << 16:
        head = first + bytes([m | 126]) + struct.pack("!H", length)
    else:
        head = first + bytes([m | 127]) + struct.pack("!Q", length)
    return head + (mask_key or b"")


def read_frame(sock):
    """(opcode, payload) of the next frame; payload unmasked."""
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise AssertionError("connection closed inside a frame")
            out += chunk
        return out
    b0, b1 = exact(2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", exact(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", exact(8))[0]
    key = exact(4) if b1 & 0x80 else None
    payload = exact(length)
    if key:
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return b0 & 0x0F, payload


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"closed before the head ended: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), rest


def send_message_start(sock, header, payload_bytes):
    """The header, then as much of the payload as the peer takes before it closes."""
    sock.sendall(header)
    try:
        sock.sendall(b"\x00" * payload_bytes)
    except (BrokenPipeError, ConnectionResetError):
        pass


def read_close(sock):
    """The close code of the first close frame, skipping pings and other frames before it."""
    while True:
        opcode, payload = read_frame(sock)
        if opcode == 0x8:
            return close_code(payload)


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


class SilentUpstream:
    """Accepts connections and reads requests but never answers; counts what it got and which
    connections the far end closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = 0
        self.closed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        got = b""
        counted = False
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed += 1
                conn.close()
                return
            got += chunk
            if not counted and b"\r\n\r\n" in got:
                counted = True
                with self.lock:
                    self.requests += 1

    def counts(self):
        with self.lock:
            return self.requests, self.closed

    def close(self):
        self.sock.close()


class PublicSide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.healthy_up = Upstream("healthy")

    @classmethod
    def tearDownClass(cls):
        cls.healthy_up.close()

    def start(self, *args, prefix=()):
        server = ZephlinServer(args=args, prefix=prefix)
        self.addCleanup(server.kill)
        healthy = ZephlinClient(server, f"healthy.test=http://127.0.0.1:{self.healthy_up.port}")
        self.addCleanup(healthy.kill)
        return server

    def assertHealthy(self, server):
        try:
            r, body = request(server.port, "GET", "/whoami", host="healthy.test")
        except OSError as e:
            self.fail(f"the healthy tunnel did not answer: {e!r}\n{server.stderr()[-4000:]}")
        self.assertEqual(r.status, 200, body)
        self.assertEqual(json.loads(body)["name"], "healthy")

    def test_slow_and_idle_clients_are_closed_at_the_limits(self):
        server = self.start("--request-head-timeout", "1s", "--idle-timeout", "1s")
        pid = server.p.pid
        wait_for(lambda: fd_count(pid) < 64, "the server to settle")
        baseline = fd_count(pid)
        cases = [
            ("silent", b"", b""),
            ("half a head", b"GET / HTTP/1.1\r\nHost: healthy.test\r\nX-A:", b"HTTP/1.1 408 Request Timeout\r\n"),
            ("request line only", b"GET /whoami HTTP/1.1\r\n", b"HTTP/1.1 408 Request Timeout\r\n"),
        ]
        per_case = 60
        socks = []
        for name, send, _ in cases:
            for _ in range(per_case):
                s = socket.create_connection(("127.0.0.1", server.port))
                if send:
                    s.sendall(send)
                socks.append((name, s))
        # Idle after a complete exchange on a kept-alive connection.
        idle = []
        for _ in range(per_case):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(b"GET /whoami HTTP/1.1\r\nHost: healthy.test\r\n\r\n")
            read_head(s)
            idle.append(s)
        self.assertHealthy(server)
        want = {name: prefix for name, _, prefix in cases}
        for name, s in socks:
            with self.subTest(case=name):
                got = read_until_closed(s)
                self.assertTrue(got.startswith(want[name]) if want[name] else got == b"", got[:80])
            s.close()
        for s in idle:
            # The rest of the first response may still be there; nothing else comes.
            read_until_closed(s)
            s.close()
        wait_for(lambda: fd_count(pid) <= baseline, "the server to give every descriptor back")
        self.assertHealthy(server)

    def test_clients_leaving_a_silent_upstream_are_released(self):
        silent = SilentUpstream()
        self.addCleanup(silent.close)
        server = self.start()
        client = ZephlinClient(server, f"silent.test=http://127.0.0.1:{silent.port}")
        self.addCleanup(client.kill)
        pid = server.p.pid
        self.assertHealthy(server)
        before = fd_count(pid)
        n = 40
        socks = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", server.port))
            if i % 2:
                s.sendall(b"GET /slow HTTP/1.1\r\nHost: silent.test\r\n\r\n")
            else:
                s.sendall(b"GET /ws HTTP/1.1\r\nHost: silent.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            socks.append(s)
        wait_for(lambda: silent.counts()[0] == n, "every request to reach the silent upstream")
        during = fd_count(pid)
        for s in socks:
            s.close()
        # The tunnel streams close, and with them the client's connections to the upstream.
        wait_for(lambda: silent.counts()[1] == n, "the silent upstream's connections to be closed")
        wait_for(lambda: fd_count(pid) <= before, "the server to give every descriptor back")
        sys.stderr.write(f"\nserver descriptors: {before} before, {during} with {n} waiting, "
                         f"{fd_count(pid)} after they left\n")
        self.assertHealthy(server)

    def test_a_healthy_client_is_answered_at_the_open_files_limit(self):
        limit = 128
        server = self.start("--request-head-timeout", "10m", "--idle-timeout", "10m",
                            prefix=("prlimit", f"--nofile={limit}:{limit}", "--"))
        pid = server.p.pid
        self.assertEqual(open_files_limits(pid), (limit, limit))
        idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(limit + 50)]
        self.addCleanup(lambda: [s.close() for s in idle])
        wait_for(lambda: any(closed_by_peer(s) for s in idle), "the server to give up an idle connection at its limit")
        sys.stderr.write(f"\nserver descriptors at the limit: {fd_count(pid)} of {limit}\n")
        # Long time limits: only giving up the longest-waiting connection can make room.
        for _ in range(3):
            self.assertHealthy(server)
        self.assertTrue(server.alive(), server.stderr())
        # Every client slot taken, the process still has descriptors of its own (a pipe's worth
        # at least): nothing it opens for itself fails for want of one.
        self.assertLessEqual(fd_count(pid), limit - 2)

    def test_soft_open_files_limit_is_raised_to_the_hard_one(self):
        server = ZephlinServer(prefix=("prlimit", "--nofile=256:4096", "--"))
        self.addCleanup(server.kill)
        self.assertEqual(open_files_limits(server.p.pid), (4096, 4096))

    def test_oversized_message_from_a_tunnel_client_is_refused_unread(self):
        server = self.start()
        pid = server.p.pid
        s = socket.create_connection(("127.0.0.1", server.port))
        self.addCleanup(s.close)
        s.settimeout(WAIT)
        s.sendall(("GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"Authorization: Bearer {server.token}\r\nX-Zephlin-Id: big-sender\r\n"
                   "X-Zephlin-Upstream: big.test=http://127.0.0.1:1\r\n\r\n").encode())
        head, rest = read_head(s)
        self.assertTrue(head.startswith("HTTP/1.1 101"), head)
        self.assertEqual(rest, b"")
        rss_before = status_kib(pid, "VmRSS")
        # One binary message that announces 1 GiB; the first MiB of it follows.
        send_message_start(s, frame_header(0x2, 1 << 30, b"\x01\x02\x03\x04"), 1 << 20)
        self.assertEqual(read_close(s), 1009)
        rss_after = status_kib(pid, "VmRSS")
        sys.stderr.write(f"\nserver RSS: {rss_before} KiB before, {rss_after} KiB after a 1 GiB message\n")
        self.assertLess(rss_after - rss_before, 32 * 1024)
        self.assertTrue(server.alive(), server.stderr())
        self.assertHealthy(server)

    def test_oversized_message_from_a_server_is_refused_unread(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        client = Proc([BINARY, "client", "--url", f"ws://127.0.0.1:{port}", "--insecure",
                       "--upstream", "127.0.0.1:1", "--max-message-size", str(1 << 20)], name="client")
        self.addCleanup(client.kill)
        listener.settimeout(WAIT)
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(WAIT)
        head, _ = read_head(conn)
        key = next(line.split(":", 1)[1].strip() for line in head.split("\r\n")
                   if line.lower().startswith("sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        pid = client.p.pid
        rss_before = status_kib(pid, "VmRSS")
        # 512 MiB announced, 2 MiB of it sent; the limit here is 1 MiB.
        send_message_start(conn, frame_header(0x2, 512 << 20), 2 << 20)
        code = read_close(conn)
        peak = status_kib(pid, "VmHWM")
        self.assertEqual(code, 1009)
        sys.stderr.write(f"\nclient RSS: {rss_before} KiB before, peak {peak} KiB after a 512 MiB message\n")
        if peak is not None and rss_before is not None:
            self.assertLess(peak - rss_before, 32 * 1024)
        client.wait()


if __name__ == "__main__":
    unittest.main()
