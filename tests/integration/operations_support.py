"""Support for the tests of running zephlin for real: servers that can be started again on the
same port, clients, plain and TLS requests, and a test CA made with openssl at test time."""
import http.client
import os
import socket
import ssl
import subprocess
import tempfile
import time

from e2e_support import BINARY, WAIT, Proc, free_port, port_open, wait_for

CONTROL_TOKEN = "control-token"
TUNNEL_TOKEN = "tunnel-token"


class Server(Proc):
    """zephlin server on 127.0.0.1:port (a fresh port unless given), waited for until it listens."""

    def __init__(self, port=None, args=(), token=TUNNEL_TOKEN, tls=None, wait=True):
        self.port = port or free_port()
        self.tls = tls  # a TestCa leaf (cert, key) pair, or None
        env = {"TUNNELS_MIDDLEWARE_AUTH_TOKEN": CONTROL_TOKEN, "VELMOR_PLATFORM_STATSD_HOST": "127.0.0.1"}
        for name in ("TOKEN", "PORT"):
            os.environ.pop(name, None)
        tok = ["--token", token] if token else []
        tls_args = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        super().__init__([BINARY, "server", "--control-addr", "127.0.0.1", "--port", str(self.port), *tok,
                          *tls_args, *args], env=env, name="server")
        if wait:
            wait_for(lambda: port_open(self.port) or not self.alive(), "the server to listen")
            assert self.alive(), self.stderr()

    def control(self, method, path, tls=None):
        status, _, body = get(self.port, path, method=method, tls=tls,
                              headers={"Authorization": f"Bearer {CONTROL_TOKEN}"})
        return status, body


class Client(Proc):
    def __init__(self, url, upstream, args=(), token=TUNNEL_TOKEN, wait_connected=True):
        tok = ["--token", token] if token else []
        super().__init__([BINARY, "client", "--url", url, "--upstream", upstream, *tok, *args], name="client")
        if wait_connected:
            self.wait_connected()

    def wait_connected(self, count=1):
        wait_for(lambda: self.stderr().count("Tunnel connected to") >= count or not self.alive(),
                 f"the client to connect ({count})")
        assert self.alive(), self.stderr()


def get(port, path, host=None, method="GET", headers=None, tls=None, timeout=WAIT):
    """One request; (status, headers, body). tls: an ssl.SSLContext for https."""
    if tls:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls)
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = dict(headers or {})
    if host:
        h["Host"] = host
    try:
        c.request(method, path, headers=h)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def answers(port, path="/", host=None, want=200, tls=None):
    """Whether a request gets the wanted status now (refused connections and errors count as no)."""
    try:
        return get(port, path, host=host, tls=tls, timeout=2)[0] == want
    except (OSError, http.client.HTTPException):
        return False


class TestCa:
    """A certificate authority made with openssl in a temporary folder; issues leaf certificates
    for 127.0.0.1 and localhost."""

    def __init__(self, name="Zephlin Test CA"):
        self.dir = tempfile.mkdtemp(prefix="zephlin-ca.")
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", f"/CN={name}",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self._serial = 0

    def _run(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def issue(self, cn="127.0.0.1"):
        """A new leaf (cert path, key path), each call with its own key and serial."""
        self._serial += 1
        base = os.path.join(self.dir, f"leaf{self._serial}")
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        self._run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key",
                  "-out", base + ".csr", "-subj", f"/CN={cn}")
        self._run("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key,
                  "-set_serial", str(1000 + self._serial), "-days", "2", "-extfile", ext, "-out", base + ".pem")
        return base + ".pem", base + ".key"

    def context(self):
        """A client context that trusts only this CA."""
        ctx = ssl.create_default_context(cafile=self.cert)
        return ctx


def peer_serial(port, ctx):
    """The serial number of the certificate the server at port presents, verified with ctx."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return int(s.getpeercert()["serialNumber"], 16)
