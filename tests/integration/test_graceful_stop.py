"""SIGTERM and SIGINT stop the real server gracefully: no new connections, requests in flight
finish (up to --drain-timeout), then the tunnels close and the server exits 0."""
import concurrent.futures
import http.server
import os
import signal
import socket
import socketserver
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import WAIT, port_open, wait_for  # noqa: E402
from operations_support import Client, Server, get  # noqa: E402


class SlowHandler(http.server.BaseHTTPRequestHandler):
    """Answers /slow only once the test releases it."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.server.started.set()
        self.server.release.wait(WAIT)
        body = b"slow answer " + b"x" * 100000
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class SlowUpstream(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SlowHandler)
        self.port = self.server_address[1]
        self.started = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the established loopback socket local_port ->
    remote_port, from the kernel's socket table; None while there is none."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
                if state == "01" and int(local.rsplit(":", 1)[1], 16) == local_port \
                        and int(remote.rsplit(":", 1)[1], 16) == remote_port:
                    tx, rx = queues.split(":")
                    return int(tx, 16), int(rx, 16)
    return None


def send_and_see_read(sock, server_port, data):
    """Sends data and waits until the server has read it: acknowledged by the server's kernel,
    then gone from its socket's receive queue."""
    sock.sendall(data)
    own = sock.getsockname()[1]
    wait_for(lambda: (tcp_queues(own, server_port) or (1, 0))[0] == 0, "the bytes to be acknowledged")
    wait_for(lambda: (tcp_queues(server_port, own) or (0, 1))[1] == 0, "the server to read the bytes")


def read_to_end(sock):
    sock.settimeout(WAIT)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


class GracefulStop(unittest.TestCase):
    def setUp(self):
        self.up = SlowUpstream()
        self.addCleanup(self.up.close)
        self.pool = concurrent.futures.ThreadPoolExecutor(2)
        self.addCleanup(self.pool.shutdown)

    def start(self, args=()):
        server = Server(args=args)
        self.addCleanup(server.kill)
        client = Client(f"ws://127.0.0.1:{server.port}", f"127.0.0.1:{self.up.port}", args=("--insecure",))
        self.addCleanup(client.kill)
        return server, client

    def slow_request_in_flight(self, server):
        pending = self.pool.submit(get, server.port, "/slow")
        self.assertTrue(self.up.started.wait(WAIT), "the slow request did not reach the upstream")
        return pending

    def test_signal_lets_the_request_in_flight_finish_then_exits_0(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                self.up.started.clear()
                self.up.release.clear()
                server, client = self.start()
                pending = self.slow_request_in_flight(server)
                os.kill(server.p.pid, sig)
                wait_for(lambda: "no longer accepting connections" in server.stderr(), "the stop to begin")
                wait_for(lambda: not port_open(server.port), "the listener to close")
                self.assertTrue(server.alive(), "the server must wait for the request in flight")
                self.assertFalse(pending.done())

                self.up.release.set()
                status, _, body = pending.result(WAIT)
                self.assertEqual(status, 200)
                self.assertEqual(len(body), len(b"slow answer ") + 100000)
                self.assertEqual(server.wait(), 0, server.stderr())
                log = server.stderr()
                steps = [f"Received {name}: stopping gracefully",
                         "Stopping: no longer accepting connections; requests in flight have 30s to finish",
                         "Stopping: every request in flight has finished",
                         "Stopping: closing the tunnels of 1 clients",
                         '"msg":"Stopped"']
                at = [log.find(s) for s in steps]
                self.assertTrue(all(i >= 0 for i in at) and at == sorted(at), log)
                # The tunnel was closed by the server, so the one-shot client ends.
                self.assertEqual(client.wait(), 1, client.stderr())

    def test_healthz_answers_503_from_the_moment_the_stop_begins(self):
        server, client = self.start()
        status, _, body = get(server.port, "/internal/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        # A probe whose head is under way when the stop begins: the listener closes then, and
        # idle connections with it, so only a request already begun is still answered.
        probe = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        self.addCleanup(probe.close)
        send_and_see_read(probe, server.port, b"GET /internal/healthz HTTP/1.1\r\n")
        # Read in a later read than the first bytes: the server is past marking the connection busy.
        send_and_see_read(probe, server.port, b"Host: probe\r\n")
        pending = self.slow_request_in_flight(server)
        os.kill(server.p.pid, signal.SIGTERM)
        wait_for(lambda: "no longer accepting connections" in server.stderr(), "the stop to begin")

        probe.sendall(b"\r\n")
        answer = read_to_end(probe)
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 503 "), answer)
        self.assertEqual(body, b"draining\n")
        self.assertTrue(server.alive(), "the server must still wait for the request in flight")

        self.up.release.set()
        status, _, _ = pending.result(WAIT)
        self.assertEqual(status, 200)
        self.assertEqual(server.wait(), 0, server.stderr())
        self.assertEqual(client.wait(), 1, client.stderr())

    def test_drain_limit_closes_what_is_still_open(self):
        server, client = self.start(args=("--drain-timeout", "1s"))
        pending = self.slow_request_in_flight(server)
        os.kill(server.p.pid, signal.SIGTERM)
        self.assertEqual(server.wait(), 0, server.stderr())
        log = server.stderr()
        self.assertIn("Stopping: drain limit of 1s reached; closing the 1 connections still open", log)
        self.assertIn('"msg":"Stopped"', log)
        with self.assertRaises(Exception):
            pending.result(WAIT)

    def test_invalid_drain_timeout_is_refused(self):
        s = Server(args=("--drain-timeout", "soon"), wait=False)
        self.addCleanup(s.kill)
        self.assertEqual(s.wait(), 1, s.stderr())
        self.assertIn("invalid --drain-timeout: soon", s.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
