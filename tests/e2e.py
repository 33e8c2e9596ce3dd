#!/usr/bin/env python3
"""End-to-end cases: the built vpnpick, run as a user runs it.

Each case shows its own small fixture at /etc/openvpn in private namespaces
(see ./ns), puts fake sudo and bash first on PATH that record their arguments
and the folder they were started in (./fake), waits until the menu and prompt
are on the screen, types its input, and checks what was launched, where, the
screen, the exit status and the peak memory that the kernel reports for the
run. Cases that interrupt the program run it on a pseudo-terminal, as a user
at the prompt would; those that stop it run it in a real interactive bash
with job control.

The typical run comes first. A screen is read only until it departs from
what is expected, and a failure is printed as it happens, want and got first,
so that the first lines of a failing run are its fault.

Root runs the namespaces as they are, anyone else inside a user namespace.
Where the kernel or a sandbox refuses that, ./nsprobe, which asks nothing of
./ns, says so and every case is skipped: exit status 77.

A cross build passes the emulator that runs its programs (qemu-user), and
the cases run the program through it, but for those that say why they mean
nothing there: they are skipped, with that reason.
"""

import difflib
import os
import pty
import re
import resource
import select
import shlex
import signal
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field

USAGE = """usage: e2e.py path/to/vpnpick [--emulator=WORD]... [unittest option]...
  -k PATTERN   only the cases whose sentence holds PATTERN (unittest's -k);
               any other option of unittest's is passed on to it as well
  --emulator=WORD, once for each word of the emulator's command (a cross
               build's qemu-user and its options); an emulator whose words
               take no option may also follow the binary as plain words
"""

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MANUAL = os.path.join(ROOT, "vpnpick.1.in")
NS = os.path.join(HERE, "ns")
FAKE = os.path.join(HERE, "fake")
BINARY = ""  # set from the command line
EMULATOR = []  # likewise
# Root, and a user namespace's root, read any directory whatever its mode: a
# run that must meet EACCES gives up every capability first.
POWERLESS = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]
TIME = "/usr/bin/time"  # GNU time: the exit status or fatal signal, and the peak RSS
WAIT = 30  # seconds, for any one case that sets no time of its own

COUNTRIES = {b"de": b"Germany", b"us": b"United States", b"uk": b"United Kingdom",
             b"se": b"Sweden", b"it": b"Italy", b"ne": b"Niger", b"ca": b"Canada",
             b"cl": b"Chile", b"ta": b"", b"up": b""}
PROMPT = b"Type the number of the server to connect to:\n>"
RESET, BOLD = b"\x1b[0m", b"\x1b[1m"
# What a case sends, ignores or waits for, as the signals a user, a shell or
# nohup deal in.
WATCHED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


@dataclass(frozen=True)
class Menu:
    """picks: whatever entry the menu shows as this number."""
    number: int


FIRST = Menu(0)

# The OpenVPN HOWTO's client layout: a configuration that names its files
# relative to itself, each beside it.
HOWTO = [b"client.conf", b"ca.crt", b"client.crt", b"client.key", b"ta.key"]


@dataclass
class Case:
    what: str
    entries: list = field(default_factory=lambda: [b"de1.ovpn", b"us2.ovpn"])
    typed: str = "{0}\n"  # {k}: the menu number of entries[k]; {dot}, {dotdot}: of "." and ".."
    picks: object = 0  # index into entries, "." or "..", a Menu number, or None: no launch
    says: bytes = b""  # with picks None: the line written instead of the echo line
    etc: str = "dir"  # dir, missing, file, or unreadable (the run then has no capabilities)
    args: list = field(default_factory=list)
    # Signals sent at the prompt, in order, on a pseudo-terminal, before the
    # input (if the program still reads it); a SIGSTOP is waited on until it
    # has stopped the program.
    interrupt: tuple = ()
    ignored: tuple = ()  # signals ignored when the program starts, as nohup leaves them
    during: int = 0  # a signal sent while the launched sudo runs, which then waits to be killed
    dies: int = 0  # the signal that must end the program
    peak_mib: int = 0  # when set, the run's peak RSS must stay below this
    wait: int = WAIT  # seconds before the case is taken to hang
    native: str = ""  # why the case means nothing under an emulator, which then skips it
    exits: dict = field(default_factory=dict)  # the status each fake exits with, 0 if not named
    # Standard output is a pipe whose reader ends at once, reading nothing, as
    # in "vpnpick | true": the screen is then not read.
    closed: bool = False
    # Files in the folder that the program is started from, as someone else
    # may have put them there; openvpn must not read them.
    planted: list = field(default_factory=list)


# The manual's escapes, as man prints them.
ROFF = (("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(em", "\u2014"),
        ("\\%", ""), ("\\&", ""))


def unroff(text):
    for escape, plain in ROFF:
        text = text.replace(escape, plain)
    return text


def fonted(line):
    """A line of roff as its parts, each (text, whether it is in italics):
    the words of a font macro (.B, .I, .BI, .IR and the like) alternate."""
    macro = re.match(r"\.([BIR]{1,2})(?: |$)", line)
    if not macro:
        return [(unroff(line), False)]
    rest = line[macro.end():]
    if len(macro.group(1)) == 1:
        words = [" ".join(shlex.split(rest))] if rest else []
    else:
        lex = shlex.shlex(rest, posix=True)
        lex.whitespace_split, lex.escape, lex.quotes = True, "", '"'
        words = list(lex)
    fonts = (macro.group(1) * len(words))[:len(words)]
    return [(unroff(w), font == "I") for w, font in zip(words, fonts)]


def diagnostics():
    """The manual's DIAGNOSTICS: its items (.TP), each its messages, each
    its lines, each its parts, text and the names of the italic ones. A tag
    (.TP or .TQ) that names something in italics, N or M, begins a message;
    one that names nothing is a further line of the message before it."""
    with open(MANUAL, encoding="utf-8") as f:
        section = re.search(r"(?ms)^\.SH DIAGNOSTICS\n(.*?)^\.SH ", f.read())
    if not section:
        raise AssertionError("%s has no DIAGNOSTICS" % MANUAL)
    items, lines = [], section.group(1).splitlines()
    for at, line in enumerate(lines[:-1]):
        if line not in (".TP", ".TQ"):
            continue
        tag = fonted(lines[at + 1])
        if line == ".TP":
            items.append([])
        elif not items:
            raise AssertionError("%s's DIAGNOSTICS has a .TQ before any .TP" % MANUAL)
        if any(italic for _, italic in tag) or not items[-1]:
            items[-1].append([tag])
        else:
            items[-1][-1].append(tag)
    return items


def names(message):
    return {text for line in message for text, italic in line if italic}


def pattern(message):
    """The lines of a message, each italic part any word."""
    return b"\n".join(b"".join(b"\\S+" if italic else re.escape(text.encode()) for text, italic in line)
                      for line in message) + b"\n"


