"""TLS on the server's listeners: wss:// tunnels and https:// public requests without a proxy in
front, the client's --ca-file, and the certificate re-read on SIGHUP. The CAs are made here."""
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Upstream, wait_for  # noqa: E402
from operations_support import Client, Server, TestCa, answers, get, peer_serial  # noqa: E402


class TlsListener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCa("Zephlin Test CA")
        cls.other_ca = TestCa("Some Other CA")

    def setUp(self):
        self.up = Upstream("app")
        self.addCleanup(self.up.close)

    def server(self, leaf, args=()):
        s = Server(tls=leaf, args=args)
        self.addCleanup(s.kill)
        return s

    def client(self, server, ca_file, **kw):
        c = Client(f"wss://127.0.0.1:{server.port}", f"app.test=127.0.0.1:{self.up.port}",
                   args=("--ca-file", ca_file), **kw)
        self.addCleanup(c.kill)
        return c

    def test_wss_tunnel_and_https_requests_with_the_test_ca(self):
        server = self.server(self.ca.issue())
        client = self.client(server, self.ca.cert)
        self.assertNotIn("Warning: running in insecure mode", client.stderr())
        status, headers, body = get(server.port, "/hello", host="app.test", tls=self.ca.context())
        self.assertEqual((status, body), (200, b"app /hello"))
        self.assertEqual(headers.get("upstream-alive"), "true")
        # The control API is on the same TLS listener.
        self.assertEqual(server.control("GET", "/internal/domains", tls=self.ca.context())[0], 200)
        # Plain HTTP to a TLS listener gets no answer but does not disturb the tunnel.
        self.assertFalse(answers(server.port, host="app.test"))
        self.assertTrue(answers(server.port, host="app.test", tls=self.ca.context()))

    def test_a_server_of_another_ca_is_refused(self):
        cases = [("client trusts another CA", self.ca.issue(), self.other_ca.cert),
                 ("server certificate of another CA", self.other_ca.issue(), self.ca.cert)]
        for name, leaf, ca_file in cases:
            with self.subTest(name):
                server = self.server(leaf)
                client = self.client(server, ca_file, wait_connected=False)
                self.assertEqual(client.wait(), 1, client.stderr())
                err = client.stderr()
                self.assertIn("Error:\ntls: failed to verify certificate", err)
                self.assertNotIn("Tunnel connected to", err)

    def test_unreadable_ca_file_is_an_error(self):
        server = self.server(self.ca.issue())
        client = self.client(server, os.path.join(self.ca.dir, "missing.pem"), wait_connected=False)
        self.assertEqual(client.wait(), 1, client.stderr())
        self.assertIn("Error:\ntls: CA file ", client.stderr())

    def test_sighup_rereads_the_certificate(self):
        first = self.ca.issue()
        work = os.path.join(self.ca.dir, "served")
        os.makedirs(work, exist_ok=True)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        shutil.copy(first[0], cert)
        shutil.copy(first[1], key)
        server = self.server((cert, key))
        client = self.client(server, self.ca.cert)
        before = peer_serial(server.port, self.ca.context())

        # A broken file is refused and the certificate loaded before stays.
        with open(cert, "w") as f:
            f.write("not a certificate\n")
        os.kill(server.p.pid, signal.SIGHUP)
        server_log = wait_for(lambda: "re-reading the TLS files failed" in server.stderr() and server.stderr(),
                              "the failed reload")
        self.assertIn('"level":"error"', server_log)
        self.assertEqual(peer_serial(server.port, self.ca.context()), before)

        second = self.ca.issue()
        shutil.copy(second[0], cert)
        shutil.copy(second[1], key)
        os.kill(server.p.pid, signal.SIGHUP)
        wait_for(lambda: "TLS certificate and key re-read" in server.stderr(), "the reload")
        self.assertNotEqual(peer_serial(server.port, self.ca.context()), before)
        # The tunnel made before the reload still carries requests, and a new client connects.
        self.assertTrue(client.alive(), client.stderr())
        self.assertTrue(answers(server.port, host="app.test", tls=self.ca.context()))
        self.client(server, self.ca.cert)

    def test_tls_flags_go_together(self):
        cert, key = self.ca.issue()
        for args in (["--tls-cert", cert], ["--tls-key", key]):
            with self.subTest(args=args):
                s = Server(args=args, wait=False)
                self.addCleanup(s.kill)
                self.assertEqual(s.wait(), 1, s.stderr())
                self.assertIn("--tls-cert and --tls-key must be given together", s.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
