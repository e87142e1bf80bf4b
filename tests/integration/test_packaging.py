#!/usr/bin/env python3
"""`make install` into a temporary prefix and `make deb`, with the program the suite built: what
lands where, that the installed program and completions work, and that the units say what they
should."""
import configparser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, SOURCE_DIR, WAIT

UNIT_TIMEOUT = 4 * WAIT  # make and dpkg-deb, not the program, take the time here


def make(*args):
    p = subprocess.run(["make", "--no-print-directory", "-C", SOURCE_DIR, f"BINARY={BINARY}", *args],
                       capture_output=True, text=True, timeout=UNIT_TIMEOUT)
    assert p.returncode == 0, f"make {' '.join(args)}: {p.returncode}\n{p.stdout}\n{p.stderr}"
    return p.stdout


def read_unit(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    with open(path) as f:
        parser.read_file(f)
    return parser


def files_under(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


EXPECTED = {
    "bin/zephlin",
    "share/bash-completion/completions/zephlin",
    "share/zsh/vendor-completions/_zephlin",
    "share/fish/vendor_completions.d/zephlin.fish",
    "lib/systemd/system/zephlin-server.service",
    "lib/systemd/system/zephlin-client.service",
    "share/doc/zephlin/README.md",
    "share/doc/zephlin/server.env.example",
    "share/doc/zephlin/client.env.example",
}


def version_lines(binary):
    out = subprocess.run([binary, "version"], capture_output=True, text=True, timeout=WAIT).stdout
    return [line for line in out.splitlines() if line.startswith(("Version:", "Git Commit:"))]


class Install(unittest.TestCase):
    def check_units(self, root, prefix):
        cases = [
            ("server", "/etc/zephlin/token", "/etc/zephlin/server.env", "$ZEPHLIN_SERVER_ARGS"),
            ("client", "/etc/zephlin/client-token", "/etc/zephlin/client.env", "$ZEPHLIN_CLIENT_ARGS"),
        ]
        for mode, token, envfile, args in cases:
            with self.subTest(mode=mode):
                unit = read_unit(os.path.join(root, f"lib/systemd/system/zephlin-{mode}.service"))
                service = unit["Service"]
                self.assertEqual(service["ExecStart"], f"{prefix}/bin/zephlin {mode} --token-from %d/token {args}")
                self.assertEqual(service["LoadCredential"], f"token:{token}")
                self.assertEqual(service["EnvironmentFile"], envfile)
                self.assertEqual(service["Restart"], "always")
                self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")

    def test_install_into_a_prefix_and_below_a_staging_root(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                # name, PREFIX, DESTDIR, where the prefix's files end up
                ("prefix", os.path.join(tmp, "prefix"), "", os.path.join(tmp, "prefix")),
                ("staged", "/opt/zephlin", os.path.join(tmp, "stage"), os.path.join(tmp, "stage/opt/zephlin")),
            ]
            for name, prefix, destdir, root in cases:
                with self.subTest(name):
                    make("install", f"PREFIX={prefix}", f"DESTDIR={destdir}")
                    self.assertEqual(files_under(root), EXPECTED)
                    installed = os.path.join(root, "bin/zephlin")
                    self.assertTrue(os.access(installed, os.X_OK))
                    self.assertEqual(version_lines(installed), version_lines(BINARY))
                    self.check_units(root, prefix)
            root = os.path.join(tmp, "prefix")
            self.check_completions(root)
            if shutil.which("systemd-analyze"):
                units = [os.path.join(root, f"lib/systemd/system/zephlin-{m}.service") for m in ("server", "client")]
                p = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True,
                                   timeout=UNIT_TIMEOUT)
                self.assertEqual((p.returncode, p.stderr), (0, ""))

    def check_completions(self, root):
        script = f"""
source "{root}/share/bash-completion/completions/zephlin"
COMP_WORDS=(zephlin '')
COMP_CWORD=1
_zephlin
echo "${{COMPREPLY[*]}}"
"""
        p = subprocess.run(["bash", "--noprofile", "--norc", "-c", script], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual((p.stderr, p.stdout.strip()), ("", "client completion help server version"))
        with open(os.path.join(root, "share/zsh/vendor-completions/_zephlin")) as f:
            self.assertTrue(f.readline().startswith("#compdef zephlin"))
        with open(os.path.join(root, "share/fish/vendor_completions.d/zephlin.fish")) as f:
            self.assertIn("complete -c zephlin", f.read())

    def test_relative_prefix_is_refused(self):
        p = subprocess.run(["make", "--no-print-directory", "-C", SOURCE_DIR, f"BINARY={BINARY}", "install",
                            "PREFIX=relative/dir"], capture_output=True, text=True, timeout=UNIT_TIMEOUT)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("PREFIX must be an absolute path", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(SOURCE_DIR, "relative")))


class Deb(unittest.TestCase):
    def test_deb_contents_and_control(self):
        with tempfile.TemporaryDirectory() as tmp:
            deb = make("deb", f"DEB_DIR={tmp}").strip().splitlines()[-1]
            self.assertTrue(deb.endswith(".deb") and os.path.exists(deb), deb)

            listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
            files = {}
            for line in listing.splitlines():
                fields = line.split(maxsplit=5)
                if not fields[0].startswith("d"):
                    files[fields[5].removeprefix("./")] = (fields[0], fields[1])
            self.assertEqual(set(files), {"usr/" + f for f in EXPECTED})
            self.assertEqual(files["usr/bin/zephlin"], ("-rwxr-xr-x", "root/root"))
            self.assertEqual(files["usr/lib/systemd/system/zephlin-server.service"], ("-rw-r--r--", "root/root"))

            def field(name):
                return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                                      check=True).stdout.strip()
            version = re.search(r"^Version: (.*)$", "\n".join(version_lines(BINARY)), re.M).group(1)
            self.assertEqual(field("Package"), "zephlin")
            self.assertEqual(field("Version"), version)
            depends = field("Depends")
            for lib in ("libssl3", "libprometheus-cpp-core1.0", "libboost-url1.81.0", "libc6"):
                self.assertIn(lib, depends)

            # The packed program (stripped) runs, and its units name it where the package puts it.
            subprocess.run(["dpkg-deb", "-x", deb, os.path.join(tmp, "x")], check=True)
            packed = os.path.join(tmp, "x/usr/bin/zephlin")
            self.assertEqual(version_lines(packed), version_lines(BINARY))
            unit = read_unit(os.path.join(tmp, "x/usr/lib/systemd/system/zephlin-client.service"))
            self.assertTrue(unit["Service"]["ExecStart"].startswith("/usr/bin/zephlin client "))


if __name__ == "__main__":
    unittest.main()
