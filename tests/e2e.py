#!/usr/bin/env python3
"""End-to-end cases: the built vpnpick, run as a user runs it.

Each case shows its own small fixture at /etc/openvpn in private namespaces
(see ./ns), puts fake sudo and bash first on PATH that record their arguments,
waits until the menu and prompt are on the screen, types its input, and checks
the screen, what was launched, the exit status and the peak memory that the
kernel reports for the run. Cases that interrupt the program run it on a
pseudo-terminal, as a user at the prompt would.

Root runs the namespaces as they are, anyone else inside a user namespace.
Where the kernel or a sandbox refuses that, ./nsprobe, which asks nothing of
./ns, says so and every case is skipped: exit status 77.

A cross build passes the emulator that runs its programs (qemu-user), and
the cases run the program through it, but for those that say why they mean
nothing there: they are skipped, with that reason.

usage: e2e.py path/to/vpnpick [--emulator=WORD]... [unittest option]...
  -k PATTERN   only the cases whose sentence holds PATTERN (unittest's -k);
               any other option of unittest's is passed on to it as well
  --emulator=WORD, once for each word of the emulator's command (a cross
               build's qemu-user and its options); an emulator whose words
               take no option may also follow the binary as plain words
"""

import difflib
import os
import re
import resource
import select
import signal
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
NS = os.path.join(HERE, "ns")
BINARY = ""  # set from the command line
EMULATOR = []  # likewise
# Root, and a user namespace's root, read any directory whatever its mode: a
# run that must meet EACCES gives up every capability first.
POWERLESS = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]
TIME = "/usr/bin/time"  # GNU time: the exit status or fatal signal, and the peak RSS

COUNTRIES = {b"de": b"Germany", b"us": b"United States", b"uk": b"United Kingdom",
             b"se": b"Sweden", b"it": b"Italy", b"ne": b"Niger"}
PROMPT = b"Type the number of the server to connect to:\n>"
# What a case sends, ignores or waits for, as the signals a user, a shell or
# nohup deal in.
WATCHED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


@dataclass(frozen=True)
class Menu:
    """picks: whatever entry the menu shows as this number."""
    number: int


FIRST = Menu(0)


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
    native: str = ""  # why the case means nothing under an emulator, which then skips it
    exits: dict = field(default_factory=dict)  # the status each fake exits with, 0 if not named
    # Standard output is a pipe whose reader ends at once, reading nothing, as
    # in "vpnpick | true": the screen is then not read.
    closed: bool = False


def refusal(typed, last):
    tail = b"; the menu is empty." if last is None else b"; the menu numbers go from 0 to %d." % last
    return b"\x1b[0mThere is no server number " + typed + tail + b"\n"


HOSTILE = [b"it's.ovpn", b"\"double\".ovpn", b"a b  c.ovpn", b"; touch pwned",
           b"$(touch pwned)", b"`touch pwned`", b"$HOME", b"* ?", b"new\nline.ovpn",
           b"\xff\xfe\x80 not utf-8", b"\x1b[2J\x1b[31mred", b"'; touch pwned; '",
           b"\\'\\", b"-v", b"de'$(touch pwned)'\"`touch pwned`\""]

CASES = [
    Case("a typical run shows every entry, echoes the choice and launches openvpn then bash",
         entries=[b"us-nyc.ovpn", b"de-fra.ovpn", b"uk-lon.ovpn"], typed="{1}\n", picks=1),
    # What follows the launch is the launched programs' own business: bash
    # follows openvpn whatever sudo did, and no status of theirs is vpnpick's.
    Case("a launch that fails, as when sudo refuses or openvpn is missing or rejects the file,"
         " still ends in bash, and the program exits 0",
         typed="{1}\n", picks=1, exits={"sudo": 1}),
    Case("choosing .. fails in openvpn, and bash follows all the same",
         typed="{dotdot}\n", picks="..", exits={"sudo": 1}),
    Case("the bash after openvpn ending non-zero, as a user's exit 3, leaves the program's"
         " status 0", typed="{1}\n", picks=1, exits={"sudo": 1, "bash": 3}),
    # Thousands of lines are more than a pipe holds, so the program writes
    # after the reader has gone, whenever it goes.
    Case("output to a pipe whose reader has gone ends the program by SIGPIPE, launching nothing",
         entries=[b"de%04d.ovpn" % i for i in range(3000)], typed="1\n", closed=True,
         picks=None, dies=signal.SIGPIPE),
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
    # starts at 8 MiB.
    Case("a flood of digits is read in flat memory and refused in one short line",
         typed="1" * (32 << 20) + "\n", picks=None, peak_mib=16,
         says=refusal(b"1" * 20 + b"...", 3),
         native="its point is the peak memory, which under an emulator is the emulator's"),
    Case("a two-digit number names that entry, not one its digits would name if one were"
         " dropped, doubled or weighed by other than ten",
         entries=[b"de%02d.ovpn" % i for i in range(12)], typed="10\n", picks=Menu(10)),
    Case("a three-digit number names that entry likewise",
         entries=[b"us%03d.ovpn" % i for i in range(150)], typed="105\n", picks=Menu(105)),
] + [
    Case("%s at the prompt resets the attributes and ends the program by that signal"
         % signal.Signals(sig).name, interrupt=(sig,), dies=sig, picks=None, says=b"\x1b[0m")
    for sig in WATCHED
] + [
    Case("signals ignored at start stay ignored at the prompt and for the launched command",
         ignored=WATCHED, interrupt=WATCHED, typed="{1}\n", picks=1,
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
         dies=signal.SIGINT, picks=None, says=b"\x1b[0m",
         native="qemu-user hands pending signals to the program in an order of its own,"
         " not the kernel's lowest number first"),
] + [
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
]