class Said(bytes):
    """What the program writes, as the manual's DIAGNOSTICS gives it."""
    source = "(the message as %s's DIAGNOSTICS gives it)" % os.path.basename(MANUAL)


def refusal(typed, last):
    """The program's answer to a number that names no entry, the menu's last
    being last, or None for an empty menu: the message of DIAGNOSTICS that
    names M, or the other of its item, with N and M filled in."""
    item = [i for i in diagnostics() if any("M" in names(m) for m in i)]
    if len(item) != 1:
        raise AssertionError("want one item of %s's DIAGNOSTICS with a message that names M, the last"
                             " number of the menu; got %d" % (MANUAL, len(item)))
    message = [m for m in item[0] if ("M" in names(m)) == (last is not None)]
    if len(message) != 1:
        raise AssertionError("want one message in the item of %s's DIAGNOSTICS that names M %s M;"
                             " got %d" % (MANUAL, "with" if last is not None else "without", len(message)))
    values = {"N": typed, "M": b"%d" % last if last is not None else b""}
    return Said(RESET + b"\n".join(b"".join(values[text] if italic else text.encode() for text, italic in line)
                                     for line in message[0]) + b"\n")


def diagnosed(said):
    """Whether said is a message of the manual's DIAGNOSTICS; it fails,
    naming DIAGNOSTICS, where it is not."""
    if not any(re.fullmatch(pattern(m), said) for item in diagnostics() for m in item):
        raise AssertionError("the program writes %r, which is no message of %s's DIAGNOSTICS"
                             % (said, MANUAL))
    return said


HOSTILE = [b"it's.ovpn", b"\"double\".ovpn", b"a b  c.ovpn", b"; touch pwned",
           b"$(touch pwned)", b"`touch pwned`", b"$HOME", b"* ?", b"new\nline.ovpn",
           b"\xff\xfe\x80 not utf-8", b"\x1b[2J\x1b[31mred", b"'; touch pwned; '",
           b"\\'\\", b"-v", b"de'$(touch pwned)'\"`touch pwned`\"", b"x'); touch pwned; ('",
           b"&& touch pwned", b"|| touch pwned #"]

CASES = [
    Case("a typical run shows every entry, echoes the choice and launches openvpn then bash",
         entries=[b"us-nyc.ovpn", b"de-fra.ovpn", b"uk-lon.ovpn"], typed="{1}\n", picks=1),
    # openvpn reads a configuration's relative names against its working
    # folder: the folder the user is in must play no part in what root reads.
    Case("started from a folder that holds files named as a configuration's own, openvpn is"
         " started in /etc/openvpn and the bash after it in the user's folder",
         entries=HOWTO, typed="{0}\n", picks=0,
         planted=HOWTO[1:] + [b"client.conf", b"up.sh", b"extra.conf"]),
    # What follows the launch is the launched programs' own business: bash
    # follows openvpn whatever sudo did, and no status of theirs is vpnpick's.
    Case("a launch that fails, as when sudo refuses or openvpn is missing or rejects the file,"
         " still ends in bash, and the program exits 0",
         typed="{1}\n", picks=1, exits={"sudo": 1}),
    Case("choosing .. fails in openvpn, and bash follows all the same",
         typed="{dotdot}\n", picks="..", exits={"sudo": 1}),
    Case("the bash after openvpn ending non-zero, as a user's exit 3, leaves the program's"
         " status 0", typed="{1}\n", picks=1, exits={"sudo": 1, "bash": 3}),
    Case("subdirectories, hidden files and unknown codes are listed too",
         entries=[b"se-subdir/", b".hidden", b"gb-lon.ovpn", b"US-nyc.ovpn", b"x"],
         typed="{3}\n", picks=3),
    Case("leading blanks are skipped", typed="   {1}\n", picks=1),
    Case("empty lines before the number are skipped", typed="\n\n\t \n{1}\n", picks=1),
    Case("characters after the number are ignored", typed="{1}abc 0\n", picks=1),
    Case("leading zeros do not change the number", typed="00{1}\n", picks=1),
    Case("a plus sign is read as a stream reads it", typed="+{1}\n", picks=1),
    Case("letters choose entry 0", typed="abc\n", picks=FIRST),
    Case("end of input chooses entry 0", typed="", picks=FIRST),
    Case("only blank lines before the end choose entry 0", typed="\n \n", picks=FIRST),
    Case("a sign with no digits chooses entry 0", typed="-x\n", picks=FIRST),
    Case("a bare sign on an empty menu is refused as number 0", etc="missing", entries=[],
         typed="+\n", picks=None, says=refusal(b"0", None)),
    Case("minus zero is read as 0, as a stream reads it", typed="-0\n", picks=FIRST),
    Case("choosing . hands openvpn the directory itself", typed="{dot}\n", picks="."),
    Case("command-line arguments are ignored", args=["--help", "/tmp", "-1"], typed="{1}\n",
         picks=1),
    Case("one past the last entry launches nothing", typed="4\n", picks=None,
         says=refusal(b"4", 3)),
    Case("a negative number launches nothing", typed="-1\n", picks=None,
         says=refusal(b"-1", 3)),
    Case("the largest 32-bit number launches nothing", typed="4294967295\n", picks=None,
         says=refusal(b"4294967295", 3)),
    Case("a number past 32 bits does not wrap round to an entry", typed="4294967296\n",
         picks=None, says=refusal(b"4294967296", 3)),
    Case("a huge number launches nothing and is shown by its first 20 digits",
         typed="99999999999999999999999\n", picks=None,
         says=refusal(b"99999999999999999999...", 3)),
    # Whoever keeps every digit needs twice the flood's 32 MiB; the ASan build
    # starts at 8 MiB. Read byte by byte under ASan, the flood takes seconds
    # alone, and several times as long on a machine that runs much else.
    Case("a flood of digits is read in flat memory and refused in one short line",
         typed="1" * (32 << 20) + "\n", picks=None, peak_mib=16, wait=4 * WAIT,
         says=refusal(b"1" * 20 + b"...", 3),
         native="its point is the peak memory, which under an emulator is the emulator's"),
    Case("a two-digit number names that entry, not one its digits would name if one were"
         " dropped, doubled or weighed by other than ten",
         entries=[b"de%02d.ovpn" % i for i in range(12)], typed="10\n", picks=Menu(10)),
    Case("a three-digit number names that entry likewise",
         entries=[b"us%03d.ovpn" % i for i in range(150)], typed="105\n", picks=Menu(105)),
    # Thousands of lines are more than a pipe holds, so the program writes
    # after the reader has gone, whenever it goes.
    Case("output to a pipe whose reader has gone ends the program by SIGPIPE, launching nothing",
         entries=[b"de%04d.ovpn" % i for i in range(3000)], typed="1\n", closed=True,
         picks=None, dies=signal.SIGPIPE),
    Case("a missing directory gives the error line, an empty menu and no launch",
         etc="missing", entries=[], typed="0\n", picks=None, says=refusal(b"0", None)),
    Case("a missing directory and letters typed launch nothing", etc="missing", entries=[],
         typed="abc\n", picks=None, says=refusal(b"0", None)),
    Case("a regular file in place of the directory gives ENOTDIR", etc="file", entries=[],
         typed="", picks=None, says=refusal(b"0", None)),
    Case("an unreadable directory gives EACCES to an unprivileged user", etc="unreadable",
         typed="1\n", picks=None, says=refusal(b"1", None)),
] + [
    Case("a hostile name reaches openvpn as one unchanged argument: %r" % name,
         entries=[name], typed="{0}\n", picks=0)
    for name in HOSTILE
] + [
    Case("%s at the prompt resets the attributes and ends the program by that signal"
         % signal.Signals(sig).name, interrupt=(sig,), dies=sig, picks=None, says=RESET)
    for sig in WATCHED
] + [
    Case("signals ignored at start stay ignored at the prompt and for the launched command",
         ignored=WATCHED, interrupt=WATCHED, typed="{1}\n", picks=1,
         native="qemu-user lets a signal that the program ignores cut its read short, so"
         " that it picks entry 0, as no kernel does"),
    # A shell without job control ignores the stops for its background jobs.
    Case("stops ignored at start stay ignored at the prompt and for the launched command",
         ignored=(signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU),
         interrupt=(signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU), typed="{1}\n", picks=1,
         native="qemu-user lets a signal that the program ignores cut its read short, so"
         " that it picks entry 0, as no kernel does"),
] + [
    # SIGHUP is what a closed terminal sends while OpenVPN runs.
    Case("%s while the launched command runs ends the program silently, its handler"
         " handed back" % signal.Signals(sig).name, typed="{1}\n", picks=1, during=sig, dies=sig)
    for sig in (signal.SIGTERM, signal.SIGHUP)
] + [
    Case("SIGTERM then SIGINT on a stopped program: the first handler to run resets once and"
         " its signal ends the program",
         interrupt=(signal.SIGSTOP, signal.SIGTERM, signal.SIGINT, signal.SIGCONT),
         dies=signal.SIGINT, picks=None, says=RESET,
         native="qemu-user hands pending signals to the program in an order of its own,"
         " not the kernel's lowest number first"),
]

