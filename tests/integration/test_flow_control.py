"""Flow control through the real binaries: a public client that stops reading, or an upstream
that stops reading, holds only its own request; the other requests on the same tunnel are
answered. A public client that reads nothing for the server's public write timeout loses its
connection, and the stream behind it is released."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import WAIT, Upstream, ZephlinClient, ZephlinServer, request, wait_for  # noqa: E402

BIG = 256 << 20  # far more than every buffer between the upstream and a client that stopped


def stalled_download(port, host, n=BIG):
    """A public client that asks for a large download and reads nothing of it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /download?n={n} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    return s


def wait_until_stuck(progress, what):
    """Waits until progress() (a byte count) has stopped growing: every buffer on the way is
    full. Nothing signals that a sender is blocked, so this looks for a stretch without change."""
    quiet = 0.5
    deadline = time.monotonic() + WAIT
    last, since = progress(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = progress()
        if now != last:
            last, since = now, time.monotonic()
        elif last > 0 and time.monotonic() - since >= quiet:
            return last
    raise AssertionError(f"{what} never stopped")


def read_to_end(s):
    """Reads until the server ends the connection; the byte count."""
    total = 0
    while True:
        try:
            chunk = s.recv(1 << 20)
        except ConnectionResetError:
            return total
        if not chunk:
            return total
        total += len(chunk)


class FlowControl(unittest.TestCase):
    def setUp(self):
        self.upstream = Upstream("flow")
        self.cleanups = []

    def tearDown(self):
        for f in reversed(self.cleanups):
            f()
        self.upstream.close()

    def start(self, server_args=(), client_args=()):
        server = ZephlinServer(args=server_args)
        self.cleanups.append(server.kill)
        client = ZephlinClient(server, f"flow.test=127.0.0.1:{self.upstream.port}", args=client_args)
        self.cleanups.append(client.kill)
        return server, client

    def assertAnswered(self, server):
        r, body = request(server.port, "GET", "/whoami", host="flow.test")
        self.assertEqual(r.status, 200, body)

    def test_a_public_client_that_stops_reading_holds_only_its_own_request(self):
        server, client = self.start()
        s = stalled_download(server.port, "flow.test")
        self.cleanups.append(s.close)
        # The download's response has started, and everything between the upstream and the
        # client has filled: its stream is the one that now waits.
        self.assertTrue(s.recv(1))
        wait_until_stuck(lambda: self.upstream.download_sent, "the download")
        for _ in range(3):
            self.assertAnswered(server)
        self.assertTrue(client.alive(), client.stderr())

    def test_an_upstream_that_reads_no_body_holds_only_its_own_request(self):
        server, client = self.start()
        s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        self.cleanups.append(s.close)
        self.cleanups.append(self.upstream.release_body.set)
        s.sendall(f"POST /ignore-body HTTP/1.1\r\nHost: flow.test\r\nContent-Length: {BIG}\r\n\r\n".encode())
        self.assertTrue(self.upstream.ignoring_body.wait(WAIT))
        # The body goes on until every buffer on its way is full; the sender then just waits.
        block = b"b" * (1 << 16)
        sent = [0]

        def send_body():
            try:
                for _ in range(BIG // len(block)):
                    s.sendall(block)
                    sent[0] += len(block)
            except OSError:
                pass
        threading.Thread(target=send_body, daemon=True).start()
        wait_until_stuck(lambda: sent[0], "the request body")
        for _ in range(3):
            self.assertAnswered(server)
        self.assertTrue(client.alive(), client.stderr())

    def test_a_public_client_that_reads_nothing_is_let_go_after_the_write_timeout(self):
        server, client = self.start(server_args=("--public-write-timeout", "1s"))
        s = stalled_download(server.port, "flow.test")
        self.cleanups.append(s.close)
        # The server closes the public connection; the tunnel stream behind it ends, and with it
        # the upstream's response.
        self.assertTrue(self.upstream.download_broken.wait(WAIT))
        self.assertLess(read_to_end(s), BIG)
        self.assertAnswered(server)

    def test_either_end_without_per_stream_credit_still_carries_requests(self):
        cases = [("server without it", ("--stream-credit=false",), ()),
                 ("client without it", (), ("--stream-credit=false",)),
                 ("keep-alive settings given", ("--read-deadline", "15s"),
                  ("--ping-interval", "1s", "--read-deadline", "15s"))]
        for name, server_args, client_args in cases:
            with self.subTest(name):
                server, _ = self.start(server_args, client_args)
                r, body = request(server.port, "GET", f"/download?n={3 << 20}", host="flow.test")
                self.assertEqual(r.status, 200)
                self.assertEqual(body, self.upstream.pattern(3 << 20))

    def test_bad_keep_alive_settings_are_refused(self):
        cases = [("client", "--ping-interval", "soon", "invalid --ping-interval: time: invalid duration"),
                 ("client", "--read-deadline", "0s", "--read-deadline must be positive"),
                 ("server", "--public-write-timeout", "-1s", "--public-write-timeout must be positive"),
                 ("server", "--ping-interval", "5", "invalid --ping-interval: time: missing unit")]
        from harness import run
        for command, flag, value, text in cases:
            with self.subTest(f"{command} {flag} {value}"):
                args = [command, flag, value]
                if command == "client":
                    args += ["--url", "ws://127.0.0.1:1", "--insecure", "--upstream", "127.0.0.1:1"]
                r = run(*args, env={"TUNNELS_MIDDLEWARE_AUTH_TOKEN": "x"})
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(text, r.err)


if __name__ == "__main__":
    unittest.main()