ERRORS = {"missing": 2, "file": 20, "unreadable": 13}


def menuline(i, name):
    country = COUNTRIES.get(name[:2], b"")
    return (b"\x1b[0m%d:\x1b[0m\x1b[4m" % i + name + b"\x1b[0m \xe2\x80\x94 \x1b[1m"
            + country + b"\n")


def dirorder(path):
    """The directory's entries in readdir order, as ls -f sees them."""
    out = subprocess.run(["ls", "-f", "--zero", path], check=True, capture_output=True).stdout
    return out.split(b"\0")[:-1]


def fakes(bindir, record, exits):
    """Fake sudo and bash that record their arguments NUL-separated, count
    first, and the signals they were started with ignored, then exit with the
    status that exits gives them. Where the file hold is in the record, sudo
    waits instead, as openvpn would, to be killed."""
    for prog in ("sudo", "bash"):
        path = os.path.join(bindir, prog)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n{ printf '%%s\\0' $#; [ $# -eq 0 ] || printf '%%s\\0' \"$@\"; } >'%s/%s'\n"
                    % (record, prog)
                    + "sed -n 's/^SigIgn:\\t//p' /proc/$$/status >'%s/%s.ignored'\n" % (record, prog)
                    + "echo %s >>'%s/calls'\n" % (prog, record)
                    + "[ %s != sudo ] || [ ! -e '%s/hold' ] || exec sleep 60\n" % (prog, record)
                    + "exit %d\n" % exits.get(prog, 0))
        os.chmod(path, 0o755)


def ignoredset(record, prog):
    """Which of the watched signals prog was started with ignored."""
    with open(os.path.join(record, prog + ".ignored")) as f:
        mask = int(f.read(), 16)
    return sorted(signal.Signals(s).name for s in WATCHED if mask & (1 << (s - 1)))


def waitfor(test, deadline, what):
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.01)


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def launches(record):
    """The fakes that ran, in order."""
    path = os.path.join(record, "calls")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


def args(record, prog):
    with open(os.path.join(record, prog), "rb") as f:
        data = f.read().split(b"\0")[:-1]
    return data[1:] if int(data[0]) == len(data) - 1 else ["malformed record", data]


def escaped(data, most=200):
    """Lines as escaped bytes; a flood's line shows its start and its length."""
    return [repr(line) if len(line) <= most else "%r... (%d bytes)" % (line[:most], len(line))
            for line in data.splitlines(keepends=True)] or ["b''"]


class Screen(AssertionError):
    pass


def same(want, got, what):
    if want != got:
        diff = "\n".join(difflib.unified_diff(escaped(want), escaped(got), "want", "got",
                                              lineterm=""))
        raise Screen("%s differs:\n%s" % (what, diff))


def readuntil(fd, deadline, want=None):
    """What the program writes, up to the length of want or else to its end."""
    got = b""
    while (want is None or len(got) < len(want)) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: a pseudo-terminal that nobody holds open any more
            break
        if not chunk:
            break
        got += chunk
    return got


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


def terminal():
    """A pseudo-terminal that passes output through as it is written and does
    not echo what is typed."""
    main, sub = os.openpty()
    attrs = termios.tcgetattr(sub)
    attrs[1] &= ~termios.OPOST  # no \n to \r\n: the screen is compared byte for byte
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(sub, termios.TCSANOW, attrs)
    return main, sub