ERRORS = {"missing": 2, "file": 20, "unreadable": 13}


def menuline(i, name):
    country = COUNTRIES.get(name[:2], b"")
    return (RESET + b"%d:\x1b[0m\x1b[4m" % i + name + b"\x1b[0m \xe2\x80\x94 \x1b[1m"
            + country + b"\n")


def dirorder(path):
    """The directory's entries in readdir order, as ls -f sees them."""
    out = subprocess.run(["ls", "-f", "--zero", path], check=True, capture_output=True).stdout
    return out.split(b"\0")[:-1]


def fakes(bindir):
    """./fake as sudo and bash in bindir, which a case puts first on PATH;
    they record into the folder that VPNPICK_RECORD names."""
    for prog in ("sudo", "bash"):
        shutil.copy(FAKE, os.path.join(bindir, prog))


def escaped(data, most=200):
    """Lines as escaped bytes; a flood's line shows its start and its length."""
    return [repr(line) if len(line) <= most else "%r... (%d bytes)" % (line[:most], len(line))
            for line in data.splitlines(keepends=True)] or ["b''"]


def same(want, got, what):
    """Fails, where got is not want, with where they part first, then the
    whole as a diff of escaped lines."""
    if want == got:
        return
    at = next((i for i, (w, g) in enumerate(zip(want, got)) if w != g), min(len(want), len(got)))
    line = want[:at].count(b"\n") + 1
    start = want.rfind(b"\n", 0, at) + 1
    diff = "\n".join(difflib.unified_diff(escaped(want), escaped(got), "want", "got",
                                          lineterm=""))
    raise AssertionError("%s differs from byte %d on, in line %d:\n  want %r\n  got  %r\n%s"
                         % (what, at, line, want[start:at + 40], got[start:at + 40], diff))


class Output:
    """What a program writes on a file descriptor, read with a deadline."""

    def __init__(self, fd, deadline):
        self.fd, self.deadline = fd, deadline

    def chunk(self):
        left = self.deadline - time.monotonic()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return b""
        try:
            return os.read(self.fd, 65536)
        except OSError:  # EIO: a pseudo-terminal that nobody holds open any more
            return b""

    def until(self, want):
        """The output up to the length of want, or less where it departs
        from want, ends or the deadline passes: a wrong screen is known at
        its first wrong byte, not at the time limit."""
        got = b""
        while len(got) < len(want) and want.startswith(got):
            more = self.chunk()
            if not more:
                break
            got += more
        return got

    def rest(self):
        """The output to its end."""
        got = b""
        while True:
            more = self.chunk()
            if not more:
                return got
            got += more


