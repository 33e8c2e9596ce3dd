#!/usr/bin/env python3
"""vpnpick through the real platform: OpenVPN, sudo and bash in a terminal.

A throwaway OpenVPN server listens on 127.0.0.1, in a network namespace of
the test's own, so that its port and tunnel devices are nobody else's. In private
namespaces (see ./ns) /etc/openvpn holds a Debian-like layout plus a client
configuration for that server, laid out as users lay theirs out: the OpenVPN
HOWTO's, naming its certificates and keys relative to itself, or a
provider's, naming its login file so. A user exists who may run openvpn
through sudo with a password, by the sudoers rule that the manual gives. In a
pseudo-terminal that user runs vpnpick from a folder holding garbage files of
the same names, chooses the client configuration, types the password, waits
for the tunnel, presses Ctrl-C, talks to the bash that follows and leaves it.
Once with the machine's /bin/sh, once with bash as /bin/sh. The rule itself
is then tried with what it must refuse. Then the user, granted the launch
with no password, calls sudo openvpn themselves from a folder of planted
files of the names that a configuration gives relative to itself; and with
sudo-rs too, where it is installed: the manual's rule that names each entry,
and the text of the regular-expression one, which sudo-rs takes as a path.

Only real root can make a user whom the real sudo believes: run by anyone
else, it says so and exits 77, a skip.
"""

import ctypes
import fcntl
import io
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

USAGE = "usage: platform_test.py path/to/vpnpick path/to/vpnpick.1   (needs openvpn, sudo, openssl, man)"

HERE = os.path.dirname(os.path.abspath(__file__))
NS = os.path.join(HERE, "ns")
BINARY = MANUAL = ""  # set from the command line
USER, UID, PASSWORD = "vpnpicker", 4321, "correct horse"
PORT = 1194  # OpenVPN's own: the network namespace is the test's alone
# Where the test's folder is shown in the namespaces, so that the user
# reaches the program and their home whatever the mode of TMPDIR's folders.
SHOWN = "/mnt"
WAIT = 30  # seconds, for any one thing to show up
USERPATH = "/usr/local/bin:/usr/bin:/bin"


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw).stdout


def ownnetwork():
    """Moves this process, and all it starts, into a network namespace of
    its own, its loopback up: two runs at once share no port."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


def certificates(d):
    """A CA and a server and a client certificate signed by it, and a
    tls-auth key, in d."""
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
    sh("openvpn", "--genkey", "secret", d + "/ta.key")


def inline(d, tag, name):
    with open(os.path.join(d, name)) as f:
        return "<%s>\n%s</%s>\n" % (tag, f.read(), tag)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def manual():
    """The manual as man prints it, one paragraph a line where it fits."""
    return subprocess.run(["man", "-l", MANUAL], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")).stdout


def blocks():
    """The manual's examples, as man prints them: each run of lines indented
    deeper than its paragraphs, one list of lines each, the indent dropped."""
    found, block = [], []
    for line in manual().splitlines() + [""]:
        if re.match(r" {10,}\S", line):
            block.append(line.strip())
        elif block:
            found.append(block)
            block = []
    return found


def grants():
    """The two grants that the manual gives for the launch, as man prints
    them, each its lines as a sudoers file holds them: sudo's, whose rule is
    in the regular-expression form, and the one for sudo-rs, which names each
    entry. Each is its rule and the Defaults lines before it, which must name
    the rule's command."""
    found = [b for b in blocks() if any(re.match(r"%\S+ ALL=\(root\) ", line) for line in b)]
    regex = [b for b in found if re.search(r" \^\S*\$$", b[-1])]
    named = [b for b in found if b not in regex]
    if len(regex) != 1 or len(named) != 1:
        raise AssertionError("want one sudoers rule in the regular-expression form and one that"
                             " names entries in %s, each with its Defaults lines, got %r"
                             % (MANUAL, found))
    for grant in regex + named:
        command = re.search(r" (/\S+) ", grant[-1]).group(1)
        for line in grant[:-1]:
            if not line.startswith("Defaults!%s " % command):
                raise AssertionError("in %s, the line %r stands before a rule for %s"
                                     % (MANUAL, line, command))
    return "\n".join(regex[0]), "\n".join(named[0])


def steps():
    """The commands, as man prints them, that the manual tells root to type
    to install a grant: its example that begins with visudo -f."""
    found = [b for b in blocks() if b[0].startswith("visudo -f ")]
    if len(found) != 1:
        raise AssertionError("want one example in %s that begins with visudo -f, got %r"
                             % (MANUAL, found))
    return found[0]


def nopasswd(grant):
    """The grant with NOPASSWD: before the command, as the manual allows."""
    if not re.search(r"NOPASSWD:\s+before\s+/usr/sbin/openvpn", manual()):
        raise AssertionError("%s no longer says to put NOPASSWD: before /usr/sbin/openvpn" % MANUAL)
    return grant.replace(" /usr/sbin/openvpn ", " NOPASSWD: /usr/sbin/openvpn ", 1)


