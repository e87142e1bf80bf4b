"""SIGTERM and SIGINT stop the real server gracefully: no new connections, requests in flight
finish (up to --drain-timeout), then the tunnels close and the server exits 0."""
import concurrent.futures
import http.server
import os
import signal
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