def waitfor(test, deadline, what):
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.01)


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def pidof(ancestor, binary):
    """The PID of the one process below ancestor that runs this copy of the
    binary, known by the name it was started with (or its emulator, by that
    and the binary after it). /proc/PID/exe would not do: under chroot it
    names the file as seen from outside the root."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])  # after "pid (comm) state"
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        children.setdefault(ppid, []).append(int(pid))
    todo = list(children.get(ancestor, []))
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().split(b"\0")
            if cmdline[0] == os.fsencode(binary) or (
                    EMULATOR and cmdline[0] == os.fsencode(EMULATOR[0])
                    and os.fsencode(binary) in cmdline):
                return pid
        except OSError:
            continue
        todo.extend(children.get(pid, []))
    return None


def quiet(fd):
    """A pseudo-terminal that passes output through as it is written and does
    not echo what is typed: the screen is compared byte for byte."""
    attrs = termios.tcgetattr(fd)
    attrs[1] &= ~termios.OPOST  # no \n to \r\n
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Fixture:
    """A folder of a run's own: the fixture shown at /etc/openvpn, the fakes,
    their record, and the folder the program is started from, holding what
    the case plants there. It goes with its files when the run is over."""

    def __init__(self, entries, planted=()):
        self.top = tempfile.mkdtemp(prefix="vpnpick-e2e.")
        os.chmod(self.top, 0o755)  # the unprivileged run must reach the binary and fakes
        self.fixture, self.bin, self.record, self.cwd = (
            os.path.join(self.top, d) for d in ("fixture", "bin", "record", "cwd"))
        for d in (self.fixture, self.bin, self.record, self.cwd):
            os.mkdir(d)
        os.chmod(self.record, 0o777)
        os.chmod(self.cwd, 0o777)
        self.binary = shutil.copy(BINARY, self.bin + "/vpnpick")
        fakes(self.bin)
        for name in entries:
            path = os.path.join(os.fsencode(self.fixture), name.rstrip(b"/"))
            if name.endswith(b"/"):
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"in /etc/openvpn\n")
        self.planted = sorted(planted)
        for name in planted:
            with open(os.path.join(os.fsencode(self.cwd), name), "wb") as f:
                f.write(b"planted in the user's folder\n")
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"],
                        VPNPICK_RECORD=self.record)
        self.namespace = None  # an open file of the PID namespace of the case's processes

    def __enter__(self):
        return self

    def __exit__(self, *_):
        os.chmod(self.fixture, 0o755)  # the unreadable case's, or rmtree cannot enter it
        # A case waits for every process it started: one still at work would
        # write into these folders while they go.
        left = []
        if self.namespace is not None:
            left = within(self.namespace)
            os.close(self.namespace)
        try:
            shutil.rmtree(self.top)
        except OSError as e:
            left.append("%s; left in %s: %s" % (e, self.top, sorted(
                os.path.join(d, n) for d, ds, fs in os.walk(self.top) for n in ds + fs)))
        if left:
            raise AssertionError("the case's processes outlived it: %s" % "; ".join(left))

    def watch(self, ns):
        """Holds the PID namespace of what ./ns runs as process ns, whose
        first process in it is that one's child, once that child is there:
        its processes are the case's, which must be gone when it ends. Held
        open, the namespace keeps its identity, which the kernel would
        otherwise give to another one, another suite's, say, once it is gone."""
        ours = os.stat("/proc/self/ns/pid")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            # Not a child that ./ns runs before it makes the namespace, nor
            # one gone meanwhile.
            for child in children(ns):
                try:
                    fd = os.open("/proc/%d/ns/pid" % child, os.O_RDONLY)
                except OSError:
                    continue
                if not os.path.samestat(os.fstat(fd), ours):
                    self.namespace = fd
                    return
                os.close(fd)
            try:
                if state(ns) == "Z":
                    return
            except OSError:
                return  # gone already, and every process of its namespace with it
            time.sleep(0.001)

    def start(self, argv, **kw):
        """Starts ./ns as the case says, its namespace watched."""
        proc = subprocess.Popen(argv, **kw)
        self.watch(proc.pid)
        return proc

    def read(self, name, mode="rb"):
        """A file of the record, or None where the fakes wrote none."""
        try:
            with open(os.path.join(self.record, name), mode) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def args(self, prog):
        """The arguments that prog was run with, or None if it never ran."""
        data = self.read(prog)
        if data is None:
            return None
        words = data.split(b"\0")[:-1]
        return words[1:] if int(words[0]) == len(words) - 1 else ["malformed record", words]

    def ignoredset(self, prog):
        """Which of the watched signals prog was started with ignored."""
        mask = int(self.read(prog + ".ignored", "r"), 16)
        return sorted(signal.Signals(s).name for s in WATCHED + STOPS if mask & (1 << (s - 1)))


STOPS = (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


@dataclass
class Want:
    """What a case expects the program to show and to launch."""
    screen: bytes  # up to the prompt
    after: bytes  # after the input
    typed: str
    chosen: bytes  # the entry launched, or None


@dataclass
class Run:
    """What happened: what the program showed, what it launched and where,
    and how it ended."""
    before: bytes = b""
    after: bytes = b""
    err: bytes = b""
    typed: str = ""  # the input, as a failure names it
    made: list = field(default_factory=list)  # in the starting folder, besides what was planted
    calls: list = field(default_factory=list)  # the fakes that ran, in order
    sudo: list = None
    bash: list = None
    cwd: dict = field(default_factory=dict)  # the folder each fake was started in
    ignored: list = None  # the signals sudo was started with ignored
    fate: list = field(default_factory=list)  # GNU time's word on a fatal signal
    status: int = 0
    peak_kib: int = 0


def expected(case, order):
    names = [n.rstrip(b"/") for n in case.entries]
    numbers = [order.index(n) for n in names] if order else []
    typed = case.typed.format(*numbers, dot=order.index(b".") if order else None,
                              dotdot=order.index(b"..") if order else None)
    screen = b""
    if case.etc != "dir":
        screen += diagnosed(b"Error(%d) opening /etc/openvpn\n" % ERRORS[case.etc])
    screen += b"".join(menuline(i, n) for i, n in enumerate(order)) + PROMPT
    if case.closed:  # nobody reads it
        return Want(b"", b"", typed, None)
    if case.picks is None:
        return Want(screen, case.says, typed, None)
    chosen = (case.picks.encode() if isinstance(case.picks, str)
              else order[case.picks.number] if isinstance(case.picks, Menu)
              else names[case.picks])
    after = b"Attempting to connect to: %d \x1b[4m" % order.index(chosen) + chosen + b"\x1b[0m \n\n"
    return Want(screen, after, typed, chosen)


def launch(case, fx, want):
    """Runs the program on the case's fixture as the case says, and returns
    what happened."""
    user = POWERLESS if case.etc == "unreadable" else []
    etc = "dir:" + fx.fixture if case.etc in ("dir", "unreadable") else case.etc
    report = os.path.join(fx.record, "time")
    argv = ([NS, "--etc-openvpn", etc, "--", TIME, "-o", report, "-f", "%x %M"] + user
            + EMULATOR + [fx.binary] + case.args)
    for prog, status in case.exits.items():
        with open(os.path.join(fx.record, prog + ".exit"), "w") as f:
            f.write("%d\n" % status)
    if case.during:
        open(os.path.join(fx.record, "hold"), "w").close()

    def start():
        # No core file of a SIGQUIT in cwd, which must stay as planted; the
        # signals that nohup or a shell would leave ignored.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in case.ignored:
            signal.signal(sig, signal.SIG_IGN)

    run = Run(typed=want.typed[:80])
    deadline = time.monotonic() + case.wait
    onterminal = case.interrupt or case.ignored or case.during
    popen = dict(stderr=subprocess.PIPE, cwd=fx.cwd, env=fx.env, preexec_fn=start)
    if onterminal:
        main, sub = os.openpty()
        quiet(sub)
        proc = fx.start(argv, stdin=sub, stdout=sub, **popen)
        os.close(sub)
        out = Output(main, deadline)
    elif case.closed:
        reader, writer = os.pipe()
        os.close(reader)
        proc = fx.start(argv, stdin=subprocess.PIPE, stdout=writer, **popen)
        os.close(writer)
    else:
        proc = fx.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **popen)
        out = Output(proc.stdout.fileno(), deadline)
    try:
        if not case.closed:
            run.before = out.until(want.screen)
        if onterminal:
            pid = pidof(proc.pid, fx.binary)
            if pid is None:
                raise AssertionError("no process runs %s" % fx.binary)
            for sig in case.interrupt:
                os.kill(pid, sig)
                if sig == signal.SIGSTOP:
                    waitfor(lambda: state(pid) == "T", deadline, "the program stops")
            if want.chosen is not None:
                os.write(main, want.typed.encode())
            if case.during:
                run.after = out.until(want.after)
                # The fake names itself in calls last, once all else is
                # recorded; the file shows as soon as it is opened.
                waitfor(lambda: (fx.read("calls") or b"").endswith(b"sudo\n"), deadline,
                        "sudo is launched")
                os.kill(pid, case.during)
            run.after += out.rest()
            run.err = proc.communicate(timeout=max(1, deadline - time.monotonic()))[1]
            run.typed = "%s after %s" % (want.typed[:40] if want.chosen is not None else "nothing",
                                         "+".join(signal.Signals(s).name for s in case.interrupt))
        else:
            after, run.err = proc.communicate(want.typed.encode(),
                                              timeout=max(1, deadline - time.monotonic()))
            run.after = after or b""
    finally:
        if proc.poll() is None:  # a PID that is still the case's own
            killns(proc.pid)
        proc.wait()
        if onterminal:
            os.close(main)

    run.made = sorted(set(os.listdir(os.fsencode(fx.cwd))) - set(fx.planted))
    run.calls = (fx.read("calls", "r") or "").split()
    run.sudo, run.bash = fx.args("sudo"), fx.args("bash")
    run.cwd = {prog: fx.read(prog + ".cwd") for prog in ("sudo", "bash")}
    if run.sudo is not None:
        run.ignored = fx.ignoredset("sudo")
    if EMULATOR:
        # qemu's own word on a core-dumping signal, not the program's.
        run.err = re.sub(rb"(?m)^qemu: uncaught target signal \d+ \(\w+\) - core dumped\n", b"",
                         run.err)
    with open(report) as f:
        *run.fate, usage = f.read().splitlines()
    status, peak = usage.split()
    run.status, run.peak_kib = int(status), int(peak)
    return run


