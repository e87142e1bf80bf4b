"""Server options for running behind browsers and proxies: a Host with a port, the
X-Forwarded-Host/-Proto headers, and the start-up warnings of both modes."""
import http.server
import json
import os
import socketserver
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import BINARY, Proc, free_port, wait_for  # noqa: E402
from operations_support import Client, Server, TestCa, get  # noqa: E402


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """Answers with its name and the request's headers as JSON (header names in lower case)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        body = json.dumps({"name": self.server.name,
                           "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Echo(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, name):
        super().__init__(("127.0.0.1", 0), EchoHandler)
        self.name = name
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class Options(unittest.TestCase):
    def setUp(self):
        self.app = Echo("app")
        self.exact = Echo("exact")
        self.fallback = Echo("default")
        for u in (self.app, self.exact, self.fallback):
            self.addCleanup(u.close)

    def tunnel(self, server_args=(), tls=None, ca=None):
        server = Server(args=server_args, tls=tls)
        self.addCleanup(server.kill)
        scheme, extra = ("wss", ("--ca-file", ca.cert)) if tls else ("ws", ("--insecure",))
        client = Client(f"{scheme}://127.0.0.1:{server.port}",
                        f"app.test=127.0.0.1:{self.app.port},app.test:8443=127.0.0.1:{self.exact.port},"
                        f"127.0.0.1:{self.fallback.port}", args=extra)
        self.addCleanup(client.kill)
        return server

    def echo(self, server, host, headers=None, tls=None):
        status, _, body = get(server.port, "/", host=host, headers=headers, tls=tls)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_host_with_a_port(self):
        cases = [  # (flag given, Host, upstream that answers)
            (False, "app.test", "app"), (False, "app.test:8000", "default"), (False, "app.test:8443", "exact"),
            (True, "app.test", "app"), (True, "app.test:8000", "app"), (True, "app.test:8443", "exact"),
            (True, "other.test:8000", "default"), (True, "APP.test:8000", "default"),
        ]
        servers = {flag: self.tunnel(("--match-host-without-port",) if flag else ()) for flag in (False, True)}
        for flag, host, want in cases:
            with self.subTest(flag=flag, host=host):
                got = self.echo(servers[flag], host)
                self.assertEqual(got["name"], want)
                self.assertEqual(got["headers"]["host"], host, "the upstream sees the Host as received")

    def test_forwarded_headers(self):
        ca = TestCa()
        plain_off = self.tunnel()
        plain_on = self.tunnel(("--forwarded-headers",))
        tls_on = self.tunnel(("--forwarded-headers",), tls=ca.issue(), ca=ca)
        cases = [  # (server, TLS context, request headers, wanted X-Forwarded-Host, -Proto)
            (plain_off, None, {}, None, None),
            (plain_on, None, {}, "app.test:8000", "http"),
            (tls_on, ca.context(), {}, "app.test:8000", "https"),
            # A proxy in front has set them: its values stay.
            (plain_on, None, {"X-Forwarded-Host": "app.example", "X-Forwarded-Proto": "https"}, "app.example", "https"),
        ]
        for server, tls, headers, want_host, want_proto in cases:
            with self.subTest(tls=bool(tls), headers=headers, on=server is not plain_off):
                got = self.echo(server, "app.test:8000", headers=headers, tls=tls)["headers"]
                self.assertEqual(got.get("x-forwarded-host"), want_host)
                self.assertEqual(got.get("x-forwarded-proto"), want_proto)
                self.assertIn("x-forwarded-for", got)


NO_TOKEN = "No tunnel token is set"
SHARED = "The control API and the tunnel endpoint share the public port"


class Warnings(unittest.TestCase):
    def test_server_start_up_warnings(self):
        cases = [  # (token, separate control port, warnings wanted)
            (None, False, [NO_TOKEN, SHARED]),
            ("t", False, [SHARED]),
            (None, True, [NO_TOKEN]),
            ("t", True, []),
        ]
        for token, separate, wanted in cases:
            with self.subTest(token=token, separate=separate):
                args = ("--control-port", str(free_port())) if separate else ()
                server = Server(args=args, token=token)
                self.addCleanup(server.kill)
                log = wait_for(lambda: "listening on" in server.stderr() and server.stderr(), "the listeners")
                warnings = [json.loads(l)["msg"] for l in log.splitlines()
                            if l.startswith("{") and json.loads(l)["level"] == "warning"]
                self.assertEqual(len(warnings), len(wanted), warnings)
                for w, text in zip(warnings, wanted):
                    self.assertTrue(w.startswith(text), w)
                server.kill()

    def test_client_refusing_ws_prints_its_reason(self):
        c = Proc([BINARY, "client", "--url", f"ws://127.0.0.1:{free_port()}", "--upstream", "127.0.0.1:1"],
                 name="client")
        self.addCleanup(c.kill)
        self.assertEqual(c.wait(), 1)
        err = c.stderr()
        self.assertIn("=== Warning ===", err)
        self.assertTrue(err.endswith("Error:\nrefusing to connect to a ws:// URL without --insecure: the tunnel "
                                     "would not be encrypted (use wss://, or pass --insecure on a trusted network)\n"),
                        err)
        self.assertNotIn("Connecting to proxy", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
