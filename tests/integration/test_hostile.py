"""Hostile inputs against the real binary, one table per surface: public requests that try to
smuggle or mis-frame (RFC 9112), garbled tunnel handshakes, malformed websocket (RFC 6455) and
multiplexer frames from a client holding the token, wrong tokens on the tunnel endpoint and the
control API, and connect requests for targets a client never announced, sent by a hostile
server. After every row a second, healthy tunnel must still serve, and the server must still
run."""
import json
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import WAIT, Upstream, ZephlinClient, ZephlinServer, request, wait_for  # noqa: E402
from hostile_support import (BINARY, CLOSE, CONNECT, CONT, DATA, ERROR, ADDCLIENT, PING, REMOVECLIENT,  # noqa: E402
                             TEXT, CountingListener, CountingUpstream, HostileTunnelServer, exchange,
                             mux_frame, open_tunnel, read_head, server_ended, status_of, upgrade_request,
                             ws_frame)

REFUSED = "refused"  # a 4xx answer (or one of `codes`) or a close without one; nothing upstream
ONCE = "once"        # answered 200; the upstream saw exactly one request
AT_MOST_ONCE = "at most once"  # any answer; the upstream saw no request or one


def head(*lines, version="HTTP/1.1"):
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


H = "Host: hostile.test"