class EndToEnd(unittest.TestCase):
    def run_case(self, case):
        if EMULATOR and case.native:
            self.skipTest("native builds only: " + case.native)
        with Fixture(case.entries, case.planted) as fx:
            if case.etc == "unreadable":
                os.chmod(fx.fixture, 0)
            want = expected(case, dirorder(fx.fixture) if case.etc == "dir" else [])
            run = launch(case, fx, want)
            cwd = os.fsencode(os.path.realpath(fx.cwd))
        self.verify(case, want, run, cwd)

    def verify(self, case, want, run, cwd):
        # What was run comes first: a command let in by a name, or a wrong
        # launch, is the fault that the screen and standard error then show
        # only as its consequences.
        if run.made:
            self.fail("a command from a name ran: it left %r in the working folder; the fakes"
                      " launched: %s%s" % (run.made, run.calls, ", sudo given %r" % run.sudo
                                           if run.sudo is not None else ""))
        if want.chosen is None:
            self.assertEqual(run.calls, [], "programs launched")
        else:
            launched = ["sudo"] if case.during else ["sudo", "bash"]
            self.assertEqual(run.calls, launched, "programs launched, in order")
            self.assertEqual(run.sudo, [b"openvpn", b"/etc/openvpn/" + want.chosen],
                             "arguments of sudo")
            self.assertEqual(run.cwd["sudo"], b"/etc/openvpn\n",
                             "the folder sudo, and so openvpn, is started in")
            self.assertEqual(run.ignored, sorted(signal.Signals(s).name for s in case.ignored),
                             "signals that sudo was started with ignored")
            if not case.during:
                self.assertEqual(run.bash, [], "arguments of bash")
                self.assertEqual(run.cwd["bash"], cwd + b"\n",
                                 "the folder bash is started in, which the program was")
        same(want.screen, run.before, "the screen before any input")
        same(want.after, run.after, " ".join(filter(None, ("the screen after the input %r" % run.typed,
                                                             getattr(want.after, "source", "")))))
        same(b"", run.err, "standard error")
        dies = ["Command terminated by signal %d" % case.dies] if case.dies else []
        self.assertEqual((run.fate, run.status), (dies, 0), "how the program ended")
        if case.peak_mib and not EMULATOR:
            self.assertLess(run.peak_kib / 1024, case.peak_mib, "peak RSS in MiB")


# Numbered, so that they run in the order they are listed, the typical run
# first, where unittest would take them in the order of their names.
for n, c in enumerate(CASES):
    setattr(EndToEnd, "test_%02d %s" % (n, c.what), lambda self, c=c: self.run_case(c))


class Terminal:
    """The main side of a pseudo-terminal, read from where the last wait left
    off, each wait with a deadline of its own."""

    def __init__(self, fd):
        self.fd, self.seen, self.at = fd, b"", 0
        self.output = Output(fd, 0)

    def upto(self, want, what):
        """Reads on until the output holds want, and returns what came
        before it."""
        self.output.deadline = time.monotonic() + WAIT
        while want not in self.seen[self.at:]:
            more = self.output.chunk()
            if not more:
                raise AssertionError("waiting for %s, %r, the terminal showed instead:\n%s"
                                     % (what, want, "\n".join(escaped(self.seen[self.at:]))))
            self.seen += more
        found = self.seen.index(want, self.at)
        shown, self.at = self.seen[self.at:found], found + len(want)
        return shown

    def exact(self, want, what):
        """Reads on until the output holds as much as want, failing at its
        first byte that is not want's."""
        self.output.deadline = time.monotonic() + WAIT
        while len(self.seen) - self.at < len(want) and want.startswith(self.seen[self.at:]):
            more = self.output.chunk()
            if not more:
                break
            self.seen += more
        got = self.seen[self.at:self.at + len(want)]
        self.at += len(got)
        same(want, got, what)

    def now(self):
        """What has come since the last wait, and whatever more is there
        to read at once."""
        self.output.deadline = time.monotonic()
        while True:
            more = os.read(self.fd, 65536) if select.select([self.fd], [], [], 0)[0] else b""
            if not more:
                break
            self.seen += more
        shown, self.at = self.seen[self.at:], len(self.seen)
        return shown

    def type(self, data):
        os.write(self.fd, data)


@dataclass
class Stops:
    """A run stopped at its prompt and brought back, step by step: "^Z" is
    Ctrl-Z typed, a signal is sent to the program as the terminal would send
    it, and "fg" and "bg" are typed to bash. After the steps, a number that
    names no entry must meet the refusal."""
    what: str
    steps: tuple
    etc: str = "dir"  # dir, or missing: an empty menu, whose prompt is not bold


STOPPED = [
    Stops("Ctrl-Z at the prompt resets before bash reports the stop, and fg shows the prompt's"
          " > in bold again and reads on", ("^Z", "fg")),
    Stops("SIGTTIN at the prompt resets before the stop, and fg shows the > and reads on",
          (signal.SIGTTIN, "fg")),
    Stops("SIGTTOU at the prompt resets before the stop, and fg shows the > and reads on",
          (signal.SIGTTOU, "fg")),
    Stops("every Ctrl-Z resets first, the second and the third too",
          ("^Z", "fg", "^Z", "fg", "^Z", "fg")),
    Stops("a stop continued in the background writes no bold, only the reset of its next"
          " stop, until fg brings it back", ("^Z", "bg", "fg", "^Z", "fg")),
    Stops("on an empty menu, fg shows the prompt's > with no bold", ("^Z", "fg"), etc="missing"),
]

