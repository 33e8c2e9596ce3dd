#!/usr/bin/env python3
"""vpnpick through the real platform: OpenVPN, sudo and bash in a terminal.

A throwaway OpenVPN server listens on 127.0.0.1 with `dev null`. In private
namespaces (see ./ns) /etc/openvpn holds a Debian-like layout plus a client
configuration for that server, and a user exists who may run openvpn through
sudo with a password. In a pseudo-terminal that user runs vpnpick, chooses the
client configuration, types the password, waits for the tunnel, presses
Ctrl-C, talks to the bash that follows and leaves it. Once with the machine's
/bin/sh, once with bash as /bin/sh.

usage: platform_test.py path/to/vpnpick   (needs openvpn, sudo, openssl)
Only real root can make a user whom the real sudo believes: run by anyone
else, it says so and exits 77, a skip.
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NS = os.path.join(HERE, "ns")
BINARY = ""  # set from the command line
USER, UID, PASSWORD = "vpnpicker", 4321, "correct horse"
CLIENT = "de-loopback.ovpn"
WAIT = 30  # seconds, for any one thing to show up


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw).stdout


def certificates(d):
    """A CA and a server and a client certificate signed by it, in d."""
    def key(name):
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "%s/%s.key" % (d, name)]
    sh("openssl", "req", "-x509", *key("ca"), "-out", d + "/ca.crt", "-days", "1",
       "-subj", "/CN=vpnpick test CA")
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        sh("openssl", "req", *key(name), "-out", "%s/%s.csr" % (d, name), "-subj", "/CN=" + name)
        with open("%s/%s.ext" % (d, name), "w") as f:
            f.write("extendedKeyUsage=%s\nkeyUsage=digitalSignature\n" % usage)
        sh("openssl", "x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", d + "/ca.crt",
           "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "1",
           "-extfile", "%s/%s.ext" % (d, name), "-out", "%s/%s.crt" % (d, name))


def freeport():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def inline(d, tag, name):
    with open(os.path.join(d, name)) as f:
        return "<%s>\n%s</%s>\n" % (tag, f.read(), tag)


def etccopy(top, name, line):
    """A copy of /etc/NAME with line added, owned and moded as the original."""
    orig = "/etc/" + name
    copy = os.path.join(top, "etc-" + name)
    shutil.copyfile(orig, copy)
    with open(copy, "a") as f:
        f.write(line + "\n")
    st = os.stat(orig)
    os.chown(copy, st.st_uid, st.st_gid)
    os.chmod(copy, st.st_mode & 0o7777)
    return ["--bind", copy, orig]


class Terminal:
    """The master side of a pseudo-terminal (or any output), read with deadlines."""

    def __init__(self, fd, pid):
        self.fd, self.pid, self.seen, self.at = fd, pid, b"", 0

    def expect(self, pattern, what, lines=None):
        """Waits until the output shows pattern. Where the program's own
        output is awaited, lines says what each whole line before it must
        be, and one that is not fails at once, not at the time limit."""
        deadline = time.monotonic() + WAIT
        regex = re.compile(pattern)
        while True:
            m = regex.search(self.seen, self.at)
            if m:
                self.at = m.end()
                return m
            if lines:
                for line in self.seen[self.at:].splitlines(keepends=True):
                    if line.endswith(b"\r\n") and not re.fullmatch(lines, line):
                        raise AssertionError("waiting for %s, the program showed instead: %r;"
                                             " all it showed:\n%r" % (what, line, self.seen))
            left = deadline - time.monotonic()
            ready = select.select([self.fd], [], [], max(0, left))[0] if left > 0 else []
            if not ready:
                raise AssertionError("waited %ds for %s (%r); what it showed:\n%s"
                                     % (WAIT, what, pattern, self.seen[-3000:].decode("utf-8", "replace")))
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: every process has closed the terminal
                chunk = b""
            if not chunk:
                raise AssertionError("output closed while waiting for %s; what it showed:\n%s"
                                     % (what, self.seen[-3000:].decode("utf-8", "replace")))
            self.seen += chunk

    def exact(self, want, what):
        """Waits until the output shows want next, failing at the first byte
        that differs."""
        deadline = time.monotonic() + WAIT
        while True:
            got = self.seen[self.at:self.at + len(want)]
            if got == want:
                self.at += len(want)
                return
            if not want.startswith(got):
                raise AssertionError("waiting for %s:\nwant %r\ngot  %r" % (what, want, got))
            left = deadline - time.monotonic()
            ready = select.select([self.fd], [], [], max(0, left))[0] if left > 0 else []
            try:
                chunk = os.read(self.fd, 65536) if ready else b""
            except OSError:  # EIO: every process has closed the terminal
                chunk = b""
            if not chunk:
                raise AssertionError("waited for %s:\nwant %r\ngot  %r (and no more%s)"
                                     % (what, want, got, "" if ready else " in %ds" % WAIT))
            self.seen += chunk

    def type(self, data):
        os.write(self.fd, data)

    def status(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = 0
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        raise AssertionError("vpnpick did not end within %ds" % WAIT)


class RealPlatform(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vpnpick-platform.")
        self.addCleanup(shutil.rmtree, self.top)
        os.chmod(self.top, 0o755)
        certs = os.path.join(self.top, "certs")
        os.mkdir(certs, 0o700)
        certificates(certs)
        port = freeport()
        with open(os.path.join(certs, "server.conf"), "w") as f:
            f.write("dev null\nproto udp\nlocal 127.0.0.1\nport %d\ntls-server\ndh none\n"
                    "verb 3\n" % port + inline(certs, "ca", "ca.crt")
                    + inline(certs, "cert", "server.crt") + inline(certs, "key", "server.key"))
        self.server = subprocess.Popen(["openvpn", "--config", "server.conf"], cwd=certs,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.kill)
        Terminal(self.server.stdout.fileno(), 0).expect(rb"link local", "the OpenVPN server")

        # Laid out as Debian's openvpn package leaves it, plus two configurations.
        self.etc = os.path.join(self.top, "etc-openvpn")
        for d in ("", "client", "server"):
            os.mkdir(os.path.join(self.etc, d))
        with open(os.path.join(self.etc, "update-resolv-conf"), "w") as f:
            f.write("#!/bin/sh\n# stands in for Debian's script; never run here\n")
        with open(os.path.join(self.etc, CLIENT), "w") as f:
            f.write("client\ndev null\nproto udp\nremote 127.0.0.1 %d\nnobind\n"
                    "remote-cert-tls server\nverb 3\n" % port + inline(certs, "ca", "ca.crt")
                    + inline(certs, "cert", "client.crt") + inline(certs, "key", "client.key"))
        with open(os.path.join(self.etc, "us-elsewhere.ovpn"), "w") as f:
            f.write("client\ndev tun\nremote 127.0.0.1 9\n")

        self.home = os.path.join(self.top, "home")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, UID, UID)
        shutil.copy(BINARY, os.path.join(self.top, "vpnpick"))
        crypted = sh("openssl", "passwd", "-6", PASSWORD).decode().strip()
        self.mounts = (
            etccopy(self.top, "passwd", "%s:x:%d:%d::%s:/bin/bash" % (USER, UID, UID, self.home))
            + etccopy(self.top, "group", "%s:x:%d:" % (USER, UID))
            + etccopy(self.top, "shadow", "%s:%s:20000:0:99999:7:::" % (USER, crypted))
            + etccopy(self.top, "sudoers", "%s ALL=(root) /usr/sbin/openvpn" % USER)
            # sudo keeps lecture and timestamp files; they end with the namespace.
            + ["--tmpfs", "/var/lib/sudo"])

    def launch(self, extra):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.fchown(0, UID, UID)  # a user owns the terminal they log in on
                env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "USER": USER,
                       "LOGNAME": USER, "SHELL": "/bin/bash", "TERM": "xterm", "LANG": "C.UTF-8"}
                os.execve(NS, [NS, "--etc-openvpn", "dir:" + self.etc] + self.mounts + extra
                          + ["--", "setpriv", "--reuid=%d" % UID, "--regid=%d" % UID,
                             "--init-groups", os.path.join(self.top, "vpnpick")], env)
            finally:
                os._exit(127)
        term = Terminal(fd, pid)

        def stop():
            if term.pid:
                os.killpg(term.pid, signal.SIGKILL)  # the namespace and all in it go too
                os.waitpid(term.pid, 0)
            os.close(fd)
        self.addCleanup(stop)
        return term

    def connect(self, extra):
        term = self.launch(extra)
        menu = term.expect(rb"(?s)\A(.*)Type the number of the server to connect to:\r\n>",
                           "the menu and the prompt",
                           lines=rb"\x1b\[0m\d+:\x1b\[0m\x1b\[4m[^\x1b]*\x1b\[0m \xe2\x80\x94 \x1b\[1m[^\r\n]*\r\n"
                           rb"|Type the number of the server to connect to:\r\n").group(1)
        number = re.search(rb"\x1b\[0m(\d+):\x1b\[0m\x1b\[4m" + re.escape(CLIENT.encode())
                           + rb"\x1b\[0m \xe2\x80\x94 \x1b\[1mGermany\r\n", menu)
        self.assertTrue(number, "the client configuration is not in the menu:\n%r" % menu)
        self.assertEqual(len(re.findall(rb"\x1b\[0m\d+:", menu)), 7, "menu lines in\n%r" % menu)
        term.type(number.group(1) + b"\n")
        # The terminal echoes the number typed, then the program answers.
        term.exact(number.group(1) + b"\r\nAttempting to connect to: " + number.group(1) + b" \x1b[4m"
                   + CLIENT.encode() + b"\x1b[0m \r\n\r\n", "the number typed, then the echo line")
        term.expect(rb"password for " + USER.encode(), "sudo's password prompt")
        term.type(PASSWORD.encode() + b"\n")
        term.expect(rb"Initialization Sequence Completed", "the tunnel")
        term.type(b"\x03")
        term.expect(rb"SIGINT\[hard,\] received, process exiting", "openvpn ending")
        # Typed before bash reads the terminal, a line would be lost with sudo's pty.
        term.expect(USER.encode() + rb"@[^\r\n]*\$ ", "the prompt of bash")
        term.type(b'echo "sum=$((6*7)) flags=$- user=$(id -un) tty=$(tty)"\n')
        answer = term.expect(rb"sum=42 flags=(\S*) user=(\S+) tty=(\S+)", "bash answering")
        self.assertIn(b"i", answer.group(1), "bash is not interactive")
        self.assertEqual(answer.group(2), USER.encode())
        self.assertTrue(answer.group(3).startswith(b"/dev/pts/"), answer.group(3))
        term.type(b"exit\n")
        self.assertEqual(term.status(), 0, "exit status of vpnpick")

    def test_with_the_machines_sh(self):
        self.connect([])

    def test_with_bash_as_sh(self):
        self.connect(["--bind", "/usr/bin/bash", os.path.realpath("/bin/sh")])


# What a skip tells a user to type: it gives the builds back to the user.
ROOTHINT = "run every test, these too, from the source tree as root: sudo ./dev test"

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("SKIP: the real sudo and openvpn need real root, to add a user to sudoers and"
              " open a tunnel; %s" % ROOTHINT)
        sys.exit(77)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
