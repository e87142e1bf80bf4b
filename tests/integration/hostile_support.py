"""Support for the hostile-input tables: raw HTTP exchanges, websocket framing by hand (RFC 6455),
the multiplexer's frame format, an upstream that counts the requests reaching it, a listener
that counts connections, and a hand-driven tunnel server that a real client dials."""
import base64
import hashlib
import http.server
import os
import re
import socket
import socketserver
import struct
import threading

from e2e_support import WAIT

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Opcodes (RFC 6455 §5.2).
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

# Multiplexer frame kinds.
DATA, CONNECT, ERROR, ADDCLIENT, REMOVECLIENT = 1, 2, 3, 4, 5


def varint(v):
    u = ((v << 1) ^ (v >> 63)) & ((1 << 64) - 1)
    out = bytearray()
    while u >= 0x80:
        out.append((u & 0x7F) | 0x80)
        u >>= 7
    out.append(u)
    return bytes(out)


def read_varint(data, pos):
    shift = u = 0
    while True:
        b = data[pos]
        pos += 1
        u |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            break
    return (u >> 1) ^ -(u & 1), pos


def mux_frame(fid, conn, kind, payload=b""):
    extra = varint(15000) if kind in (DATA, CONNECT) else b""
    return varint(fid) + varint(conn) + varint(kind) + extra + payload


def parse_mux(data):
    """(id, connID, kind, payload) of a frame the far end sent."""
    fid, pos = read_varint(data, 0)
    conn, pos = read_varint(data, pos)
    kind, pos = read_varint(data, pos)
    if kind in (DATA, CONNECT):
        _, pos = read_varint(data, pos)
    return fid, conn, kind, data[pos:]


def ws_frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length=None):
    """One websocket frame; length overrides the encoded payload length."""
    n = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | opcode])
    m = 0x80 if mask else 0
    if n < 126:
        head.append(m | n)
    elif n < 65536:
        head.append(m | 126)
        head += struct.pack("!H", n)
    else:
        head.append(m | 127)
        head += struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed")
        out += chunk
    return bytes(out)


def read_ws_frame(sock):
    """(opcode, fin, payload) of the next frame; EOFError when the connection ends."""
    b0, b1 = recv_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    key = recv_exact(sock, 4) if b1 & 0x80 else None
    payload = recv_exact(sock, n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, bool(b0 & 0x80), payload


def read_head(sock):
    """The bytes of a response or request head and whatever came after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def status_of(head):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return int(m.group(1)) if m else None


def _first_response_complete(data):
    """Whether data holds a whole first response (its body framed by Content-Length or chunked)."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    if m:
        return len(rest) >= int(m.group(1))
    if re.search(rb"(?im)^transfer-encoding:.*chunked", head):
        return b"0\r\n\r\n" in rest
    return status_of(head) in (204, 304)


def exchange(port, raw, timeout=WAIT, answer_first=False):
    """Sends raw bytes, half-closes, and reads everything until the server closes. Returns
    (status of the first response or None, all bytes). A client that half-closes while its
    request is being answered counts as gone and has the request cancelled, so with
    answer_first (a well-formed request that must be answered) the write side is shut only once
    the first response is whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        shut = False

        def shut_write():
            nonlocal shut
            shut = True
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        try:
            s.sendall(raw)
        except OSError:
            pass  # the server may close before it has read everything
        if not answer_first:
            shut_write()
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if not shut and _first_response_complete(data):
                    shut_write()
        except ConnectionResetError:
            pass
    return status_of(data), data


def upgrade_request(path="/tunnel", host="127.0.0.1", token=None, client_id=None, upstreams=(), extra=(),
                    key=None, version="HTTP/1.1"):
    key = key if key is not None else base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} {version}", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if token is not None:
        lines.append(f"Authorization: {token}")
    if client_id:
        lines.append(f"X-Zephlin-Id: {client_id}")
    lines += [f"X-Zephlin-Upstream: {u}" for u in upstreams]
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def open_tunnel(port, token, client_id, upstreams):
    """A websocket to /tunnel with a valid handshake; returns the socket after the 101."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall(upgrade_request(token=f"Bearer {token}", client_id=client_id, upstreams=upstreams))
    head, rest = read_head(s)
    assert status_of(head) == 101, head
    assert rest == b"", rest
    return s


def server_ended(sock):
    """Reads until the server ends the websocket: its close frame or the end of the connection.
    Returns the close frame's payload, b"" for a bare end of the connection, None for neither."""
    try:
        while True:
            op, _, payload = read_ws_frame(sock)
            if op == CLOSE:
                return payload
    except (EOFError, ConnectionResetError):
        return b""
    except socket.timeout:
        return None


class CountingHandler(http.server.BaseHTTPRequestHandler):
    """Counts every request head that reaches it, whatever the method, and answers 200."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def parse_request(self):
        ok = super().parse_request()
        if ok:
            with self.server.lock:
                self.server.requests.append(self.requestline)
        return ok

    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        body = self._body()
        reply = f"counted {self.command} {self.path} {len(body)}".encode()
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the proxy gave up on a request cut short

    def _body(self):
        try:
            return self._read_body()
        except (OSError, ValueError):
            self.close_connection = True
            return b""

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    return out
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n)


class CountingUpstream(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CountingHandler)
        self.port = self.server_address[1]
        self.lock = threading.Lock()
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.shutdown()
        self.server_close()


class CountingListener:
    """A TCP listener that only counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(c)

    def count(self):
        with self.lock:
            return self.accepted

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class HostileSession:
    """One client's websocket at the hand-driven server: sends frames, collects the replies."""

    def __init__(self, conn, handshake):
        self.conn = conn
        self.handshake = handshake
        self.cond = threading.Condition()
        self.frames = []  # (id, connID, kind, payload) from the client
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                op, _, payload = read_ws_frame(self.conn)
                if op == PING:
                    self.send_ws(PONG, payload)
                elif op == BINARY:
                    with self.cond:
                        self.frames.append(parse_mux(payload))
                        self.cond.notify_all()
                elif op == CLOSE:
                    break
        except (EOFError, OSError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def send_ws(self, opcode, payload):
        # Server frames are not masked (RFC 6455 §5.1).
        self.conn.sendall(ws_frame(opcode, payload, mask=False))

    def send(self, frame):
        self.send_ws(BINARY, frame)

    def wait_ended(self):
        with self.cond:
            return self.cond.wait_for(lambda: self.ended, WAIT)

    def close(self):
        try:
            self.conn.close()
        except OSError:
            pass


class HostileTunnelServer:
    """Plays the tunnel server for real clients: accepts each websocket upgrade by hand, with no
    token check, and hands the sessions to the test in the order the clients dialled."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.cond = threading.Condition()
        self.sessions = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            head, _ = read_head(conn)
            m = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head)
            if not m:
                conn.close()
                continue
            accept = base64.b64encode(hashlib.sha1(m.group(1) + WS_GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            with self.cond:
                self.sessions.append(HostileSession(conn, head))
                self.cond.notify_all()

    def session(self, index):
        """The index-th client session, once that client has dialled."""
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.sessions) > index, WAIT), "the client never dialled"
            return self.sessions[index]

    def close(self):
        self.sock.close()
        with self.cond:
            for s in self.sessions:
                s.close()