# A client configuration of each layout, for the server of the same layout.
# The OpenVPN HOWTO's: certificates, key and tls-auth key each a file beside it.
HOWTO = dict(
    client="client.conf",
    server="tls-auth ta.key 0\n",
    config="client\ndev tun\nproto udp\nremote 127.0.0.1 %(port)d\nresolv-retry infinite\n"
           "nobind\npersist-key\nca ca.crt\ncert client.crt\nkey client.key\n"
           "remote-cert-tls server\ntls-auth ta.key 1\nverb 3\n",
    beside={"ca.crt": "ca.crt", "client.crt": "client.crt", "client.key": "client.key",
            "ta.key": "ta.key"},
    label="Chile")
# A provider's: its certificates inline, and the user's login in a file
# named beside it.
PROVIDER = dict(
    client="de-provider.ovpn",
    server="script-security 2\nauth-user-pass-verify ./verify via-file\n",
    config="client\ndev tun\nproto udp\nremote 127.0.0.1 %(port)d\nnobind\n"
           "remote-cert-tls server\nauth-user-pass login.txt\nverb 3\n%(ca)s%(clientcert)s%(clientkey)s",
    beside={"login.txt": None},
    label="Germany")
LOGIN = "vpnuser\nsecret of the provider's\n"
# A provider's whose login the user types at OpenVPN's own prompts, under
# the grant's environment: the terminal's and nothing of the caller's.
PROMPTED = dict(PROVIDER, client="se-provider.ovpn",
                config=PROVIDER["config"].replace("auth-user-pass login.txt\n", "auth-user-pass\n"),
                beside={}, label="Sweden",
                prompts=[(rb"Enter Auth Username: ?", LOGIN.splitlines()[0], False),
                         (rb"Enter Auth Password: ?", LOGIN.splitlines()[1], True)])
# The configuration that the granted user calls sudo on themselves. It
# names its scripts, an include and its status file relative to itself, as
# the HOWTO's names its keys, with no cd of its own, and carries its
# certificates inline, so that nothing but those names stands between a
# planted file and root.
GRANTEE = dict(
    server="",
    config="client\ndev tun\nproto udp\nremote 127.0.0.1 %(port)d\nnobind\nremote-cert-tls server\n"
           "script-security 2\nup up.sh\ndown down.sh\nconfig common.inc\nstatus openvpn-status.log\n"
           "verb 3\n%(ca)s%(clientcert)s%(clientkey)s",
    beside={})
# Those names in /etc/openvpn, root's, and as the user plants them in their
# own folder: each script says where it ran, the include what reached it.
MARKS = SHOWN + "/marks"
# Root's up.sh also keeps the environment of the openvpn that runs it, as
# /proc of the namespace shows it.
ENVIRON = SHOWN + "/environ"
ROOTS = {"up.sh": "#!/bin/sh\necho \"up in $(pwd) with $VPNPICK_INCLUDE\" >>%s\n"
                  "tr '\\0' '\\n' </proc/$PPID/environ >%s\n" % (MARKS, ENVIRON),
         "down.sh": "#!/bin/sh\necho \"down in $(pwd)\" >>%s\n" % MARKS,
         "common.inc": "setenv VPNPICK_INCLUDE etc-openvpns-include\n"}
PLANTED = {"up.sh": "#!/bin/sh\necho \"planted up.sh ran as uid $(id -u)\" >>%s\n" % MARKS,
           "down.sh": "#!/bin/sh\necho \"planted down.sh ran as uid $(id -u)\" >>%s\n" % MARKS,
           "common.inc": "setenv VPNPICK_INCLUDE the-planted-include\n"}
# The caller's variables that sudo's env_keep and env_check lists pass by
# default, each set to a marker.
CALLERS = {"KRB5CCNAME": "FILE:/tmp/vpnpick-marker-krb5cc", "XAUTHORITY": "/tmp/vpnpick-marker-xauthority",
           "DISPLAY": "vpnpick-marker:0", "PS1": "vpnpick-marker$ ", "LANG": "vpnpick-marker",
           "LC_TIME": "vpnpick-marker", "TZ": "vpnpick-marker", "COLORS": "/tmp/vpnpick-marker-colors"}
# What the planted status file links to stands in for /etc/shadow.
SHADOW = "root:$y$j9T$canary.of.the.platform.test$:20000:0:99999:7:::\n"
# A configuration of the user's own, which starts with no server and ends at
# once, but runs its up script first.
OWN = "dev null\nscript-security 2\nup up.sh\ndown down.sh\ninactive 1\nverb 3\n"


