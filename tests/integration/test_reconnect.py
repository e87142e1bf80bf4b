"""zephlin client --reconnect against a real server that goes away and comes back."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Upstream, wait_for  # noqa: E402
from operations_support import Client, Server, answers, free_port  # noqa: E402

RECONNECT_IN = re.compile(r'msg="Tunnel ended; reconnecting in ([0-9.]+)s" attempt=(\d+) error=')


class Reconnect(unittest.TestCase):
    def setUp(self):
        self.up = Upstream("app")
        self.addCleanup(self.up.close)

    def start(self, port=None, **kw):
        server = Server(port=port, **kw)
        self.addCleanup(server.kill)
        return server

    def client(self, server, *args, **kw):
        c = Client(f"ws://127.0.0.1:{server.port}", f"app.test=127.0.0.1:{self.up.port}",
                   args=("--insecure", "--reconnect", *args), **kw)
        self.addCleanup(c.kill)
        return c

    def test_server_restart_public_url_answers_again(self):
        server = self.start()
        client = self.client(server)
        self.assertTrue(answers(server.port, host="app.test"))

        killed = time.monotonic()
        server.kill()
        # The client keeps dialling the empty port, each attempt logged with its wait and reason.
        wait_for(lambda: len(RECONNECT_IN.findall(client.stderr())) >= 2, "two logged reconnect attempts")
        again = self.start(port=server.port)
        listening = time.monotonic()
        wait_for(lambda: answers(again.port, host="app.test"), "the public URL to answer again")
        answered = time.monotonic()
        # A measurement for the record, not a target.
        print(f"\nreconnect: public URL answered {answered - listening:.2f}s after the new server listened "
              f"({answered - killed:.2f}s after the old one was killed)", file=sys.stderr)

        self.assertTrue(client.alive(), client.stderr())
        attempts = RECONNECT_IN.findall(client.stderr())
        numbers = [int(n) for _, n in attempts]
        self.assertEqual(numbers, list(range(2, 2 + len(numbers))), client.stderr())
        waits = [float(w) for w, _ in attempts]
        self.assertTrue(all(0 < w <= 30 for w in waits), waits)
        self.assertIn('error="dial tcp 127.0.0.1:', client.stderr())
        # Info records reach stderr with the log's next flush, a moment after the tunnel is up.
        wait_for(lambda: client.stderr().count("Tunnel connected to") == 2, "the second connect logged")
        self.assertEqual(client.stderr().count("Tunnel connected to"), 2)

    def test_drop_all_sessions_is_honoured_at_once(self):
        server = self.start()
        client = self.client(server)
        self.assertEqual(server.control("DELETE", "/internal/sessions")[0], 204)
        client.wait_connected(2)
        self.assertIn('msg="Tunnel closed by the server for a reconnect; reconnecting now" attempt=2', client.stderr())
        self.assertNotRegex(client.stderr(), RECONNECT_IN)
        wait_for(lambda: answers(server.port, host="app.test"), "the public URL after the reconnect")

    def test_refused_handshake_still_ends_with_41(self):
        server = self.start()
        client = self.client(server, token="wrong", wait_connected=False)
        self.assertEqual(client.wait(), 41, client.stderr())
        self.assertIn("Error:\nwebsocket: bad handshake", client.stderr())
        self.assertNotRegex(client.stderr(), RECONNECT_IN)

    def test_without_the_flag_the_client_ends_with_its_tunnel(self):
        server = self.start()
        client = Client(f"ws://127.0.0.1:{server.port}", f"127.0.0.1:{self.up.port}", args=("--insecure",))
        self.addCleanup(client.kill)
        self.assertEqual(server.control("DELETE", "/internal/sessions")[0], 204)
        self.assertEqual(client.wait(), 1, client.stderr())
        self.assertEqual(client.stderr().count("Tunnel connected to"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