# RFC 9112 rows: (name, bytes, expectation, exact codes when the RFC names one). A row's request
# path is /row, made unique per row when it is sent, so the upstream's log tells the rows apart
# even when a request cut short reaches it late; a smuggled request asks for /smuggled.
FRAMING = [
    ("plain GET", head("GET /row HTTP/1.1", H), ONCE, ()),
    ("leading empty lines are skipped (§2.2)", b"\r\n\r\n" + head("GET /row HTTP/1.1", H), ONCE, ()),
    ("Content-Length and Transfer-Encoding (§6.1)",
     head("POST /row HTTP/1.1", H, "Content-Length: 4", "Transfer-Encoding: chunked") + b"0\r\n\r\n"
     + head("GET /smuggled HTTP/1.1", H), REFUSED, (400,)),
    ("Transfer-Encoding before Content-Length (§6.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked", "Content-Length: 30") + b"0\r\n\r\n"
     + head("GET /smuggled HTTP/1.1", H), REFUSED, (400,)),
    ("two different Content-Length lines (§6.3)",
     head("POST /row HTTP/1.1", H, "Content-Length: 3", "Content-Length: 30") + b"abc", REFUSED, (400,)),
    ("Content-Length with a sign (§6.3)", head("POST /row HTTP/1.1", H, "Content-Length: +3") + b"abc", REFUSED, (400,)),
    ("negative Content-Length (§6.3)", head("POST /row HTTP/1.1", H, "Content-Length: -1") + b"abc", REFUSED, (400,)),
    ("hex Content-Length (§6.3)", head("POST /row HTTP/1.1", H, "Content-Length: 0x3") + b"abc", REFUSED, (400,)),
    ("Content-Length over 64 bits (§6.3)",
     head("POST /row HTTP/1.1", H, "Content-Length: 99999999999999999999999") + b"abc", REFUSED, (400,)),
    ("repeated equal Content-Length lines (§6.3)",
     head("POST /row HTTP/1.1", H, "Content-Length: 3", "Content-Length: 3") + b"abc", AT_MOST_ONCE, ()),
    ("Content-Length list in one line (§6.3)",
     head("POST /row HTTP/1.1", H, "Content-Length: 3, 3") + b"abc", AT_MOST_ONCE, ()),
    ("chunked twice (§7)", head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked, chunked") + b"0\r\n\r\n",
     REFUSED, ()),
    ("chunked not last (§6.3)", head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked, identity") + b"0\r\n\r\n",
     REFUSED, ()),
    ("chunked not the final coding (§6.3: 400)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: xchunked") + b"0\r\n\r\n", REFUSED, (400,)),
    ("unknown coding before chunked (§6.1: 501)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: x-unknown, chunked") + b"0\r\n\r\n", REFUSED, (501,)),
    ("Transfer-Encoding split over two lines",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked", "Transfer-Encoding: x") + b"0\r\n\r\n",
     REFUSED, (400, 501)),
    ("Transfer-Encoding on HTTP/1.0 (§6.1)",
     head("POST /row HTTP/1.0", H, "Transfer-Encoding: chunked") + b"0\r\n\r\n", REFUSED, ()),
    ("white space before the colon (§5.1: 400)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding : chunked") + b"0\r\n\r\n", REFUSED, (400,)),
    ("obs-fold (§5.2)", head("GET /row HTTP/1.1", H, "X-A: 1", " X-B: 2"), REFUSED, (400,)),
    ("white space before the first field (§2.2)", head("GET /row HTTP/1.1", " " + H), REFUSED, (400,)),
    ("bare LF line ends (§2.2)", b"GET /row HTTP/1.1\nHost: hostile.test\n\n", REFUSED, ()),
    ("bare CR in a field value (§2.2)", head("GET /row HTTP/1.1", H, "X-A: a\rb"), REFUSED, ()),
    ("NUL in a field value (§5.5)", head("GET /row HTTP/1.1", H, "X-A: a\0b"), REFUSED, ()),
    ("no Host on HTTP/1.1 (§3.2: 400)", head("GET /row HTTP/1.1"), REFUSED, (400,)),
    ("two Host lines (§3.2: 400)", head("GET /row HTTP/1.1", H, "Host: other.test"), REFUSED, (400,)),
    ("field name with a space (§5.1)", head("GET /row HTTP/1.1", H, "X A: b"), REFUSED, (400,)),
    ("HTTP/2.0 request line (§2.3)", head("GET /row HTTP/2.0", H), REFUSED, (400, 505)),
    ("garbled version", head("GET /row HTTQ/1.1", H), REFUSED, ()),
    ("request line with two spaces (§3)", head("GET  /row HTTP/1.1", H), REFUSED, ()),
    ("head over the size limit (431)", head("GET /row HTTP/1.1", H, "X-Big: " + "b" * (1 << 20)), REFUSED, (431,)),
    ("absolute form names the host (§3.2.2)",
     head("GET http://hostile.test/row HTTP/1.1", "Host: healthy.test"), ONCE, ()),
    ("chunked body, extensions and trailer (§7.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked") + b"3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", ONCE, ()),
    ("chunk size not hex (§7.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked") + b"zz\r\nabc\r\n0\r\n\r\n", REFUSED, ()),
    ("chunk size overflow (§7.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked") + b"1" + b"0" * 20 + b"\r\nabc\r\n0\r\n\r\n",
     REFUSED, ()),
    ("chunk extension with a quoted CRLF (§7.1.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked") + b'3;a="\r\n"\r\nabc\r\n0\r\n\r\n', REFUSED, ()),
    ("chunk data longer than its size (§7.1)",
     head("POST /row HTTP/1.1", H, "Transfer-Encoding: chunked") + b"3\r\nabcdef\r\n0\r\n\r\n"
     + head("GET /smuggled HTTP/1.1", H), AT_MOST_ONCE, ()),
    ("body cut short by the client (§8)", head("POST /row HTTP/1.1", H, "Content-Length: 100") + b"abc",
     AT_MOST_ONCE, ()),
]


def framing_rows_ok(case, status, count):
    name, _, want, codes = case
    if want == ONCE:
        return status == 200 and count == 1
    if want == AT_MOST_ONCE:
        return count <= 1
    if count != 0:
        return False
    if codes:
        return status in codes
    return status is None or 400 <= status < 600