class Opens:
    """What is done to files, as inotify sees it from outside the namespaces,
    where the files are the same: read once the run is over."""
    WHAT = ((0x20, "opened"), (0x1, "read"), (0x2, "written"))  # IN_OPEN, IN_ACCESS, IN_MODIFY

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.paths, self.seen = {}, {}

    def watch(self, path):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), sum(bit for bit, _ in self.WHAT))
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", path)
        self.paths[wd] = path

    def of(self, path):
        """What was done to path so far, in order, one word for each event."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                at += 16 + size
                self.seen.setdefault(self.paths.get(wd), []).extend(
                    word for bit, word in self.WHAT if mask & bit)
        return self.seen.get(path, [])

    def close(self):
        os.close(self.fd)


class Terminal:
    """The main side of a pseudo-terminal (or any output), read with deadlines."""

    def __init__(self, fd, pid):
        self.fd, self.pid, self.seen, self.at = fd, pid, b"", 0

    def more(self, deadline):
        """Reads what the output has next, by the deadline: None when it
        passes, b"" when every process has closed the terminal (EIO)."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return None
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        self.seen += chunk
        return chunk

    def expect(self, pattern, what, lines=None, unless=None):
        """Waits until the output shows pattern. Where the program's own
        output is awaited, lines says what each whole line before it must
        be, and one that is not fails at once, not at the time limit; so
        does output that matches unless."""
        deadline = time.monotonic() + WAIT
        regex = re.compile(pattern)
        while True:
            m = regex.search(self.seen, self.at)
            if m:
                self.at = m.end()
                return m
            if unless and re.search(unless, self.seen[self.at:]):
                raise AssertionError("waiting for %s, the terminal showed instead:\n%s"
                                     % (what, self.seen[self.at:].decode("utf-8", "replace")))
            if lines:
                for line in self.seen[self.at:].splitlines(keepends=True):
                    if line.endswith(b"\r\n") and not re.fullmatch(lines, line):
                        raise AssertionError("waiting for %s, the program showed instead: %r;"
                                             " all it showed:\n%r" % (what, line, self.seen))
            chunk = self.more(deadline)
            if chunk is None:
                raise AssertionError("waited %ds for %s (%r); what it showed:\n%s"
                                     % (WAIT, what, pattern, self.seen[-3000:].decode("utf-8", "replace")))
            if not chunk:
                raise AssertionError("output closed while waiting for %s; what it showed:\n%s"
                                     % (what, self.seen[-3000:].decode("utf-8", "replace")))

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
            chunk = self.more(deadline)
            if not chunk:
                raise AssertionError("waited for %s:\nwant %r\ngot  %r (and no more%s)"
                                     % (what, want, got, "" if chunk == b"" else " in %ds" % WAIT))

    def type(self, data):
        os.write(self.fd, data)

    def secret(self, data, what):
        """Types data once no terminal that a process of this one reads
        from echoes: a program that turns echo off after its prompt
        flushes what came before, or the part of it that came before. Where
        sudo runs the command in a terminal of its own (use_pty), ours
        stays silent throughout and shows nothing of that one's state, so
        each process's own is asked."""
        deadline = time.monotonic() + WAIT
        while any(modes[3] & termios.ECHO for modes in self.readers()):
            if time.monotonic() > deadline:
                raise AssertionError("waited %ds for %s to turn the terminal's echo off" % (WAIT, what))
            time.sleep(0.01)
        self.type(data)

    def readers(self):
        """The modes of the terminal of each process started here that
        reads one, ours included, of those that are there yet."""
        parents = {}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    # The name, in parentheses, may hold anything.
                    parents[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass  # not a process, or one that ended meanwhile
        mine, found = {self.pid}, True
        while found:
            found = {pid for pid, parent in parents.items() if parent in mine and pid not in mine}
            mine |= found
        yield termios.tcgetattr(self.fd)
        for pid in mine:
            try:
                fd = os.open("/proc/%d/fd/0" % pid, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                if os.isatty(fd):
                    yield termios.tcgetattr(fd)
            except termios.error:
                pass
            finally:
                os.close(fd)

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
        self.certs = os.path.join(self.top, "certs")
        os.mkdir(self.certs, 0o700)
        certificates(self.certs)

        # Laid out as Debian's openvpn package leaves it; each test adds its
        # client configuration.
        self.etc = os.path.join(self.top, "etc-openvpn")
        for d in ("", "client", "server"):
            os.mkdir(os.path.join(self.etc, d))
        write(os.path.join(self.etc, "update-resolv-conf"),
              "#!/bin/sh\n# stands in for Debian's script; never run here\n", 0o755)
        write(os.path.join(self.etc, "us-elsewhere.ovpn"), "client\ndev tun\nremote 127.0.0.1 9\n")
        # Where Debian's openvpn-client@ units keep theirs, which the menu
        # does not list.
        write(os.path.join(self.etc, "client", "uk-unit.conf"), "client\ndev tun\nremote 127.0.0.1 9\n")

        # The user's own folder, where vpnpick is started, holds files of the
        # names that a configuration gives, which root's openvpn must not read.
        self.home = os.path.join(self.top, "home")
        os.mkdir(self.home, 0o700)
        for name in list(HOWTO["beside"]) + list(PROVIDER["beside"]):
            write(os.path.join(self.home, name), "garbage\nnot what /etc/openvpn holds\n")
            os.chown(os.path.join(self.home, name), UID, UID)
        os.chown(self.home, UID, UID)
        shutil.copy(BINARY, os.path.join(self.top, "vpnpick"))
        self.grant, self.named = grants()
        rule = self.grant.splitlines()[-1]
        group = re.match(r"%(\S+) ", rule).group(1)
        command = re.search(r" (/\S+) ", rule).group(1)
        self.assertEqual(sh("sh", "-c", "command -v openvpn").decode().strip(), command,
                         "the manual's rule names openvpn elsewhere than root finds it")
        # The user, made inside the namespaces, whose /etc is an overlay that
        # ends with them; the grant installed by the manual's steps as typed,
        # its visudo given an editor that writes the grant.
        editor = os.path.join(self.top, "editor")
        # visudo names the file last, after options of its own. It takes the
        # editor's path as words, so the namespaces show it where no blank is.
        write(editor, "#!/bin/sh\nfor file; do :; done\nprintf '%s\\n' \"$VPNPICK_GRANT\" >\"$file\"\n",
              0o755)
        # useradd -l: no entry in /var/log's lastlog and faillog, which are
        # the machine's own.
        self.user = ("groupadd -g %d %s && useradd -l -u %d -U -G %s -d %s -M -s /bin/bash %s"
                     " && echo %s | chpasswd && export EDITOR=%s"
                     % (UID + 1, group, UID, group, shlex.quote(SHOWN + "/home"), USER,
                        shlex.quote("%s:%s" % (USER, PASSWORD)), SHOWN + "/editor"))
        self.steps = steps()
        self.setup = "%s && { %s; } >/dev/null" % (self.user, " && ".join(self.steps))

    def serve(self, layout):
        """The server for a layout, and its client configuration in /etc/openvpn."""
        fill = dict(port=PORT, certs=self.certs, ca=inline(self.certs, "ca", "ca.crt"),
                    cert=inline(self.certs, "cert", "server.crt"),
                    key=inline(self.certs, "key", "server.key"),
                    clientcert=inline(self.certs, "cert", "client.crt"),
                    clientkey=inline(self.certs, "key", "client.key"))
        write(os.path.join(self.certs, "login"), LOGIN, 0o600)
        write(os.path.join(self.certs, "verify"), "#!/bin/sh\ncmp -s \"$1\" \"${0%/*}/login\"\n", 0o755)
        write(os.path.join(self.certs, "server.conf"),
              "server 10.213.0.0 255.255.255.0\ntopology subnet\ndev tun\nproto udp\n"
              "local 127.0.0.1\nport %d\ndh none\nverb 3\n" % PORT
              + fill["ca"] + fill["cert"] + fill["key"] + layout["server"] % fill)
        # Its log goes to a file, which nobody need read for it to go on, and
        # which a failure shows.
        log = os.path.join(self.top, "server.log")
        with open(log, "wb") as out:
            server = subprocess.Popen(["openvpn", "--config", "server.conf"], cwd=self.certs,
                                      stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.serverlog = log
        deadline = time.monotonic() + WAIT
        def shown():
            with open(log, "rb") as f:
                return f.read()
        while b"link local" not in shown():
            if server.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the OpenVPN server did not start:\n"
                                     + shown().decode("utf-8", "replace"))
            time.sleep(0.05)
        write(os.path.join(self.etc, layout["client"]), layout["config"] % fill)
        for name, source in layout["beside"].items():
            if source:
                shutil.copy(os.path.join(self.certs, source), os.path.join(self.etc, name))
            else:
                write(os.path.join(self.etc, name), LOGIN, 0o600)

    def launch(self, extra, command, grant=None):
        """Runs command as the user, in a pseudo-terminal, in the namespaces,
        from the user's folder, the sudoers grant being the manual's or grant."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.fchown(0, UID, UID)  # a user owns the terminal they log in on
                os.chdir(self.home)
                env = {"PATH": os.environ["PATH"], "VPNPICK_GRANT": grant or self.grant}
                user = ["env", "-i", "PATH=" + USERPATH, "HOME=" + SHOWN + "/home",
                        "USER=" + USER, "LOGNAME=" + USER, "SHELL=/bin/bash", "TERM=xterm",
                        "LANG=C.UTF-8"]
                # sudo keeps lecture and timestamp files; they end with the namespace.
                os.execve(NS, [NS, "--etc-openvpn", "dir:" + self.etc, "--tmpfs", "/var/lib/sudo",
                               "--bind", self.top, SHOWN]
                          + extra + ["--", "sh", "-ec", self.setup + ' && exec "$@"', "sh",
                                     "setpriv", "--reuid=%d" % UID, "--regid=%d" % UID,
                                     "--init-groups"] + user + command, env)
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

    def connect(self, layout, extra):
        self.serve(layout)
        client = layout["client"].encode()
        term = self.launch(extra, [SHOWN + "/vpnpick"])
        menu = term.expect(rb"(?s)\A(.*)Type the number of the server to connect to:\r\n>",
                           "the menu and the prompt",
                           lines=rb"\x1b\[0m\d+:\x1b\[0m\x1b\[4m[^\x1b]*\x1b\[0m \xe2\x80\x94 \x1b\[1m[^\r\n]*\r\n"
                           rb"|Type the number of the server to connect to:\r\n").group(1)
        number = re.search(rb"\x1b\[0m(\d+):\x1b\[0m\x1b\[4m" + re.escape(client)
                           + rb"\x1b\[0m \xe2\x80\x94 \x1b\[1m" + layout["label"].encode() + rb"\r\n",
                           menu)
        self.assertTrue(number, "the client configuration is not in the menu:\n%r" % menu)
        self.assertEqual(len(re.findall(rb"\x1b\[0m\d+:", menu)), len(os.listdir(self.etc)) + 2,
                         "menu lines in\n%r" % menu)
        self.assertNotIn(b"uk-unit.conf", menu, "a configuration in client/ is listed")
        term.type(number.group(1) + b"\n")
        # The terminal echoes the number typed, then the program answers.
        term.exact(number.group(1) + b"\r\nAttempting to connect to: " + number.group(1) + b" \x1b[4m"
                   + client + b"\x1b[0m \r\n\r\n", "the number typed, then the echo line")
        term.expect(rb"password for " + USER.encode(), "sudo's password prompt")
        term.secret(PASSWORD.encode() + b"\n", "sudo")
        try:
            for prompt, answer, secret in layout.get("prompts", []):
                term.expect(prompt, "openvpn's prompt %r" % prompt,
                            unless=rb"Options error|Exiting due to fatal error")
                if secret:
                    term.secret(answer.encode() + b"\n", "openvpn")
                else:
                    term.type(answer.encode() + b"\n")
            term.expect(rb"Initialization Sequence Completed", "the tunnel",
                        unless=rb"Options error|AUTH_FAILED|Exiting due to fatal error")
        except AssertionError as fault:
            with open(self.serverlog, "rb") as f:
                raise AssertionError("%s\nthe OpenVPN server's log:\n%s" % (
                    fault, f.read().decode("utf-8", "replace")[-3000:])) from None
        term.type(b"\x03")
        term.expect(rb"SIGINT\[hard,\] received, process exiting", "openvpn ending")
        # Typed before bash reads the terminal, a line would be lost with sudo's pty.
        term.expect(USER.encode() + rb"@[^\r\n]*\$ ", "the prompt of bash")
        term.type(b'echo "sum=$((6*7)) flags=$- user=$(id -un) tty=$(tty) in=$(pwd -P)"\n')
        answer = term.expect(rb"sum=42 flags=(\S*) user=(\S+) tty=(\S+) in=([^\r\n]+)\r\n", "bash answering")
        self.assertIn(b"i", answer.group(1), "bash is not interactive")
        self.assertEqual(answer.group(2), USER.encode())
        self.assertTrue(answer.group(3).startswith(b"/dev/pts/"), answer.group(3))
        self.assertEqual(answer.group(4), os.fsencode(os.path.realpath(self.home)),
                         "the folder bash starts in, which vpnpick was started from")
        term.type(b"exit\n")
        self.assertEqual(term.status(), 0, "exit status of vpnpick")

    def test_the_howto_layout_connects_from_a_folder_of_garbage_of_its_names_with_the_machines_sh(self):
        self.connect(HOWTO, [])

    def test_a_providers_login_file_beside_its_configuration_connects_with_bash_as_sh(self):
        self.connect(PROVIDER, ["--bind", "/usr/bin/bash", os.path.realpath("/bin/sh")])

    def test_a_providers_login_typed_at_openvpns_prompts_connects_through_the_grant(self):
        self.connect(PROMPTED, [])

    def test_the_manuals_sudoers_rule_allows_the_launch_and_nothing_more(self):
        self.serve(HOWTO)
        entry = "/etc/openvpn/" + HOWTO["client"]
        # What sudo -l says of each command line: it names one that the
        # rule allows, and fails for one that it does not.
        cases = [([entry], True),
                 (["/etc/openvpn/us-elsewhere.ovpn"], True),
                 # A key, whose first word openvpn would show.
                 (["/etc/openvpn/client.key"], False),
                 ([entry, "--up", os.path.join(self.home, "up.sh")], False),
                 ([entry, "--config", "/etc/openvpn/us-elsewhere.ovpn"], False),
                 ([entry, "/etc/openvpn/us-elsewhere.ovpn"], False),
                 (["/etc/openvpn/../shadow"], False),
                 (["/etc/openvpn/client/../../shadow"], False),
                 (["--config", entry], False),
                 # What a fresh openvpn install puts there.
                 (["/etc/openvpn/client"], False),
                 (["/etc/openvpn/server"], False),
                 (["/etc/openvpn/update-resolv-conf"], False),
                 ([], False)]
        script = "".join("echo %s | sudo -S -p '' -l openvpn %s >/dev/null 2>&1; echo \"$?\"\n"
                         % (shlex.quote(PASSWORD), shlex.join(args))
                         for args, _ in cases)
        term = self.launch([], ["sh", "-c", script])
        for args, allowed in cases:
            status = term.expect(rb"(\d+)\r\n", "sudo -l openvpn %s" % " ".join(args)).group(1)
            self.assertEqual(status == b"0", allowed, "under the manual's rule %r, sudo -l openvpn"
                             " %s %s" % (self.grant, " ".join(args),
                                         "is refused" if allowed else "is allowed"))
        self.assertEqual(term.status(), 0)

    def test_a_fresh_installs_entries_give_options_error_with_full_sudo_rights(self):
        debians = ["client", "server", "update-resolv-conf"]
        script = "".join("echo %s | sudo -S -p '' openvpn /etc/openvpn/%s; echo \"ended: $?\"\n"
                         % (shlex.quote(PASSWORD), name) for name in debians)
        term = self.launch([], ["sh", "-c", script], USER + " ALL=(ALL:ALL) ALL")
        for name in debians:
            said = term.expect(rb"(?s)(.*?)ended: (\d+)\r\n", "openvpn's end on " + name)
            self.assertRegex(said.group(1), rb"(?m)^Options error: ", "sudo openvpn /etc/openvpn/" + name)
            self.assertNotEqual(said.group(2), b"0", "sudo openvpn /etc/openvpn/" + name)
        self.assertEqual(term.status(), 0)

    def test_debians_generator_starts_every_conf_at_boot_unless_autostart_is_none(self):
        generator = "/lib/systemd/system-generators/openvpn-generator"
        if not os.path.exists(generator):
            self.skipTest("%s is missing: this openvpn is not Debian's" % generator)
        # Its words, as man joins them again across lines and hyphens.
        words = re.sub(r"\s+", " ", re.sub("\u2010\n\\s*", "", manual()))
        setting = re.search(r'(AUTOSTART="none") in /etc/default/openvpn', words)
        self.assertTrue(setting, "%s no longer says to set AUTOSTART=\"none\" in /etc/default/openvpn"
                        % MANUAL)
        readme = os.path.join(HERE, "..", "README.md")
        if os.path.exists(readme):  # a distribution may leave it out
            with open(readme) as f:
                self.assertIn("`%s` in `/etc/default/openvpn`" % setting.group(1),
                              re.sub(r"\s+", " ", f.read()), "README.md says another setting than the manual")
        write(os.path.join(self.etc, "client.conf"), HOWTO["config"] % dict(port=PORT))
        made = os.path.join(self.top, "generated")
        # As systemd runs it at boot, into folders of its own, and again once
        # the setting is made.
        sh(NS, "--etc-openvpn", "dir:" + self.etc, "--", "sh", "-ec",
           'for d in "$1/default" "$1/set"; do mkdir -p "$d"; done\n'
           '"$2" "$1/default" "$1/default" "$1/default"\n'
           'printf "%s\\n" "$3" >>/etc/default/openvpn\n'
           '"$2" "$1/set" "$1/set" "$1/set"\n', "sh", made, generator, setting.group(1))
        def wanted(d):
            return sorted(os.listdir(os.path.join(made, d, "openvpn.service.wants")))
        self.assertEqual(wanted("default"), ["openvpn@client.service"],
                         "started at boot of %s" % sorted(os.listdir(self.etc)))
        self.assertEqual(wanted("set"), [], "started at boot with %s" % setting.group(1))

    def plant(self, files):
        """Files of the user's own, in their folder, as they would plant them."""
        for name, text in files.items():
            path = os.path.join(self.home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, text, 0o755)
            os.chown(path, UID, UID)
        for top, dirs, _ in os.walk(self.home):
            for d in dirs:
                os.chown(os.path.join(top, d), UID, UID)

    def marks(self):
        """What the scripts said, one line each."""
        with open(os.path.join(self.top, "marks")) as f:
            return f.read().splitlines()

    def call(self, script, rule):
        """Runs the user's own shell script, which calls sudo and says how it
        ended, in a pseudo-terminal; Ctrl-C ends a tunnel that comes up."""
        term = self.launch([], ["sh", "-c", script], rule)
        up = term.expect(rb"Initialization Sequence Completed|openvpn ended: \d+",
                         "the tunnel, or openvpn's end")
        if up.group(0).startswith(b"Init"):
            term.type(b"\x03")
            term.expect(rb"openvpn ended: \d+", "openvpn's end")
        return term

    def sudors(self):
        """sudo-rs, beside sudo, or the case is skipped where this system has
        none. Where it could be installed and every test must run, its
        absence fails instead."""
        if shutil.which("sudo-rs", path=USERPATH):
            return "sudo-rs"
        policy = subprocess.run(["sh", "-c", "apt-cache policy sudo-rs 2>/dev/null"],
                                capture_output=True, text=True).stdout
        candidate = re.search(r"Candidate: (?!\(none\))(\S+)", policy)
        said = "sudo-rs is not installed, and this system's apt offers %s" % (
            "its package %s" % candidate.group(1) if candidate else "none")
        if candidate and os.environ.get("VPNPICK_TESTS_MUST_RUN") == "1":
            self.fail(said + "; every test must run")
        self.skipTest(said)

    def grantee(self, sudo, rule):
        """The user whom rule grants the launch calls sudo openvpn on an entry
        themselves, from their own folder, which holds files of the names that
        the entry's configuration gives, and then asks sudo for another
        folder."""
        entry = re.findall(r"/etc/openvpn/([^\s,]+)", self.named)[-1]
        self.serve(dict(GRANTEE, client=entry))
        write(os.path.join(self.top, "marks"), "")
        for name, text in ROOTS.items():
            write(os.path.join(self.etc, name), text, 0o755)
        self.plant(PLANTED)
        shadow = os.path.join(self.top, "shadow")
        write(shadow, SHADOW, 0o600)
        os.symlink(SHOWN + "/shadow", os.path.join(self.home, "openvpn-status.log"))
        opens = Opens()
        self.addCleanup(opens.close)
        include = os.path.join(self.home, "common.inc")
        for path in (include, shadow):
            opens.watch(path)
        path = shlex.quote("/etc/openvpn/" + entry)
        term = self.call("%s openvpn %s; echo \"openvpn ended: $?\"\n"
                         "%s -D /tmp openvpn %s; echo \"sudo -D ended: $?\"\n"
                         % (sudo, path, sudo, path), rule)
        chdir = term.expect(rb"(?s)(.*?)sudo -D ended: (\d+)", "%s -D's end" % sudo)
        self.assertEqual(term.status(), 0)
        shown = term.seen.decode("utf-8", "replace")
        marks = self.marks()
        why = "\nunder the rule %r, %s openvpn %s from a folder of planted files;" \
              " the scripts said:\n%s\nthe terminal showed:\n%s" % (
                  rule, sudo, path, "\n".join(marks) or "(nothing)", shown[-3000:])
        with self.subTest("no planted script runs"):
            self.assertEqual([m for m in marks if "planted" in m], [], why)
        with self.subTest("root's up.sh runs from /etc/openvpn, given root's include"):
            self.assertEqual(marks[:1], ["up in /etc/openvpn with etc-openvpns-include"], why)
        with self.subTest("the planted include is never read"):
            self.assertEqual(opens.of(include), [], why)
        with self.subTest("the file that the planted status file links to is never written"):
            done = list(opens.of(shadow))  # before the test's own read
            with open(shadow) as f:
                self.assertEqual((done, f.read()), ([], SHADOW), why)
        with self.subTest("the tunnel comes up with /etc/openvpn's files"):
            self.assertIn("Initialization Sequence Completed", shown, why)
            status = os.path.join(self.etc, "openvpn-status.log")
            with open(status) if os.path.exists(status) else io.StringIO("(none)") as f:
                self.assertEqual(f.readline(), "OpenVPN STATISTICS\n", "root's status file" + why)
            self.assertEqual(marks[1:], ["down in /etc/openvpn"], why)
        with self.subTest("%s -D is refused" % sudo):
            # sudo's lines alone, its refusal the last: no openvpn started
            # in the folder asked for.
            self.assertRegex(chdir.group(1).decode("utf-8", "replace"),
                             r"\A\r\n(%s: [^\r\n]*\r\n)*%s: [^\r\n]*(-D|--chdir)[^\r\n]*\r\n\Z"
                             % (sudo, sudo), why)
            self.assertNotEqual(chdir.group(2), b"0", why)

    def environment(self, sudo, grant):
        """The user whom grant grants the launch calls sudo openvpn on an
        entry with the caller's variables that sudo passes by default set to
        markers, before sudo and on its command line: the openvpn that root
        runs holds none of them, or sudo refuses."""
        entry = re.findall(r"/etc/openvpn/([^\s,]+)", self.named)[-1]
        self.serve(dict(GRANTEE, client=entry))
        write(os.path.join(self.top, "marks"), "")
        for name, text in ROOTS.items():
            write(os.path.join(self.etc, name), text, 0o755)
        path = shlex.quote("/etc/openvpn/" + entry)
        marked = " ".join(shlex.quote("%s=%s" % pair) for pair in CALLERS.items())
        environ = os.path.join(self.top, "environ")
        for form, line in (("set before %s" % sudo, "env %s %s openvpn %s" % (marked, sudo, path)),
                           ("given on the command line of %s" % sudo, "%s %s openvpn %s" % (sudo, marked, path))):
            with self.subTest(form):
                if os.path.exists(environ):
                    os.remove(environ)
                term = self.call(line + '; echo "openvpn ended: $?"\n', grant)
                self.assertEqual(term.status(), 0)
                why = "\nunder the grant %r, the caller ran: %s\nthe terminal showed:\n%s" % (
                    grant, line, term.seen.decode("utf-8", "replace")[-3000:])
                if not os.path.exists(environ):
                    # Refused: openvpn never ran its up script.
                    self.assertIn("command line", form, "no tunnel came up" + why)
                    continue
                with open(environ) as f:
                    held = f.read().splitlines()
                self.assertEqual([v for v in held if "vpnpick-marker" in v], [],
                                 "the caller's variables in the environment of root's openvpn"
                                 " (all of it: %r)%s" % (held, why))

    def test_nothing_of_the_callers_environment_reaches_roots_openvpn_under_sudo(self):
        self.environment("sudo", nopasswd(self.grant))

    def test_nor_under_sudo_rs_by_the_rule_that_names_each_entry(self):
        self.environment(self.sudors(), nopasswd(self.named))

    def test_the_manuals_steps_typed_as_printed_leave_visudo_c_at_exit_0(self):
        # sudo-rs's visudo where it is installed beside sudo's.
        checks = ["visudo -c"] + (["visudo-rs -c"] if shutil.which("visudo-rs") else [])
        script = self.user + "".join("\necho %s; %s 2>&1; echo \"exit $?\"" % (shlex.quote("# " + c), c)
                                     for c in self.steps + checks)
        out = subprocess.run([NS, "--etc-openvpn", "dir:" + self.etc, "--bind", self.top, SHOWN, "--",
                              "sh", "-c", script], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=WAIT,
                             env=dict(os.environ, VPNPICK_GRANT=self.grant))
        transcript = out.stdout + out.stderr
        self.assertEqual(re.findall(r"(?m)^exit (\d+)$", transcript), ["0"] * len(self.steps + checks),
                         "the manual's steps, then %s, as root; each exit status, in:\n%s"
                         % (" and ".join(checks), transcript))

    def test_the_granted_user_calling_sudo_from_a_folder_of_planted_files_gets_etc_openvpns(self):
        self.grantee("sudo", nopasswd(self.grant))

    def test_the_same_under_sudo_rs_by_the_rule_that_names_each_entry(self):
        self.grantee(self.sudors(), nopasswd(self.named))

    def test_sudo_rs_takes_the_regular_expression_as_a_path_and_opens_none_of_the_users(self):
        sudo = self.sudors()
        rule = nopasswd(self.grant)
        text = re.search(r" (\^\S*\$)$", rule).group(1)
        # The pattern laid out as a path in the user's folder: a configuration
        # of their own, beside the scripts it names.
        self.plant(dict(PLANTED, **{text: OWN}))
        write(os.path.join(self.top, "marks"), "")
        opens = Opens()
        self.addCleanup(opens.close)
        own = os.path.join(self.home, text)
        opens.watch(own)
        term = self.call("%s openvpn %s; echo \"openvpn ended: $?\"\n" % (sudo, shlex.quote(text)), rule)
        self.assertEqual(term.status(), 0)
        shown = term.seen.decode("utf-8", "replace")
        why = "\nunder the rule %r, %s openvpn %s; the scripts said:\n%s\nthe terminal showed:\n%s" % (
            rule, sudo, shlex.quote(text), "\n".join(self.marks()) or "(nothing)", shown[-3000:])
        with self.subTest("the file named as the rule's text is never opened"):
            self.assertEqual(opens.of(own), [], why)
        with self.subTest("no planted script runs"):
            self.assertEqual(self.marks(), [], why)
        with self.subTest("openvpn finds no such configuration in /etc/openvpn"):
            self.assertIn("Error opening configuration file", shown, why)


# What a skip tells a user to type: it gives the builds back to the user.
with open(os.path.join(HERE, "roothint")) as _hint:
    ROOTHINT = _hint.read().strip()

if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(USAGE)
    if os.geteuid() != 0:
        print("SKIP: the real sudo and openvpn need real root, to add a user to sudoers and"
              " open a tunnel; %s" % ROOTHINT)
        sys.exit(77)
    BINARY = os.path.abspath(sys.argv.pop(1))
    MANUAL = os.path.abspath(sys.argv.pop(1))
    ownnetwork()
    unittest.main(verbosity=2)