class EndToEnd(unittest.TestCase):
    def run_case(self, case):
        if EMULATOR and case.native:
            self.skipTest("native builds only: " + case.native)
        top = tempfile.mkdtemp(prefix="vpnpick-e2e.")
        try:
            self.check(case, top)
        finally:
            fixture = os.path.join(top, "fixture")
            if os.path.isdir(fixture):
                os.chmod(fixture, 0o755)  # the unreadable case's, or rmtree cannot enter it
            shutil.rmtree(top)

    def check(self, case, top):
        os.chmod(top, 0o755)  # the unprivileged run must reach the binary and fakes
        fixture, bindir, record, cwd = (os.path.join(top, d)
                                        for d in ("fixture", "bin", "record", "cwd"))
        for d in (fixture, bindir, record, cwd):
            os.mkdir(d)
        os.chmod(record, 0o777)
        os.chmod(cwd, 0o777)
        binary = shutil.copy(BINARY, bindir + "/vpnpick")
        fakes(bindir, record, case.exits)
        for name in case.entries:
            if name.endswith(b"/"):
                os.mkdir(os.path.join(os.fsencode(fixture), name[:-1]))
            else:
                open(os.path.join(os.fsencode(fixture), name), "w").close()

        user = []
        if case.etc == "unreadable":
            os.chmod(fixture, 0)
            user = POWERLESS
        etc = "dir:" + fixture if case.etc in ("dir", "unreadable") else case.etc
        order = dirorder(fixture) if case.etc == "dir" else []
        names = [n.rstrip(b"/") for n in case.entries]
        numbers = [order.index(n) for n in names] if order else []
        typed = case.typed.format(*numbers, dot=order.index(b".") if order else None,
                                  dotdot=order.index(b"..") if order else None)

        screen = b""
        if case.etc != "dir":
            screen += b"Error(%d) opening /etc/openvpn\n" % ERRORS[case.etc]
        screen += b"".join(menuline(i, n) for i, n in enumerate(order)) + PROMPT
        if case.picks is None:
            chosen = None
            after = case.says
        else:
            chosen = (case.picks.encode() if isinstance(case.picks, str)
                      else order[case.picks.number] if isinstance(case.picks, Menu)
                      else names[case.picks])
            after = (b"Attempting to connect to: %d \x1b[4m" % order.index(chosen) + chosen
                     + b"\x1b[0m \n\n")

        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        report = os.path.join(record, "time")
        argv = ([NS, "--etc-openvpn", etc, "--", TIME, "-o", report, "-f", "%x %M"] + user
                + EMULATOR + [binary] + case.args)
        if case.during:
            open(os.path.join(record, "hold"), "w").close()

        def start():
            # No core file of a SIGQUIT in cwd, which must stay empty; the
            # signals that nohup or a shell would leave ignored.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for sig in case.ignored:
                signal.signal(sig, signal.SIG_IGN)

        deadline = time.monotonic() + 30
        onterminal = case.interrupt or case.ignored or case.during
        if onterminal:
            main, sub = terminal()
            proc = subprocess.Popen(argv, stdin=sub, stdout=sub, stderr=subprocess.PIPE,
                                    cwd=cwd, env=env, preexec_fn=start)
            os.close(sub)
            out = main
        elif case.closed:
            reader, out = os.pipe()
            os.close(reader)
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.PIPE, cwd=cwd, env=env, preexec_fn=start)
            os.close(out)
            # Nothing on the screen, as nobody reads it.
            screen = after = b""
        else:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=cwd, env=env, preexec_fn=start)
            out = proc.stdout.fileno()
        try:
            before = b"" if case.closed else readuntil(out, deadline, screen)
            if onterminal:
                pid = pidof(proc.pid, binary)
                self.assertIsNotNone(pid, "no process runs %s" % binary)
                for sig in case.interrupt:
                    os.kill(pid, sig)
                    if sig == signal.SIGSTOP:
                        waitfor(lambda: state(pid) == "T", deadline, "the program stops")
                if chosen is not None:
                    os.write(main, typed.encode())
                rest = b""
                if case.during:
                    rest = readuntil(main, deadline, after)
                    waitfor(lambda: os.path.exists(os.path.join(record, "calls")), deadline,
                            "sudo is launched")
                    os.kill(pid, case.during)
                rest += readuntil(main, deadline)
                err = proc.communicate(timeout=max(1, deadline - time.monotonic()))[1]
                typed = "%s after %s" % (typed[:40] if chosen is not None else "nothing",
                                         "+".join(signal.Signals(s).name for s in case.interrupt))
            else:
                rest, err = proc.communicate(typed.encode(),
                                             timeout=max(1, deadline - time.monotonic()))
                rest = rest or b""
        finally:
            proc.kill()
            proc.wait()
            if onterminal:
                os.close(main)

        # What was run comes first: a command let in by a name, or a wrong
        # launch, is the fault that the screen and standard error then show
        # only as its consequences.
        made = os.listdir(cwd)
        if made:
            ran = launches(record)
            self.fail("a command from a name ran: it left %r in the working folder; the fakes"
                      " launched: %s%s" % (sorted(made), ran, ", sudo given %r" % args(record, "sudo")
                                           if "sudo" in ran else ""))
        if chosen is None:
            self.assertEqual(launches(record), [], "programs launched")
        else:
            launched = ["sudo"] if case.during else ["sudo", "bash"]
            self.assertEqual(launches(record), launched, "programs launched, in order")
            self.assertEqual(args(record, "sudo"), [b"openvpn", b"/etc/openvpn/" + chosen],
                             "arguments of sudo")
            self.assertEqual(ignoredset(record, "sudo"),
                             sorted(signal.Signals(s).name for s in case.ignored),
                             "signals that sudo was started with ignored")
            if not case.during:
                self.assertEqual(args(record, "bash"), [], "arguments of bash")
        same(screen, before, "the screen before any input")
        same(after, rest, "the screen after the input %r" % typed[:80])
        if EMULATOR:
            # qemu's own word on a core-dumping signal, not the program's.
            err = re.sub(rb"(?m)^qemu: uncaught target signal \d+ \(\w+\) - core dumped\n", b"", err)
        same(b"", err, "standard error")
        with open(report) as f:
            *fate, usage = f.read().splitlines()
        status, peak = usage.split()
        want = ["Command terminated by signal %d" % case.dies] if case.dies else []
        self.assertEqual((fate, int(status)), (want, 0), "how the program ended")
        if case.peak_mib and not EMULATOR:
            self.assertLess(int(peak) / 1024, case.peak_mib, "peak RSS in MiB")


