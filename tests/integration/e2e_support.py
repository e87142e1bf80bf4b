"""Support for the end-to-end tests: real zephlin server and client processes, real upstreams
(HTTP, HTTPS, websocket, statsd sink) and a real HTTP proxy, all on loopback."""
import hashlib
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time

from harness import BINARY

WAIT = 20.0  # the one maximum wait of these tests, in seconds


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, what, timeout=WAIT):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def pattern_bytes(n, seed=0):
    """Deterministic, non-repeating-looking bytes (so byte shifts and losses show)."""
    block = hashlib.sha256(str(seed).encode()).digest() * 2048  # 64 KiB
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(block[:32] + i.to_bytes(8, "big")).digest() * 2048
        i += 1
    return bytes(out[:n])


class Proc:
    """A child process with its stderr collected in a file."""

    def __init__(self, args, env=None, name="proc"):
        self.dir = tempfile.mkdtemp(prefix=f"zephlin-{name}.")
        self.errpath = os.path.join(self.dir, "stderr")
        self.outpath = os.path.join(self.dir, "stdout")
        self._err = open(self.errpath, "wb")
        self._out = open(self.outpath, "wb")
        self.p = subprocess.Popen(args, stdout=self._out, stderr=self._err,
                                  env=dict(os.environ, **(env or {})), start_new_session=True)

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        with open(self.outpath, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.p.poll() is None

    def kill(self, sig=signal.SIGKILL):
        if self.alive():
            os.killpg(self.p.pid, sig)
        try:
            return self.p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, signal.SIGKILL)
            return self.p.wait()
        finally:
            self._err.close()
            self._out.close()

    def wait(self, timeout=WAIT):
        return self.p.wait(timeout=timeout)