@dataclass
class Written:
    """A run stopped by a write of its own from the background, where
    nothing reads, and brought back by fg: at is "menu" or "echo"."""
    what: str
    at: str


WRITTEN = [
    Written("started in the background, stopped by its first write, it resets alone, and fg shows"
            " the menu from its first line with no > before it", "menu"),
    Written("stopped by the write of its echo line after bg, fg shows bold again and the echo line"
            " with no > before it", "echo"),
]

# What bash itself says of the job, which is not the program's: its line for
# a job started in the background, its line for bg, its prompt, and the
# start of the line that reports a stop. Not bash -b,
# which would report a stop in the background at once, but from its signal
# handler, where bash 5.2 can break its own heap: once, in CI, bash died of
# "malloc assertion failure in sysmalloc" just after a bg.
BASHSAYS = re.compile(rb"\[1\] \d+\n|\[1\]\+ [^\n]*&\n|jobs\$ |\n?\[1\]\+ +$")


def killns(pid):
    """Ends what ./ns runs as pid: its PID namespace's first process is
    killed, and the kernel takes every other process of the namespace with
    it before that one is gone, and so before pid, which waits for it, ends.
    Killing pid alone would leave them to die in their own time, still
    writing into the case's folders as its fixture goes."""
    first = children(pid) or [pid]
    for child in first:
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def within(ns):
    """The processes still in the PID namespace of the open file ns, each as
    its PID and command: those whose namespace is that file's, by device and
    inode, which no other namespace has while the file is open."""
    held = os.fstat(ns)
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            theirs = os.stat("/proc/%s/ns/pid" % pid)
        except OSError:
            continue  # gone, or another user's
        if os.path.samestat(theirs, held):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    left.append("%s %r" % (pid, f.read().replace(b"\0", b" ")))
            except OSError:
                pass
    return left


