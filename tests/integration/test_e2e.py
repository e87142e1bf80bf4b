"""End to end: the real zephlin binary as server and client against real upstreams."""
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (WAIT, Proc, outside_address, StatsdSink, TinyProxy, Upstream, WsEcho, ZephlinClient,  # noqa: E402
                         ZephlinServer, BINARY, make_cert, pattern_bytes, request, wait_for)


class Tunnels(unittest.TestCase):
    """One server, two healthy tunnels (alpha with the default route, beta) kept up for every
    test, so each fault is checked against a tunnel that must stay undisturbed."""

    @classmethod
    def setUpClass(cls):
        cls.alpha_up = Upstream("alpha")
        cls.beta_up = Upstream("beta")
        cls.server = ZephlinServer()
        cls.alpha = ZephlinClient(cls.server, f"alpha.test=http://127.0.0.1:{cls.alpha_up.port},"
                                              f"http://127.0.0.1:{cls.alpha_up.port}")
        cls.beta = ZephlinClient(cls.server, f"beta.test=127.0.0.1:{cls.beta_up.port}")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.alpha, cls.beta, cls.server):
            p.kill()
        cls.alpha_up.close()
        cls.beta_up.close()

    def assertHealthy(self):
        for host, name in (("alpha.test", "alpha"), ("beta.test", "beta")):
            r, body = request(self.server.port, "GET", "/whoami", host=host)
            self.assertEqual(r.status, 200, body)
            self.assertEqual(json.loads(body)["name"], name)

    def test_routes_by_host_and_default(self):
        cases = [("alpha.test", "alpha"), ("beta.test", "beta"), ("unknown.test", "alpha"),
                 ("beta.test:80", "alpha")]  # a Host with a port only matches its exact text
        for host, want in cases:
            with self.subTest(host=host):
                r, body = request(self.server.port, "GET", "/whoami", host=host)
                self.assertEqual(r.status, 200, body)
                got = json.loads(body)
                self.assertEqual(got["name"], want)
                self.assertEqual(got["host"], host)
                self.assertEqual(len(got["id"]), 32)
                self.assertEqual(r.getheader("upstream-alive"), "true")
        self.assertEqual(self.server.domains(), ["", "alpha.test", "beta.test"])

    def test_unknown_host_without_default_route_is_503(self):
        server = ZephlinServer()
        up = Upstream("only")
        client = ZephlinClient(server, f"only.test=http://127.0.0.1:{up.port}")
        try:
            r, body = request(server.port, "GET", "/", host="nobody.test",
                              headers={"target-dns-name": "t1", "original-host": "o1"})
            self.assertEqual((r.status, body), (503, b""))
            self.assertEqual(r.getheader("target-dns-name"), "t1")
            self.assertEqual(r.getheader("original-host"), "o1")
            self.assertIsNone(r.getheader("upstream-alive"))
            r, body = request(server.port, "GET", "/x", host="only.test")
            self.assertEqual((r.status, body), (200, b"only /x"))
        finally:
            client.kill()
            server.kill()
            up.close()
        self.assertHealthy()

    def test_host_rewriting(self):
        up = Upstream("rw")
        client = ZephlinClient(self.server, f"rw.test=http://127.0.0.1:{up.port}", args=["--rewrite-host-header"])
        try:
            r, body = request(self.server.port, "GET", "/whoami", host="rw.test")
            self.assertEqual(json.loads(body)["host"], f"127.0.0.1:{up.port}")
        finally:
            client.kill()
            up.close()
        self.assertHealthy()

    def test_byte_exact_100_mib_both_ways(self):
        n = 100 * 1024 * 1024
        data = pattern_bytes(n, seed=7)
        r, body = request(self.server.port, "POST", "/upload", host="beta.test", body=data)
        self.assertEqual(r.status, 200, body[:200])
        self.assertEqual(json.loads(body), {"sha256": hashlib.sha256(data).hexdigest(), "length": n})
        r, body = request(self.server.port, "GET", f"/download?size={n}", host="beta.test")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(body), n)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(self.beta_up.pattern(n)).hexdigest())

    def test_200_concurrent_requests(self):
        def one(i):
            host = "alpha.test" if i % 2 else "beta.test"
            r, body = request(self.server.port, "GET", f"/n/{i}", host=host)
            return r.status, body

        with concurrent.futures.ThreadPoolExecutor(200) as pool:
            results = list(pool.map(one, range(200)))
        for i, (status, body) in enumerate(results):
            self.assertEqual(status, 200)
            self.assertEqual(body, f"{'alpha' if i % 2 else 'beta'} /n/{i}".encode())

    def test_server_sent_events_arrive_one_by_one(self):
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
        c.request("GET", "/sse", headers={"Host": "alpha.test"})
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Type"), "text/event-stream")
        for i in range(3):
            line = r.fp.readline()
            if line.strip() == b"" or all(ch in b"0123456789abcdefABCDEF\r\n" for ch in line):
                line = r.fp.readline() if not line.startswith(b"data") else line
            while not line.startswith(b"data"):
                line = r.fp.readline()
            self.assertEqual(line, f"data: {i}\n".encode())
            self.alpha_up.sse_gate.set()  # the next event only leaves once this one arrived
        c.close()

    def test_websocket_relay(self):
        import asyncio
        import websockets
        echo = WsEcho()
        client = ZephlinClient(self.server, f"ws.test=http://127.0.0.1:{echo.port}")

        async def run():
            # The URL names the public host (the Host header); the socket reaches the server.
            sock = socket.create_connection(("127.0.0.1", self.server.port))
            async with websockets.connect("ws://ws.test/chat", sock=sock, compression=None) as ws:
                for msg in (b"hello", b"\x00" * 70000, "text"):
                    await ws.send(msg)
                    self.assertEqual(await ws.recv(), msg)

        try:
            asyncio.run(run())
        finally:
            client.kill()
        self.assertHealthy()

    def test_https_upstreams(self):
        d = tempfile.mkdtemp()
        cert, key, der = make_cert(d)
        tls_up = Upstream("tls", tls_cert=(cert, key))
        ca = base64.b64encode(open(der, "rb").read()).decode()
        plain = ZephlinClient(self.server, f"tls.test=https://127.0.0.1:{tls_up.port}")
        unchecked = ZephlinClient(self.server, f"tls2.test=https://127.0.0.1:{tls_up.port}",
                                  args=["--disable-certificate-check"])
        try:
            r, body = request(self.server.port, "GET", "/whoami", host="tls2.test")
            self.assertEqual((r.status, json.loads(body)["name"]), (200, "tls"))
            # Verification is on: without the CA the request fails with 500 ...
            r, body = request(self.server.port, "GET", "/whoami", host="tls.test")
            self.assertEqual(r.status, 500, body)
            # ... while a new client's transport made with the CA header reaches it.
            plain.kill()
            plain = ZephlinClient(self.server, f"tls.test=https://127.0.0.1:{tls_up.port}")
            r, body = request(self.server.port, "GET", "/whoami", host="tls.test",
                              headers={"X-Tunnel-Ca-Certificate": ca})
            self.assertEqual((r.status, json.loads(body)["name"]), (200, "tls"), body)
        finally:
            plain.kill()
            unchecked.kill()
            tls_up.close()
        self.assertHealthy()

    def test_client_killed_mid_response(self):
        up = Upstream("doomed")
        client = ZephlinClient(self.server, f"doomed.test=http://127.0.0.1:{up.port}")
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
        c.request("GET", "/hang", headers={"Host": "doomed.test"})
        r = c.getresponse()
        self.assertTrue(up.hang_started.wait(WAIT))
        client.kill()
        with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
            r.read()  # the response ends short, never as a success
        c.close()
        wait_for(lambda: "doomed.test" not in self.server.domains(), "the routes to go")
        self.assertHealthy()
        up.close()

    def test_control_api_drops_all_tunnels(self):
        server = ZephlinServer()
        up = Upstream("c")
        clients = [ZephlinClient(server, f"c{i}.test=http://127.0.0.1:{up.port}") for i in range(2)]
        try:
            self.assertEqual(server.control("DELETE", "/internal/sessions", token="wrong")[0], 401)
            self.assertEqual(server.control("DELETE", "/internal/sessions"), (204, b""))
            for c in clients:
                self.assertEqual(c.wait(), 1)
                self.assertIn("Closing the connection to issue client reconnect", c.stderr())
            wait_for(lambda: server.domains() == [], "the routes to go")
        finally:
            for c in clients:
                c.kill()
            server.kill()
            up.close()

    def test_wrong_token_exits_41_and_disturbs_nothing(self):
        c = ZephlinClient(self.server, "evil.test=http://127.0.0.1:1", token="wrong", wait_connected=False)
        self.assertEqual(c.wait(), 41, c.stderr())
        self.assertIn("Error:\nwebsocket: bad handshake", c.stderr())
        self.assertNotIn("evil.test", self.server.domains())
        self.assertHealthy()

    def test_empty_default_target_does_not_take_over(self):
        # "=" announces the default route with the bare target "http://"; the earlier default
        # (alpha's) keeps serving, and the newcomer's going leaves it in place.
        c = ZephlinClient(self.server, "=")
        self.assertIn('Upstream:  => http://', c.stderr())
        self.assertHealthy()
        r, body = request(self.server.port, "GET", "/whoami", host="nobody.test")
        self.assertEqual(json.loads(body)["name"], "alpha")
        c.kill()
        self.assertHealthy()