class ZephlinServer(Proc):
    def __init__(self, token="tunnel-token", control_token="control-token", extra_env=None, args=(),
                 addr="127.0.0.1", prefix=()):
        self.port = free_port()
        self.token = token
        self.control_token = control_token
        env = {"TUNNELS_MIDDLEWARE_AUTH_TOKEN": control_token, "VELMOR_PLATFORM_STATSD_HOST": "127.0.0.1"}
        if token:
            env["TOKEN"] = token
        env.update(extra_env or {})
        # prefix: a program that runs the server, such as prlimit (it execs it: same pid).
        super().__init__([*prefix, BINARY, "server", "--control-addr", addr, "--port", str(self.port), *args],
                         env=env, name="server")
        wait_for(lambda: port_open(self.port) or not self.alive(), "the server to listen")
        assert self.alive(), self.stderr()

    def control(self, method, path, token=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        c.request(method, path, headers={"Authorization": f"Bearer {token or self.control_token}"})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def domains(self):
        status, body = self.control("GET", "/internal/domains")
        assert status == 200, (status, body)
        return sorted(json.loads(body)["activeDomains"])


def outside_address():
    """A local IPv4 address that is not loopback, or None."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    except OSError:
        return None
    return next((a for a in out if "." in a and not a.startswith("127.")), None)


class ZephlinClient(Proc):
    def __init__(self, server, upstream, token=None, args=(), env=None, wait_connected=True, url=None):
        url = url or f"ws://127.0.0.1:{server.port}"
        tok = server.token if token is None else token
        super().__init__([BINARY, "client", "--url", url, "--insecure", "--upstream", upstream,
                          *(["--token", tok] if tok else []), *args], env=env, name="client")
        if wait_connected:
            wait_for(lambda: "Tunnel connected to" in self.stderr() or not self.alive(),
                     "the client to connect")
            assert self.alive(), self.stderr()


def request(port, method, path, host=None, body=None, headers=None, timeout=WAIT):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = dict(headers or {})
    if host:
        h["Host"] = host
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    name = "upstream"

    def log_message(self, *a):
        pass

    def _reply(self, status, body, ctype="text/plain", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/whoami":
            body = json.dumps({"name": self.server.name, "host": self.headers.get("Host"),
                               "xff": self.headers.get("X-Forwarded-For"),
                               "id": self.headers.get("X-Zephlin-Id")}).encode()
            self._reply(200, body, "application/json")
        elif path == "/download":
            n = int(query.split("=")[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = self.server.pattern(n)
            try:
                for i in range(0, n, 1 << 20):
                    self.wfile.write(data[i:i + (1 << 20)])
                    self.server.download_sent += len(data[i:i + (1 << 20)])
            except OSError:
                self.server.download_broken.set()
                self.close_connection = True
        elif path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            for i in range(3):
                self.wfile.write(f"data: {i}\n\n".encode())
                self.wfile.flush()
                self.server.sse_gate.wait(WAIT)
                self.server.sse_gate.clear()
            self.close_connection = True
        elif path == "/hang":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.server.hang_started.set()
            time.sleep(WAIT)
        elif path == "/html":
            self._reply(200, b"<HTML><BODY><A HREF='/x?a=1&amp;b=2'>link</A></BODY></HTML>", "text/html",
                        {"Access-Control-Allow-Origin": "*"})
        else:
            self._reply(200, f"{self.server.name} {self.path}".encode())

    def do_POST(self):
        if self.path == "/ignore-body":
            # Reads nothing of the body until released, then drops the connection.
            self.server.ignoring_body.set()
            self.server.release_body.wait(3 * WAIT)  # longer than any request of a test waits
            self.close_connection = True
            return
        h = hashlib.sha256()
        n = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                left = size
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    h.update(chunk)
                    n += len(chunk)
                    left -= len(chunk)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                h.update(chunk)
                n += len(chunk)
                left -= len(chunk)
        self._reply(200, json.dumps({"sha256": h.hexdigest(), "length": n}).encode(), "application/json")


class Upstream(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name="upstream", tls_cert=None):
        super().__init__(("127.0.0.1", 0), UpstreamHandler)
        self.name = name
        self.port = self.server_address[1]
        self.sse_gate = threading.Event()
        self.hang_started = threading.Event()
        self.download_broken = threading.Event()  # a /download whose connection broke
        self.download_sent = 0  # bytes /download has handed to its socket so far
        self.ignoring_body = threading.Event()
        self.release_body = threading.Event()
        self._patterns = {}
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls_cert)
            self.socket = ctx.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def pattern(self, n):
        if n not in self._patterns:
            self._patterns[n] = pattern_bytes(n)
        return self._patterns[n]

    def close(self):
        self.shutdown()
        self.server_close()


def make_cert(dirpath, cn="127.0.0.1"):
    key = os.path.join(dirpath, "key.pem")
    cert = os.path.join(dirpath, "cert.pem")
    der = os.path.join(dirpath, "cert.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", f"/CN={cn}", "-addext", f"subjectAltName=IP:{cn}"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", der], check=True, capture_output=True)
    return cert, key, der


class WsEcho:
    """A websocket echo upstream (python3-websockets) in a thread of its own."""

    def __init__(self):
        import asyncio
        import websockets
        self.port = free_port()
        ready = threading.Event()

        async def echo(ws, path=None):
            async for m in ws:
                await ws.send(m)

        async def run():
            async with websockets.serve(echo, "127.0.0.1", self.port, compression=None):
                ready.set()
                await asyncio.Future()

        threading.Thread(target=lambda: asyncio.run(run()), daemon=True).start()
        ready.wait(WAIT)


class StatsdSink:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.lines = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(65536)
            except OSError:
                return
            self.lines += data.decode().splitlines()


class TinyProxy(Proc):
    def __init__(self):
        self.port = free_port()
        d = tempfile.mkdtemp(prefix="zephlin-tinyproxy.")
        self.logfile = os.path.join(d, "tinyproxy.log")
        conf = os.path.join(d, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                    f"LogFile \"{self.logfile}\"\nLogLevel Connect\nAllow 127.0.0.1\n")
        exe = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        super().__init__([exe, "-d", "-c", conf], name="tinyproxy")
        wait_for(lambda: port_open(self.port) or not self.alive(), "tinyproxy to listen")
        assert self.alive(), self.stderr()

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()
        except FileNotFoundError:
            return ""