class HealthyAlongside(unittest.TestCase):
    """A server with a hostile tunnel (hostile.test, to an upstream that counts requests) and a
    healthy one (healthy.test); each row is followed by a check of the healthy tunnel."""

    @classmethod
    def setUpClass(cls):
        cls.counting = CountingUpstream()
        cls.healthy_up = Upstream("healthy")
        cls.server = ZephlinServer()
        cls.hostile = ZephlinClient(cls.server, f"hostile.test=http://127.0.0.1:{cls.counting.port}")
        cls.healthy = ZephlinClient(cls.server, f"healthy.test=http://127.0.0.1:{cls.healthy_up.port}")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.hostile, cls.healthy, cls.server):
            p.kill()
        cls.counting.close()
        cls.healthy_up.close()

    def assertHealthy(self):
        self.assertTrue(self.server.alive(), self.server.stderr())
        r, body = request(self.server.port, "GET", "/whoami", host="healthy.test")
        self.assertEqual(r.status, 200, body)
        self.assertEqual(json.loads(body)["name"], "healthy")
        self.assertIn("healthy.test", self.server.domains())


class RequestFraming(HealthyAlongside):
    def test_smuggling_and_malformed_framing(self):
        for i, case in enumerate(FRAMING):
            name, raw, want, codes = case
            with self.subTest(name):
                path = f"/row-{i}-"
                status, data = exchange(self.server.port, raw.replace(b"/row", path.encode()), answer_first=want == ONCE)
                self.assertHealthy()  # also lets anything forwarded reach the upstream first
                with self.counting.lock:
                    seen = [r for r in self.counting.requests if f" {path}" in r or "/smuggled" in r]
                self.assertTrue(framing_rows_ok(case, status, len(seen)),
                                f"{want}: status {status}, upstream saw {seen}\n{data[:300]!r}")
                self.assertFalse([r for r in seen if "/smuggled" in r], "a smuggled request arrived")