def add(case):
    setattr(EndToEnd, "test_" + case.what, lambda self: self.run_case(case))


for c in CASES:
    add(c)


ROOT = os.path.dirname(HERE)
SGR = re.compile(rb"\x1b\[[0-9;]*m")
MENULINE = re.compile(r"^(\d+):(.*?) \u2014 ?(.*)$")
ECHOLINE = re.compile(r"^Attempting to connect to: (\d+) ")


def showing(entries, typed):
    """What vpnpick writes on a fixture of entries, typed given, attributes dropped."""
    top = tempfile.mkdtemp(prefix="vpnpick-examples.")
    try:
        os.chmod(top, 0o755)
        fixture, bindir, record = (os.path.join(top, d) for d in ("fixture", "bin", "record"))
        for d in (fixture, bindir, record):
            os.mkdir(d)
        os.chmod(record, 0o777)
        for name in entries:
            open(os.path.join(fixture, name), "w").close()
        fakes(bindir, record, {})
        out = subprocess.run([NS, "--etc-openvpn", "dir:" + fixture, "--"] + EMULATOR + [BINARY],
                             input=typed.encode(), capture_output=True, timeout=30, cwd=top,
                             env=dict(os.environ, PATH=bindir + ":" + os.environ["PATH"]))
        if out.returncode != 0 or out.stderr:
            raise AssertionError("vpnpick on %r exited %d: %r" % (entries, out.returncode, out.stderr))
        return SGR.sub(b"", out.stdout).decode()
    finally:
        shutil.rmtree(top)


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
        entries = [n for n in names if n not in (".", "..")]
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
        if typed:
            prompt, _, echo = after.partition(">")
            after = prompt + ">" + typed[0] + "\n" + ECHOLINE.sub(
                "Attempting to connect to: %s " % typed[0], echo)
        shown += [line.rstrip() for line in after.splitlines()]
        if cursor:  # the picture's screen ends at the prompt, with the cursor after it
            shown = shown[:len(shown) - 1] + [shown[-1].split(">")[0] + ">#"]
        else:  # after the program's, what sudo says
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


def refused():
    """Why the namespaces that ./ns makes cannot be had here, or None."""
    probe = subprocess.run([os.path.join(HERE, "nsprobe")], capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stdout.strip()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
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
                  verbosity=2)
