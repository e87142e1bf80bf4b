#!/usr/bin/env python3
"""Metrics, health and the access log of the real binary, against real upstreams: the pages are
read with prometheus_client's own text-format parser, and the access records field by field."""
import http.client
import json
import os
import sys
import unittest

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (WAIT, Upstream, WsEcho, ZephlinClient, ZephlinServer, free_port,  # noqa: E402
                         port_open, request, wait_for)
from harness import run  # noqa: E402

PREFIX = "zephlin_server_"


def get(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def parse(page):
    """{(sample name, sorted label items): value} of a text-format page, and its families."""
    families = list(text_string_to_metric_families(page))
    samples = {}
    for family in families:
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples, {f.name: f.type for f in families}


def scrape_server(server):
    r, body = get(server.port, "/internal/metrics", {"Authorization": f"Bearer {server.control_token}"})
    assert r.status == 200, (r.status, body)
    assert r.getheader("Content-Type").startswith("text/plain; version=0.0.4"), r.getheader("Content-Type")
    return parse(body.decode())


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def access_records(proc):
    out = []
    for line in proc.stderr().splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if rec.get("msg") == "Public request served":
            out.append(rec)
    return out


class ServerMetrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream("metrics")
        cls.server = ZephlinServer(extra_env={"KARVEL_PROMETHEUS_METRICS": "true"})
        cls.client = ZephlinClient(cls.server, f"app.test=127.0.0.1:{cls.up.port}")

    @classmethod
    def tearDownClass(cls):
        cls.client.kill()
        cls.server.kill()
        cls.up.close()

    def test_page_parses_and_its_counters_move_with_requests(self):
        before, types = scrape_server(self.server)
        self.assertEqual(types[PREFIX + "public_requests"], "counter")
        self.assertEqual(types[PREFIX + "public_request_duration_seconds"], "histogram")
        self.assertEqual(types[PREFIX + "tunnels_connected"], "gauge")
        self.assertEqual(types[PREFIX + "virtual_connections_open"], "gauge")
        self.assertEqual(value(before, PREFIX + "tunnels_connected"), 1)

        sent = 0
        for path in ("/a", "/bb"):
            r, body = request(self.server.port, "GET", path, host="app.test")
            self.assertEqual(r.status, 200)
            sent += len(body)
        upload = b"u" * 12345
        r, body = request(self.server.port, "POST", "/upload", host="app.test", body=upload)
        self.assertEqual((r.status, json.loads(body)["length"]), (200, len(upload)))
        sent += len(body)
        r, body = request(self.server.port, "GET", "/", host="nobody.test")
        self.assertEqual(r.status, 503)

        after, _ = scrape_server(self.server)
        moved = lambda name, **labels: value(after, name, **labels) - value(before, name, **labels)  # noqa: E731
        self.assertEqual(moved(PREFIX + "public_requests_total", code="2xx"), 3)
        self.assertEqual(moved(PREFIX + "public_requests_total", code="5xx"), 1)
        self.assertEqual(moved(PREFIX + "public_requests_total", code="4xx"), 0)
        self.assertEqual(moved(PREFIX + "public_received_bytes_total"), len(upload))
        self.assertEqual(moved(PREFIX + "public_sent_bytes_total"), sent)
        self.assertEqual(moved(PREFIX + "public_request_duration_seconds_count"), 4)
        self.assertEqual(moved(PREFIX + "public_request_duration_seconds_bucket", le="+Inf"), 4)
        self.assertGreater(moved(PREFIX + "public_request_duration_seconds_sum"), 0)
        # The multiplexer's counters follow, switched on by KARVEL_PROMETHEUS_METRICS (the parser
        # names a counter's samples with _total).
        adds = [v for (name, labels), v in after.items()
                if name == "session_server_total_add_websocket_session_total" and ("peer", "false") in labels]
        self.assertEqual(adds, [1.0])
        conns = sum(v for (name, _), v in after.items() if name == "session_server_total_add_connections_total")
        self.assertGreaterEqual(conns, 1)  # upstream connections are pooled

    def test_open_virtual_connections_show_while_a_response_streams(self):
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
        c.request("GET", "/sse", headers={"Host": "app.test"})
        r = c.getresponse()
        self.assertEqual(r.readline(), b"data: 0\n")
        during, _ = scrape_server(self.server)
        self.assertGreaterEqual(value(during, PREFIX + "virtual_connections_open"), 1)
        answered = value(during, PREFIX + "public_requests_total", code="2xx")
        for i in (1, 2):
            self.up.sse_gate.set()  # the next event only leaves once this one arrived
            line = r.readline()
            while not line.startswith(b"data"):
                line = r.readline()
            self.assertEqual(line, f"data: {i}\n".encode())
        self.up.sse_gate.set()
        r.read()
        c.close()
        # Counted once the handler is done, which the client cannot see; so later tests start
        # from a settled page.
        wait_for(lambda: value(scrape_server(self.server)[0], PREFIX + "public_requests_total", code="2xx")
                 == answered + 1, "the streamed request to be counted")

    def test_metrics_need_the_token_and_health_does_not(self):
        cases = [
            ("metrics without a token", "/internal/metrics", {}, 401),
            ("metrics with a wrong token", "/internal/metrics", {"Authorization": "Bearer nope"}, 401),
            ("health without a token", "/internal/healthz", {}, 200),
            ("health with another method", "/internal/healthz", {}, 405),
            ("metrics with another method", "/internal/metrics", {}, 405),
        ]
        for name, path, headers, status in cases:
            with self.subTest(name):
                method = "POST" if "another method" in name else "GET"
                c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
                c.request(method, path, headers=headers)
                r = c.getresponse()
                body = r.read()
                c.close()
                self.assertEqual(r.status, status, body)
        r, body = get(self.server.port, "/internal/healthz")
        self.assertEqual(body, b"ok\n")
        self.assertNotIn(b"app", body)

    def test_health_answers_on_the_control_port_of_a_two_port_server(self):
        control = free_port()
        server = ZephlinServer(args=["--control-port", str(control)])
        try:
            wait_for(lambda: port_open(control), "the control listener")
            r, body = get(control, "/internal/healthz")
            self.assertEqual((r.status, body), (200, b"ok\n"))
            r, _ = get(server.port, "/internal/healthz")  # the data port proxies it (no tunnel: 503)
            self.assertEqual(r.status, 503)
        finally:
            server.kill()


class AccessLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream("logged")
        cls.server = ZephlinServer(args=["--access-log"])
        cls.client = ZephlinClient(cls.server, f"shop.example.test=127.0.0.1:{cls.up.port}")

    @classmethod
    def tearDownClass(cls):
        cls.client.kill()
        cls.server.kill()
        cls.up.close()

    def record_for(self, marker):
        return wait_for(lambda: next((r for r in access_records(self.server) if r["path"] == marker), None),
                        f"the access record of {marker}")

    def test_one_record_per_request_field_by_field(self):
        upload = b"x" * 777
        cases = [
            # name, method, path as sent, host, body, headers, status, path in the record
            ("own request id", "GET", "/own-id", "shop.example.test", None, {"X-Request-Id": "req-42"}, 200,
             "/own-id"),
            ("upload", "POST", "/post-1?secret=1", "shop.example.test", upload, {}, 200, "/post-1"),
            ("no tunnel", "GET", "/missing-1", "other.test", None, {"X-Zephlin-Id": "forged"}, 503,
             "/missing-1"),
        ]
        for name, method, path, host, body, headers, status, logged_path in cases:
            with self.subTest(name):
                r, data = request(self.server.port, method, path, host=host, body=body, headers=headers)
                self.assertEqual(r.status, status)
                rec = self.record_for(logged_path)
                self.assertEqual(rec["level"], "info")
                self.assertEqual(rec["method"], method)
                self.assertEqual(rec["host"], host)
                self.assertEqual(rec["status"], status)
                self.assertEqual(rec["bytesReceived"], len(body or b""))
                self.assertEqual(rec["bytesSent"], len(data))
                self.assertIsInstance(rec["durationMs"], (int, float))
                self.assertGreaterEqual(rec["durationMs"], 0)
                self.assertTrue(rec["clientAddr"].startswith("127.0.0.1:"), rec["clientAddr"])
                self.assertEqual(rec["tunnelId"], host.split(".")[0])
                if "X-Request-Id" in headers:
                    self.assertEqual(rec["requestId"], headers["X-Request-Id"])
                elif status == 503:
                    # No route, so no id was made; a caller's own X-Zephlin-Id is not taken.
                    self.assertEqual(rec["requestId"], "")
                else:
                    self.assertEqual(len(rec["requestId"]), 32)
                self.assertNotIn("secret", json.dumps(rec))

    def test_request_id_is_the_id_the_upstream_saw_when_the_caller_sends_none(self):
        r, body = request(self.server.port, "GET", "/whoami?n=2", host="shop.example.test")
        self.assertEqual(r.status, 200)
        seen = json.loads(body)["id"]
        recs = wait_for(lambda: [x for x in access_records(self.server) if x["requestId"] == seen],
                        "the record with the upstream's id")
        self.assertEqual(len(recs), 1)
        self.assertEqual(recs[0]["path"], "/whoami")

    def test_a_relayed_websocket_is_logged_as_101(self):
        import asyncio
        import socket
        import websockets
        echo = WsEcho()
        client = ZephlinClient(self.server, f"ws.test=http://127.0.0.1:{echo.port}")

        async def talk():
            sock = socket.create_connection(("127.0.0.1", self.server.port))
            async with websockets.connect("ws://ws.test/chat-1", sock=sock, compression=None) as ws:
                await ws.send("hello")
                self.assertEqual(await ws.recv(), "hello")

        try:
            asyncio.run(talk())
            rec = self.record_for("/chat-1")
        finally:
            client.kill()
        self.assertEqual((rec["method"], rec["host"], rec["status"], rec["tunnelId"]), ("GET", "ws.test", 101, "ws"))

    def test_no_records_without_the_flag(self):
        up = Upstream("quiet")
        server = ZephlinServer()
        client = ZephlinClient(server, f"quiet.test=127.0.0.1:{up.port}")
        try:
            r, _ = request(server.port, "GET", "/quiet", host="quiet.test")
            self.assertEqual(r.status, 200)
            wait_for(lambda: "Proxy: GET =\\u003e /quiet" in server.stderr(), "the proxy record")
            self.assertEqual(access_records(server), [])
        finally:
            client.kill()
            server.kill()
            up.close()


class ClientMetrics(unittest.TestCase):
    def test_client_serves_its_own_counters(self):
        up = Upstream("client-metrics")
        server = ZephlinServer(extra_env={"KARVEL_PROMETHEUS_METRICS": "true"})
        port = free_port()
        client = ZephlinClient(server, f"c.test=127.0.0.1:{up.port}",
                               args=["--metrics-addr", f"127.0.0.1:{port}"],
                               env={"KARVEL_PROMETHEUS_METRICS": "true"})
        try:
            r, body = get(port, "/metrics")
            self.assertEqual(r.status, 200)
            before, types = parse(body.decode())
            self.assertEqual(types["zephlin_client_tunnel_connected"], "gauge")
            self.assertEqual(value(before, "zephlin_client_tunnel_connected"), 1)
            self.assertEqual(value(before, "zephlin_client_tunnel_connects_total"), 1)
            for i in range(2):
                r, _ = request(server.port, "GET", f"/{i}", host="c.test")
                self.assertEqual(r.status, 200)
            _, body = get(port, "/metrics")
            after, _ = parse(body.decode())
            allowed = value(after, "zephlin_client_connect_requests_total", result="allowed")
            self.assertGreaterEqual(allowed, 1)
            self.assertEqual(value(after, "zephlin_client_connect_requests_total", result="refused"), 0)
            received = sum(v for (name, labels), v in after.items()
                           if name == "session_server_total_receive_bytes_total" and ("clientkey", "client") in labels)
            self.assertGreater(received, 0)
            r, _ = get(port, "/other")
            self.assertEqual(r.status, 404)
        finally:
            client.kill()
            server.kill()
            up.close()

    def test_bad_metrics_address_is_an_error(self):
        for addr in ("nonsense", "127.0.0.1:notaport"):
            with self.subTest(addr):
                r = run("client", "--url", "ws://127.0.0.1:1", "--insecure", "--upstream", "127.0.0.1:1",
                        "--metrics-addr", addr)
                self.assertEqual(r.status, 1)
                self.assertIn(f'Error:\ninvalid metrics address "{addr}"', r.err)


if __name__ == "__main__":
    unittest.main()