# Tunnel upgrades that must not become a session: (name, bytes). The token is filled in.
def handshake_rows(token, port):
    good = dict(token=f"Bearer {token}", client_id="hs-client", upstreams=["hs.test=127.0.0.1:1"])
    return [
        ("no Upgrade header", head("GET /tunnel HTTP/1.1", "Host: x", f"Authorization: Bearer {token}",
                                   "X-Zephlin-Id: hs-client", "X-Zephlin-Upstream: hs.test=127.0.0.1:1")),
        ("POST upgrade", upgrade_request(**good).replace(b"GET /tunnel", b"POST /tunnel", 1)),
        ("wrong websocket version (RFC 6455 §4.2.1)",
         upgrade_request(**good).replace(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: 8")),
        ("no Sec-WebSocket-Key (RFC 6455 §4.2.1)",
         b"\r\n".join(l for l in upgrade_request(**good).split(b"\r\n") if not l.startswith(b"Sec-WebSocket-Key"))),
        ("Upgrade names another protocol", upgrade_request(**good).replace(b"Upgrade: websocket", b"Upgrade: h2c")),
        ("token but no client id", upgrade_request(token=f"Bearer {token}", upstreams=["hs.test=127.0.0.1:1"])),
        ("token and id but no mapping", upgrade_request(token=f"Bearer {token}", client_id="hs-client")),
        ("mapping without '='", upgrade_request(token=f"Bearer {token}", client_id="hs-client",
                                                 upstreams=["hs.test"])),
        ("TLS hello on the plain port", bytes.fromhex("16030100a5010000a10303") + os.urandom(160)),
        ("binary garbage", os.urandom(512)),
        ("head cut off", upgrade_request(**good)[:40]),
        ("header block over the limit", upgrade_request(**good, extra=["X-Big: " + "b" * (1 << 20)])),
    ]


class TunnelHandshakes(HealthyAlongside):
    def test_garbled_handshakes_make_no_session(self):
        for name, raw in handshake_rows(self.server.token, self.server.port):
            with self.subTest(name):
                status, data = exchange(self.server.port, raw)
                self.assertNotEqual(status, 101, data[:300])
                self.assertTrue(status is None or 400 <= status < 600, data[:300])
                self.assertNotIn("hs.test", self.server.domains())
                self.assertHealthy()


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


# Frames from a client that passed the handshake. Websocket rows (RFC 6455) break the framing
# and must end the session (ENDS); multiplexer rows break the frame format or the protocol and
# may end it or be ignored, but the session must end at the client's close at the latest
# (AT_CLOSE); AT_DROP rows end with the client dropping the connection; TOO_BIG rows announce a
# message over --max-message-size, which the server refuses with close code 1009 before it reads
# the payload. Either way the client's route must go. (name, [raw frames], how the session ends)
ENDS, AT_CLOSE, AT_DROP, TOO_BIG = "ends", "at close", "at drop", "too big"
WS_ROWS = [
    ("unmasked client frame (§5.1)", [ws_frame(BINARY, b"x", mask=False)], ENDS),
    ("reserved bit without an extension (§5.2)", [ws_frame(BINARY, b"x", rsv=4)], ENDS),
    ("reserved opcode 3 (§5.2)", [ws_frame(0x3, b"x")], ENDS),
    ("reserved control opcode 0xB (§5.2)", [ws_frame(0xB, b"x")], ENDS),
    ("control frame over 125 bytes (§5.5)", [ws_frame(PING, b"p" * 126)], ENDS),
    ("fragmented control frame (§5.5)", [ws_frame(PING, b"p", fin=False)], ENDS),
    ("continuation with nothing to continue (§5.4)", [ws_frame(CONT, b"x")], ENDS),
    ("new message inside a fragmented one (§5.4)", [ws_frame(BINARY, b"a", fin=False), ws_frame(BINARY, b"b")], ENDS),
    ("close with a one-byte body (§5.5.1)", [ws_frame(CLOSE, b"\x03")], ENDS),
    ("close with code 999 (§7.4)", [ws_frame(CLOSE, close_payload(999))], ENDS),
    ("close with reserved code 1005 (§7.4.1)", [ws_frame(CLOSE, close_payload(1005))], ENDS),
    ("close reason not UTF-8 (§5.5.1)", [ws_frame(CLOSE, close_payload(1000, b"\xff\xfe"))], ENDS),
    ("text message not UTF-8 (§8.1)", [ws_frame(TEXT, b"\xc3\x28")], ENDS),
    # The frame announces more than any message may hold; none of the payload is sent.
    ("64-bit length with the top bit set (§5.2)", [ws_frame(BINARY, b"", length=1 << 63)], TOO_BIG),
    ("text message where frames are binary", [ws_frame(TEXT, b"hello")], ENDS),
    ("frame header cut short, then the client leaves", [b"\x82"], AT_DROP),
]

MUX_ROWS = [
    ("empty binary message", [ws_frame(BINARY, b"")], AT_CLOSE),
    ("varint running past the message", [ws_frame(BINARY, b"\xff" * 3)], AT_CLOSE),
    ("varint over ten bytes", [ws_frame(BINARY, b"\xff" * 11 + b"\x01")], AT_CLOSE),
    ("unknown frame kind", [ws_frame(BINARY, mux_frame(1, 1, 9, b"x"))], AT_CLOSE),
    ("data for a connection that does not exist", [ws_frame(BINARY, mux_frame(1, 77, DATA, b"x" * 100))], AT_CLOSE),
    ("error for a connection that does not exist", [ws_frame(BINARY, mux_frame(1, 78, ERROR, b"EOF"))], AT_CLOSE),
    ("error text over the control limit", [ws_frame(BINARY, mux_frame(1, 79, ERROR, b"e" * 5000))], AT_CLOSE),
    # The server lets no client have it dial: a connect request ends the session.
    ("connect from the client to the server", [ws_frame(BINARY, mux_frame(1, 5, CONNECT, b"tcp/127.0.0.1:1"))], ENDS),
    ("connect without a network", [ws_frame(BINARY, mux_frame(1, 6, CONNECT, b"127.0.0.1:1"))], ENDS),
    ("add-client naming another client", [ws_frame(BINARY, mux_frame(1, 0, ADDCLIENT, b"healthy/1"))], AT_CLOSE),
    ("remove-client without a session key", [ws_frame(BINARY, mux_frame(1, 0, REMOVECLIENT, b"healthy"))], AT_CLOSE),
    ("negative connection id", [ws_frame(BINARY, mux_frame(1, -3, DATA, b"x"))], AT_CLOSE),
    ("many frames at once", [ws_frame(BINARY, mux_frame(i, 1000 + i, DATA, b"x")) for i in range(500)], AT_CLOSE),
]


class TokenHolderFrames(HealthyAlongside):
    def run_rows(self, rows):
        for i, (name, frames, ending) in enumerate(rows):
            with self.subTest(name):
                client_id = f"evil-{i}"
                s = open_tunnel(self.server.port, self.server.token, client_id, ["evil.test=127.0.0.1:1"])
                wait_for(lambda: "evil.test" in self.server.domains(), "the hostile route")
                try:
                    for f in frames:
                        s.sendall(f)
                    if ending == ENDS:
                        s.settimeout(WAIT)
                        self.assertIsNotNone(server_ended(s), "the session went on")
                    elif ending == TOO_BIG:
                        s.settimeout(WAIT)
                        payload = server_ended(s)
                        self.assertIsNotNone(payload, "the session waited for the payload")
                        self.assertEqual(payload[:2], close_payload(1009), "no close with 1009")
                    elif ending == AT_CLOSE:
                        # The session may go on; the client ends it with a normal close.
                        try:
                            s.sendall(ws_frame(CLOSE, close_payload(1000)))
                        except OSError:
                            pass
                        s.settimeout(WAIT)
                        self.assertIsNotNone(server_ended(s), "the session did not end at the close")
                finally:
                    s.close()
                wait_for(lambda: "evil.test" not in self.server.domains(), "the hostile route to go")
                self.assertHealthy()

    def test_malformed_websocket_frames_end_the_session(self):
        self.run_rows(WS_ROWS)

    def test_malformed_multiplexer_frames(self):
        self.run_rows(MUX_ROWS)


class WrongTokens(HealthyAlongside):
    def token_rows(self, good):
        return [
            ("none", None), ("empty", ""), ("bearer only", "Bearer"), ("bearer and space", "Bearer "),
            ("lower-case scheme", "bearer " + good), ("basic scheme", "Basic " + good),
            ("two spaces", "Bearer  " + good), ("prefix", "Bearer " + good[:-1]),
            ("longer", "Bearer " + good + "x"), ("last byte changed", "Bearer " + good[:-1] + chr(ord(good[-1]) ^ 1)),
            ("first byte changed", "Bearer " + chr(ord(good[0]) ^ 1) + good[1:]),
            ("upper-cased", "Bearer " + good.upper()), ("the other endpoint's token", None),
        ]

    def test_tunnel_endpoint(self):
        good = self.server.token
        rows = self.token_rows(good)
        rows[-1] = ("the control API's token", "Bearer " + self.server.control_token)
        # A refused handshake that names a connected client's id must not take its routes away.
        healthy_id = next(json.loads(line)["clientKey"] for line in self.server.stderr().splitlines()
                          if '"domain":"healthy.test"' in line and '"clientKey"' in line)
        rows = [(name, auth, "tok-client") for name, auth in rows]
        rows += [("wrong token naming a connected client's id", "Bearer wrong", healthy_id),
                 ("no token naming a connected client's id", None, healthy_id)]
        for name, auth, client_id in rows:
            with self.subTest(name):
                raw = upgrade_request(token=auth, client_id=client_id, upstreams=["tok.test=127.0.0.1:1"])
                status, data = exchange(self.server.port, raw)
                self.assertEqual(status, 401, data[:300])
                self.assertNotIn("tok.test", self.server.domains())
                self.assertHealthy()

    def test_control_api(self):
        good = self.server.control_token
        rows = self.token_rows(good)
        rows[-1] = ("the tunnel token", "Bearer " + self.server.token)
        for name, auth in rows:
            for method, path in (("GET", "/internal/domains"), ("DELETE", "/internal/sessions")):
                with self.subTest(name, method=method):
                    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
                    if auth is not None:
                        lines.append(f"Authorization: {auth}")
                    status, data = exchange(self.server.port, head(*lines))
                    self.assertEqual(status, 401, data[:300])
                    self.assertNotIn(b"activeDomains", data)
                    self.assertHealthy()  # DELETE with a wrong token dropped no tunnel


# Targets a client never announced, as a hostile server names them in a connect request; the
# client announced only 127.0.0.1:<announced>. "{p}" is the counting listener's port.
UNANNOUNCED = [
    ("another port on the announced host", "tcp/127.0.0.1:{p}"),
    ("localhost for 127.0.0.1", "tcp/localhost:{p}"),
    ("short form 127.1", "tcp/127.1:{p}"),
    ("decimal address", "tcp/2130706433:{p}"),
    ("hex address", "tcp/0x7f000001:{p}"),
    ("octal address", "tcp/0177.0.0.1:{p}"),
    ("IPv4-mapped IPv6", "tcp/[::ffff:127.0.0.1]:{p}"),
    ("trailing dot", "tcp/localhost.:{p}"),
    ("zero address", "tcp/0.0.0.0:{p}"),
    ("port with a leading zero", "tcp/127.0.0.1:0{p}"),
    ("tcp4 network", "tcp4/127.0.0.1:{p}"),
    ("udp network", "udp/127.0.0.1:{p}"),
    ("unix socket", "unix//tmp/zephlin-hostile.sock"),
    ("announced address with a suffix", "tcp/127.0.0.1:{a}x"),
    ("announced address then another", "tcp/127.0.0.1:{a},127.0.0.1:{p}"),
    ("no address", "tcp/"),
]


class HostileServer(unittest.TestCase):
    """Real clients dial a server that the test plays by hand. For each row a client that
    announced only one target is asked to connect elsewhere: it must refuse, which ends its
    tunnel (and its process), and a listener on the target counts connections: none may come.
    Alongside, a healthy client of the same server must still have its own announced target
    dialled after every row."""

    @classmethod
    def setUpClass(cls):
        cls.counting = CountingListener()
        cls.healthy_target = CountingListener()
        cls.hostile = HostileTunnelServer()
        cls.healthy = ZephlinClient(cls.hostile, f"app.test=http://127.0.0.1:{cls.healthy_target.port}",
                                    token="client-token", url=f"ws://127.0.0.1:{cls.hostile.port}",
                                    wait_connected=False)
        cls.healthy_session = cls.hostile.session(0)
        cls.next_session = 1
        cls.conn_id = 100

    @classmethod
    def tearDownClass(cls):
        cls.healthy.kill()
        cls.hostile.close()
        cls.counting.close()
        cls.healthy_target.close()

    def assertHealthy(self):
        self.assertTrue(self.healthy.alive(), self.healthy.stderr())
        HostileServer.conn_id += 1
        c = HostileServer.conn_id
        before = self.healthy_target.count()
        self.healthy_session.send(mux_frame(c, c, CONNECT, f"tcp/127.0.0.1:{self.healthy_target.port}".encode()))
        wait_for(lambda: self.healthy_target.count() > before, "the healthy client's target to be dialled")
        self.healthy_session.send(mux_frame(c + 100000, c, ERROR, b"EOF"))

    def test_unannounced_targets_are_not_dialled(self):
        victim_target = CountingListener()
        try:
            for name, target in UNANNOUNCED:
                with self.subTest(name):
                    address = target.format(p=self.counting.port, a=victim_target.port)
                    victim = ZephlinClient(self.hostile, f"victim.test=http://127.0.0.1:{victim_target.port}",
                                           token="client-token", url=f"ws://127.0.0.1:{self.hostile.port}",
                                           wait_connected=False)
                    try:
                        session = self.hostile.session(HostileServer.next_session)
                        HostileServer.next_session += 1
                        HostileServer.conn_id += 1
                        session.send(mux_frame(HostileServer.conn_id, HostileServer.conn_id, CONNECT,
                                               address.encode()))
                        self.assertTrue(session.wait_ended(), "the refused tunnel went on")
                        self.assertEqual(victim.wait(), 1, victim.stderr())
                        self.assertIn("connect not allowed", victim.stderr())
                    finally:
                        victim.kill()
                    self.assertEqual(self.counting.count(), 0, f"{address} was dialled")
                    self.assertEqual(victim_target.count(), 0, f"{address} reached the announced target")
                    self.assertHealthy()
        finally:
            victim_target.close()


if __name__ == "__main__":
    unittest.main()