class ServerLifecycle(unittest.TestCase):
    def test_server_killed_client_exits_1(self):
        up = Upstream("x")
        server = ZephlinServer()
        client = ZephlinClient(server, f"http://127.0.0.1:{up.port}")
        server.kill()
        self.assertEqual(client.wait(), 1, client.stderr())
        self.assertIn("Client shutting down", client.stderr())
        up.close()

    def test_statsd_gauge(self):
        sink = StatsdSink()
        up = Upstream("s")
        server = ZephlinServer(extra_env={"VELMOR_PLATFORM_STATSD_PORT": str(sink.port),
                                          "STATS_FLUSH_INTERVAL": "100ms", "VELMOR_SERVICE": "edge"})
        clients = [ZephlinClient(server, f"s{i}.test=http://127.0.0.1:{up.port},a{i}.test=http://127.0.0.1:{up.port}")
                   for i in range(2)]
        try:
            line = wait_for(lambda: next((l for l in sink.lines if l.startswith("edge.ActiveConnections:")), None),
                            "a gauge line", timeout=15)
            self.assertEqual(line, "edge.ActiveConnections:2.000000|g|#instance_id:local,velmor_service_version:,"
                                   "region:,environment:local,environment_type:local,velmor_group:WebServer,"
                                   "deployment_id:,stack_name:")
        finally:
            for c in clients:
                c.kill()
            server.kill()
            up.close()

    def test_client_through_http_proxy(self):
        # Loopback servers are always dialled directly, so the client reaches the server by the
        # machine's outside address, which goes through the proxy.
        addr = outside_address()
        if not addr:
            self.skipTest("no non-loopback IPv4 address on this machine")
        proxy = TinyProxy()
        up = Upstream("p")
        server = ZephlinServer(addr="0.0.0.0")
        env = {"NO_PROXY": "", "no_proxy": "", "HTTP_PROXY": "", "http_proxy": ""}
        direct = ZephlinClient(server, f"direct.test=http://127.0.0.1:{up.port}", env=env,
                               url=f"ws://{addr}:{server.port}",
                               args=["--http-proxy", f"http://127.0.0.1:{proxy.port}", "--no-proxy", addr])
        self.assertNotIn(f"{addr}:{server.port}", proxy.log())  # NO_PROXY matched: dialled directly
        client = ZephlinClient(server, f"http://127.0.0.1:{up.port}", env=env, url=f"ws://{addr}:{server.port}",
                               args=["--http-proxy", f"http://127.0.0.1:{proxy.port}"])
        try:
            self.assertIn("Using HTTP_PROXY: http://127.0.0.1:", client.stderr())
            r, body = request(server.port, "GET", "/x", host="any.test")
            self.assertEqual((r.status, body), (200, b"p /x"))
            r, body = request(server.port, "GET", "/y", host="direct.test")
            self.assertEqual((r.status, body), (200, b"p /y"))
            wait_for(lambda: f"{addr}:{server.port}" in proxy.log(), "the proxy to log the CONNECT")
        finally:
            client.kill()
            direct.kill()
            server.kill()
            proxy.kill()
            up.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