class Session:
    """An interactive bash with job control, in the namespaces on the
    fixture, on a pseudo-terminal that does not echo what is typed; it must
    end by exit, or it is killed with its namespace."""

    def __init__(self, fx, etc):
        self.fx = fx
        bash = shutil.which("bash", path=os.environ["PATH"])
        env = dict(fx.env, PS1="jobs$ ", HOME=fx.cwd, TERM="dumb")
        self.pid, fd = pty.fork()
        if self.pid == 0:
            try:
                quiet(0)
                os.chdir(fx.cwd)
                os.execve(NS, [NS, "--etc-openvpn", etc, "--", bash, "--norc", "--noprofile",
                               "--noediting", "-i"], env)
            finally:
                os._exit(127)
        self.term = Terminal(fd)

    def __enter__(self):
        self.term.upto(b"jobs$ ", "the prompt of bash")
        self.fx.watch(self.pid)
        return self

    def __exit__(self, *_):
        if self.pid is not None:
            killns(self.pid)
            os.waitpid(self.pid, 0)
        os.close(self.term.fd)

    def run(self, line):
        """Types a command line; returns it as typed, as bash names its job,
        quotes and all, which a folder with a blank in its name needs."""
        typed = line.encode()
        self.term.type(typed + b"\n")
        return typed

    def exit(self):
        self.term.type(b"exit\n")
        deadline = time.monotonic() + WAIT
        while os.waitpid(self.pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                raise AssertionError("bash did not end on exit")
            time.sleep(0.01)
        self.pid = None

    def stopped(self, shown, where):
        """Waits for bash to report a stop, the program having shown first
        what shown holds; what it showed must be the reset alone."""
        shown += self.term.upto(b"Stopped", "bash to report the stop " + where)
        same(RESET, BASHSAYS.sub(b"", shown), "what the program shows before bash reports the stop " + where)
        self.term.upto(b"\n", "the rest of the report " + where)
        self.term.upto(b"jobs$ ", "the prompt of bash " + where)


class JobControl(unittest.TestCase):
    """Stopped in an interactive bash with job control, and brought back by
    fg, as a user does with Ctrl-Z: the terminal is left plain while it is
    stopped, the prompt shows again once back from a stop at the prompt, and
    it reads on."""

    def stop(self, case):
        if EMULATOR:
            self.skipTest("native builds only: qemu-user stops the program in a way of its own")
        with Fixture([b"de1.ovpn", b"us2.ovpn"] if case.etc == "dir" else []) as fx:
            order = dirorder(fx.fixture) if case.etc == "dir" else []
            with Session(fx, "dir:" + fx.fixture if case.etc == "dir" else case.etc) as bash:
                term = bash.term
                typed = bash.run(shlex.join(EMULATOR + [fx.binary]))
                error = b"" if order else b"Error(2) opening /etc/openvpn\n"
                term.exact(error + b"".join(menuline(i, n) for i, n in enumerate(order)) + PROMPT,
                           "the menu and the prompt")
                program = pidof(bash.pid, fx.binary)
                self.assertIsNotNone(program, "no process runs %s" % fx.binary)
                back = (BOLD if order else b"") + b">"
                for n, step in enumerate(case.steps, 1):
                    where = "after step %d of %r" % (n, case.steps)
                    if step == "fg":
                        term.type(b"fg\n")
                        term.upto(typed + b"\n", "bash to name the job " + where)
                        # Bold again for the number typed and the echo line,
                        # as the last menu line left it, and the > that says
                        # what the program waits for.
                        term.exact(back, "what the program shows once in the foreground " + where)
                    else:
                        shown = b""
                        if step == "bg":
                            # Where reading stops it again. bash tells of a
                            # job's stop in the background only before its
                            # next prompt: once the program has written its
                            # reset and stopped, an empty line brings that.
                            term.type(b"bg\n")
                            shown = term.upto(RESET, "the reset of the stop in the background "
                                              + where) + RESET
                            waitfor(lambda: state(program) == "T",
                                    time.monotonic() + WAIT, "the program stops " + where)
                            term.type(b"\n")
                        elif step == "^Z":
                            term.type(b"\x1a")
                        else:
                            if step == signal.SIGTTOU:
                                # Not held while the prompt is written, as a
                                # write from the background must stop before
                                # it writes: sent at the prompt, it comes once
                                # the program waits for the number.
                                waitfor(lambda: state(program) == "S",
                                        time.monotonic() + WAIT, "the program reads " + where)
                            os.kill(program, step)
                        bash.stopped(shown, where)
                term.type(b"99999\n")
                term.exact(refusal(b"99999", len(order) - 1 if order else None),
                           "the answer to the number typed, " + Said.source)
                bash.exit()

    def written(self, case):
        """Stopped by a write from the background (stty tostop), away from
        the read: the number comes from a pipe that the case writes."""
        if EMULATOR:
            self.skipTest("native builds only: qemu-user stops the program in a way of its own")
        with Fixture([b"de1.ovpn", b"us2.ovpn"]) as fx:
            order = dirorder(fx.fixture)
            menu = b"".join(menuline(i, n) for i, n in enumerate(order))
            pipe = os.path.join(fx.top, "number")
            os.mkfifo(pipe)
            # Open for both, so that neither end waits for the other.
            writer = os.open(pipe, os.O_RDWR)
            try:
                with Session(fx, "dir:" + fx.fixture) as bash:
                    term = bash.term
                    bash.run("stty tostop")
                    term.upto(b"jobs$ ", "the prompt of bash after stty")
                    line = shlex.join(EMULATOR + [fx.binary]) + " < " + shlex.quote(pipe)
                    if case.at == "menu":
                        # Started in the background, its first write stops it.
                        # bash's word of the job, and its prompt, may come
                        # before the program's reset or after it.
                        typed = bash.run(line + " &")[:-2]
                        program = self.stops(bash, fx, "as it writes the menu")
                        term.type(b"fg\n")
                        term.upto(typed + b"\n", "bash to name the job once in the foreground")
                        os.write(writer, b"99999\n")
                        term.exact(menu + PROMPT + refusal(b"99999", len(order) - 1),
                                   "what the program shows once in the foreground: the menu from its"
                                   " first line, the prompt and the answer " + Said.source)
                    else:
                        typed = bash.run(line)
                        term.exact(menu + PROMPT, "the menu and the prompt")
                        program = pidof(bash.pid, fx.binary)
                        self.assertIsNotNone(program, "no process runs %s" % fx.binary)
                        term.type(b"\x1a")
                        bash.stopped(b"", "by Ctrl-Z at the prompt")
                        term.type(b"bg\n")
                        term.upto(b"jobs$ ", "the prompt of bash after bg")
                        # In the background it reads the number, and its echo
                        # line, a write, stops it.
                        os.write(writer, b"0\n")
                        self.stops(bash, fx, "as it writes the echo line")
                        term.type(b"fg\n")
                        term.upto(typed + b"\n", "bash to name the job once in the foreground")
                        term.exact(BOLD + b"Attempting to connect to: 0 \x1b[4m" + order[0] + b"\x1b[0m \n\n",
                                   "what the program shows once in the foreground: bold again,"
                                   " as the menu left it, and the echo line")
                        term.upto(b"jobs$ ", "the prompt of bash once the launch has ended")
                        self.assertEqual(fx.args("sudo"), [b"openvpn", b"/etc/openvpn/" + order[0]],
                                         "arguments of sudo")
                    bash.exit()
            finally:
                os.close(writer)

    def stops(self, bash, fx, where):
        """Waits until the program has stopped, having written its reset,
        and bash, given an empty line, says so; returns its PID."""
        deadline = time.monotonic() + WAIT
        waitfor(lambda: pidof(bash.pid, fx.binary) is not None, deadline, "the program runs")
        program = pidof(bash.pid, fx.binary)
        shown = bash.term.upto(RESET, "the reset of the stop " + where) + RESET
        waitfor(lambda: state(program) == "T", deadline, "the program stops " + where)
        bash.term.type(b"\n")
        bash.stopped(shown, where)
        return program


for n, c in enumerate(STOPPED):
    setattr(JobControl, "test_%02d %s" % (n, c.what), lambda self, c=c: self.stop(c))
for n, c in enumerate(WRITTEN, len(STOPPED)):
    setattr(JobControl, "test_%02d %s" % (n, c.what), lambda self, c=c: self.written(c))


SGR = re.compile(rb"\x1b\[[0-9;]*m")
MENULINE = re.compile(r"^(\d+):(.*?) \u2014 ?(.*)$")
ECHOLINE = re.compile(r"^Attempting to connect to: (\d+) ")


def showing(entries, typed):
    """What vpnpick writes on a fixture of entries, typed given, attributes dropped."""
    with Fixture(entries) as fx:
        proc = fx.start([NS, "--etc-openvpn", "dir:" + fx.fixture, "--"] + EMULATOR + [BINARY],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        cwd=fx.cwd, env=fx.env)
        try:
            out, err = proc.communicate(typed.encode(), timeout=WAIT)
        finally:
            if proc.poll() is None:
                killns(proc.pid)
            proc.wait()
    if proc.returncode != 0 or err:
        raise AssertionError("vpnpick on %r exited %d: %r" % (entries, proc.returncode, err))
    return SGR.sub(b"", out).decode()


class Examples(unittest.TestCase):
    """The output that the README, the manual and the README's picture show,
    held against what the program shows on the same entries. The directory
    order is the file system's, so a menu is compared line by line by name,
    each with the number the example gives it."""

    def compare(self, lines, where, fix, cursor=False):
        lines = [line.rstrip() for line in lines if not line.startswith("$ ")]
        while lines and not lines[-1]:
            lines.pop()
        menu = [m for m in map(MENULINE.match, lines) if m]
        rest = lines[len(menu):]
        self.assertTrue(menu, "%s shows no menu" % where)
        self.assertEqual([int(m.group(1)) for m in menu], list(range(len(menu))),
                         "%s numbers its menu lines other than from 0 up" % where)
        names = [m.group(2) for m in menu]
        typed = [line[1:] for line in rest if re.match(r"^>\d+$", line)]
        entries = [n.encode() for n in names if n not in (".", "..")]
        got = showing(entries, "99999\n")
        number = {m.group(2): int(m.group(1)) for m in map(MENULINE.match, got.splitlines()) if m}
        if typed:
            got = showing(entries, "%d\n" % number[names[int(typed[0])]])
        menulines = [line for line in got.splitlines() if MENULINE.match(line)]
        want = {MENULINE.match(line).group(2): line.split(":", 1)[1] for line in menulines}
        # The program's menu in the example's order, numbered as the example
        # numbers it, then the prompt and what follows as a terminal shows
        # it: the line typed, the echo line with the example's number.
        shown = ["%d:%s" % (i, want.get(name, "(no such line)").rstrip()) for i, name in enumerate(names)]
        shown += ["(and %s)" % line for line in menulines if MENULINE.match(line).group(2) not in names]
        after = got.split("\n", len(menulines))[-1]
        prompt = PROMPT.decode()
        if not menulines or not after.startswith(prompt):
            self.fail("what vpnpick shows on the entries of %s no longer fits what this check reads"
                      " of it (MENULINE and PROMPT in tests/e2e.py), so %s cannot be judged:"
                      " make those fit first; vpnpick showed:\n%s" % (where, where, got))
        if cursor:  # the picture's screen ends at the prompt, with the cursor after it
            after = prompt + "#"
        elif typed:
            echo = after[len(prompt):]
            after = prompt + typed[0] + "\n" + ECHOLINE.sub("Attempting to connect to: %s " % typed[0], echo)
        shown += [line.rstrip() for line in after.splitlines()]
        if not cursor:  # after the program's, what sudo says
            lines = lines[:len(shown)]
        if lines != shown:
            diff = "\n".join(difflib.unified_diff(shown, lines, "vpnpick", where, lineterm=""))
            self.fail("%s differs from what vpnpick shows on the same entries; %s:\n%s"
                      % (where, fix, diff))

    def test_the_readme_session_is_what_the_program_shows(self):
        path = os.path.join(ROOT, "README.md")
        if not os.path.exists(path):
            self.skipTest("no README.md here, as a distribution may leave it out")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        block = re.search(r"as text, a session reads:\n\n((?:    .*\n|\n)+)", text)
        self.assertTrue(block, "README.md has no session, as text")
        self.compare([line[4:] for line in block.group(1).splitlines()], "README.md's session",
                     "make it what the program shows")

    def test_the_manual_examples_are_what_the_program_shows(self):
        with open(os.path.join(ROOT, "vpnpick.1.in"), encoding="utf-8") as f:
            text = f.read()
        block = re.search(r"(?s)\n\.SH EXAMPLES\n.*?\n\.EX\n(.*?)\n\.EE\n", text)
        self.assertTrue(block, "vpnpick.1.in has no EXAMPLES with an .EX block")
        lines = [line.replace("\\(em", "\u2014").replace("\\-", "-").replace("\\e", "\\")
                 for line in block.group(1).splitlines()]
        self.compare(lines, "vpnpick.1.in's EXAMPLES", "make them what the program shows")

    def test_the_readme_picture_shows_what_the_program_shows(self):
        picture = os.path.join(ROOT, "docs", "menu.png")
        text = subprocess.run([os.path.join(ROOT, "docs", "pngtext"), "get", picture,
                               "vpnpick:screen"], capture_output=True)
        fix = "remake it with ./dev screenshot"
        self.assertEqual(text.returncode, 0, "docs/menu.png carries no text of its screen (%s);"
                         " %s" % (text.stderr.decode().strip(), fix))
        self.compare(text.stdout.decode().splitlines(), "docs/menu.png", fix, cursor=True)


class Messages(unittest.TestCase):
    """The program's messages where they are told: the manual's DIAGNOSTICS,
    whose messages the cases take as what the program must write, and the
    README."""

    def test_each_message_of_the_manuals_diagnostics_is_written_in_the_programs_words(self):
        sources = [os.path.join(ROOT, "src", f) for f in sorted(os.listdir(os.path.join(ROOT, "src")))
                   if f.endswith(".cc") and not f.endswith("_test.cc")]
        literals = []
        for path in sources:
            with open(path, encoding="utf-8") as f:
                literals += re.findall(r'"((?:[^"\\\n]|\\.)*)"', f.read())
        written = " ".join(literals)
        stale = ["%r in %r" % (word, text) for item in diagnostics() for message in item for line in message
                 for text, italic in line if not italic for word in text.split() if word not in written]
        self.assertEqual(stale, [], "words of %s's DIAGNOSTICS that no string of the program's sources"
                         " (%s) holds: is the manual's message still the program's?"
                         % (MANUAL, ", ".join(os.path.basename(p) for p in sources)))

    def test_the_readme_quotes_a_message_only_as_the_manual_gives_it(self):
        path = os.path.join(ROOT, "README.md")
        if not os.path.exists(path):
            self.skipTest("no README.md here, as a distribution may leave it out")
        with open(path, encoding="utf-8") as f:
            readme = re.sub(r"\s+", " ", f.read().replace("`", ""))
        for item in diagnostics():
            for message in item:
                for line in message:
                    first = next((text.strip() for text, italic in line if not italic and text.strip()), "")
                    whole = "".join(r"\S+" if italic else re.escape(text) for text, italic in line).strip()
                    for at in (m.start() for m in re.finditer(re.escape(first), readme)):
                        self.assertRegex(readme[at:at + 200], "^" + whole, "README.md quotes a message"
                                         " of the program other than %s's DIAGNOSTICS gives it" % MANUAL)


class Leftovers(unittest.TestCase):
    """The check that a case's processes are gone when it ends."""

    def test_a_process_that_a_case_leaves_behind_is_reported_by_its_command(self):
        proc = None
        try:
            with self.assertRaisesRegex(AssertionError, r"outlived it: .*\d+ b'sleep 7171 '"):
                with Fixture([]) as fx:
                    proc = fx.start([NS, "--", "sleep", "7171"], env=fx.env, stderr=subprocess.DEVNULL)
                    waitfor(lambda: any(p.endswith(" b'sleep 7171 '") for p in within(fx.namespace)),
                            time.monotonic() + WAIT, "sleep runs in the namespace")
        finally:
            if proc is not None:
                killns(proc.pid)
                proc.wait()


class AtOnce(unittest.TextTestResult):
    """Prints each failure as it happens, its message alone where it is an
    assertion's, and at the end only which failed: the first lines of a
    failing run are its fault."""

    def report(self, test, err):
        text = (str(err[1]) if issubclass(err[0], AssertionError)
                else self._exc_info_to_string(err, test))
        self.stream.writeln(text)
        self.stream.flush()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.report(test, err)

    def addError(self, test, err):
        super().addError(test, err)
        self.report(test, err)

    def printErrors(self):
        for test, _ in self.errors + self.failures:
            self.stream.writeln("failed: %s" % test.id())


def load_tests(loader, tests, pattern):
    """The cases first, the typical run at their head; then the stops, then
    the examples."""
    del pattern
    order = [EndToEnd, JobControl, Examples, Messages, Leftovers]
    flat = []

    def walk(suite):
        for t in suite:
            if isinstance(t, unittest.TestSuite):
                walk(t)
            else:
                flat.append(t)
    walk(tests)
    flat.sort(key=lambda t: order.index(type(t)))
    return loader.suiteClass(flat)


def refused():
    """Why the namespaces that ./ns makes cannot be had here, or None."""
    probe = subprocess.run([os.path.join(HERE, "nsprobe")], capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stdout.strip()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(USAGE)
    why = refused()
    if not os.access(TIME, os.X_OK):
        why = "the cases read each run's fate from GNU time, %s, which is not installed here" % TIME
    if why:
        print("SKIP: " + why)
        sys.exit(77)
    BINARY = os.path.abspath(sys.argv[1])
    rest = sys.argv[2:]
    while rest and not rest[0].startswith("-"):  # a plain emulator, none of its words an option
        EMULATOR.append(rest.pop(0))
    EMULATOR += [word[len("--emulator="):] for word in rest if word.startswith("--emulator=")]
    unittest.main(argv=[sys.argv[0]] + [word for word in rest if not word.startswith("--emulator=")],
                  verbosity=2, testRunner=unittest.TextTestRunner(resultclass=AtOnce, verbosity=2))
