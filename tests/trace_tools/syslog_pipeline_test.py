#!/usr/bin/env python3
"""ztrace-decode --follow DIR shipping a fleet's traces into real rsyslog daemons.

A relay receives RELP on 127.0.0.1 and forwards it with RELP to a collector
that parses the structured data (mmpstrucdata) and writes every message as one
JSON object a line. Each case starts its own daemons, with configurations of
its own in a temporary directory, and stops them.

usage: syslog_pipeline_test.py CASE ZTRACE_DECODE FLEET_WRITER RSYSLOGD
Exit status 0 passed, 1 failed, 77 skipped (the machine refuses what is needed).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
SD_ID = "ztrace@32473"
LOSS_ID = "ztrace-loss@32473"


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def listening(port):
    """Whether a socket listens on the port: read from /proc, so that no
    probe connection shows in the daemons' logs."""
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(want) and fields[3] == "0A":
                return True
    return False


class Rsyslog:
    """One rsyslogd in the foreground with a configuration of its own."""

    def __init__(self, rsyslogd, tmp, name, config):
        self.rsyslogd, self.name = rsyslogd, name
        self.work = os.path.join(tmp, name + ".work")
        os.makedirs(self.work, exist_ok=True)
        self.conf = os.path.join(tmp, name + ".conf")
        self.pidfile = os.path.join(tmp, name + ".pid")
        self.log = os.path.join(tmp, name + ".log")
        with open(self.conf, "w") as f:
            f.write('global(workDirectory="%s" maxMessageSize="64k"\n'
                    '       parser.escapeControlCharactersOnReceive="off")\n' % self.work)
            f.write(config)
        self.proc = None

    def start(self, port):
        self.proc = subprocess.Popen([self.rsyslogd, "-n", "-f", self.conf, "-i", self.pidfile],
                                     stdout=open(self.log, "ab"), stderr=subprocess.STDOUT)
        try:
            wait_for(self.name + " to listen on %d" % port,
                     lambda: listening(port) or self.proc.poll() is not None, 15)
        except Failure:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise Failure(self.name + " did not start: " + open(self.log, errors="replace").read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Pipeline:
    def __init__(self, decode, writer, rsyslogd):
        self.decode, self.writer = decode, writer
        self.tmp = tempfile.mkdtemp(prefix="zsyslog-")
        self.traces = os.path.join(self.tmp, "traces")
        os.mkdir(self.traces)
        self.out = os.path.join(self.tmp, "collected.json")
        self.cursor = os.path.join(self.tmp, "cursor")
        self.relay_port, self.central_port = free_port(), free_port()
        self.central = Rsyslog(rsyslogd, self.tmp, "collector", """
module(load="imrelp")
module(load="mmpstrucdata")
template(name="json" type="string"
         string="{\\"app\\":\\"%%app-name:::json%%\\",\\"procid\\":\\"%%procid:::json%%\\",\\"msgid\\":\\"%%msgid:::json%%\\",\\"pri\\":%%pri%%,\\"msg\\":\\"%%msg:::json%%\\",\\"sd\\":%%$!rfc5424-sd%%}\\n")
ruleset(name="store") {
  action(type="mmpstrucdata")
  action(type="omfile" file="%s" template="json")
}
input(type="imrelp" address="127.0.0.1" port="%d" maxDataSize="64k" ruleset="store")
""" % (self.out, self.central_port))
        self.relay = Rsyslog(rsyslogd, self.tmp, "relay", """
module(load="imrelp")
module(load="omrelp")
template(name="forward" type="string"
         string="<%%PRI%%>1 %%TIMESTAMP:::date-rfc3339%% %%HOSTNAME%% %%APP-NAME%% %%PROCID%% %%MSGID%% %%STRUCTURED-DATA%% %%msg%%")
ruleset(name="forward" queue.type="LinkedList" queue.size="500000") {
  action(type="omrelp" target="127.0.0.1" port="%d" template="forward"
         windowSize="1024" queue.type="LinkedList" queue.size="500000" queue.dequeueBatchSize="1024"
         action.resumeRetryCount="-1" action.resumeInterval="1")
}
input(type="imrelp" address="127.0.0.1" port="%d" maxDataSize="64k" ruleset="forward")
""" % (self.central_port, self.relay_port))
        self.follower = None
        self.writers = []
        self.records, self.collected_bytes = [], 0

    def start_daemons(self):
        self.central.start(self.central_port)
        self.relay.start(self.relay_port)

    def start_follower(self, to=None):
        to = to or "relp:127.0.0.1:%d" % self.relay_port
        self.follower = subprocess.Popen(
            [self.decode, "--follow", "--format=rfc5424", "--to", to, "--cursor", self.cursor, self.traces],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "follower.err"), "ab"))

    def start_writers(self, args, processes, size_mib=1):
        env = dict(os.environ, ZTRACE_DIR=self.traces, ZTRACE_SIZE=str(size_mib))
        env.pop("ZTRACE_FILE", None)
        for _ in range(processes):
            self.writers.append(subprocess.Popen([self.writer] + args, env=env, stdout=subprocess.PIPE))

    def wait_writers(self):
        """{(pid, tid): messages} of the writers' reports."""
        emitted = {}
        for w in self.writers:
            out, _ = w.communicate(timeout=40)
            if w.returncode != 0:
                raise Failure("a writer failed with %d" % w.returncode)
            for line in out.decode().split("\n"):
                if line:
                    pid, tid, n = map(int, line.split())
                    emitted[(pid, tid)] = n
        self.writers = []
        return emitted

    def collected(self):
        """Every record the collector has written so far. The file only grows:
        each look parses what was added since the last one, so that waiting
        on a busy collector costs no more than reading its output once."""
        try:
            with open(self.out, "rb") as f:
                f.seek(self.collected_bytes)
                data = f.read()
        except FileNotFoundError:
            return self.records
        # A line still being written is left for a later look.
        end = data.rfind(b"\n") + 1
        self.collected_bytes += end
        self.records.extend(json.loads(line) for line in data[:end].split(b"\n")[:-1])
        return self.records

    def stop_follower(self):
        if self.follower and self.follower.poll() is None:
            self.follower.terminate()
            self.follower.wait(20)
        status = self.follower.returncode if self.follower else 0
        self.follower = None
        return status

    def close(self):
        for w in self.writers:
            w.kill()
            w.wait()
        if self.follower and self.follower.poll() is None:
            self.follower.kill()
            self.follower.wait()
        self.relay.stop()
        self.central.stop()
        if not os.environ.get("ZSYSLOG_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def follower_errors(self):
        return open(os.path.join(self.tmp, "follower.err"), errors="replace").read()


def strip_bom(s):
    return s[1:] if s.startswith("\ufeff") else s


class Tally:
    """Messages of the writers by (pid, tid, seq), the overwritten counts the
    follower reported by (pid, tid), and the received numbers per thread, of
    the collector's records so far: each record is counted once, however
    often the collector is looked at."""

    def __init__(self):
        self.seen, self.losses, self.numbers = {}, {}, {}
        self.counted = 0

    def add(self, records):
        for r in records[self.counted:]:
            sd = r["sd"]
            if LOSS_ID in sd:
                l = sd[LOSS_ID]
                # A report sent again after a restart names the same reuse.
                self.losses[(int(l["pid"]), int(l["tid"]), l["chunk"], l["claim"])] = int(l["count"])
                continue
            z = sd[SD_ID]
            key = (int(r["procid"]), int(z["tid"]), int(z["seq"]))
            self.seen[key] = self.seen.get(key, 0) + 1
            self.numbers.setdefault(key[:2], set()).add(int(z["a2"]))
        self.counted = len(records)
        return self.seen, self.losses, self.numbers


def read_cursor(path):
    """{(pid, tid): position} of a follower's cursor file."""
    positions, pid = {}, None
    with open(path) as f:
        for line in f.read().split("\n")[1:]:
            w = line.split()
            if w and w[0] == "file":
                pid = int(w[1])
            elif w and w[0] == "thread":
                positions[(pid, int(w[1]))] = int(w[2])
    return positions


def check_counts(p, emitted, allow_duplicates=0, expect_loss=False, acknowledged=None):
    total = sum(emitted.values())
    tally = Tally()

    def arrived():
        seen, losses, numbers = tally.add(p.collected())
        got = sum(len(v) for v in numbers.values())
        return got + sum(losses.values()) >= total

    try:
        wait_for("%d messages at the collector" % total, arrived, 60)
    except Failure:
        seen, losses, numbers = tally.add(p.collected())
        raise Failure("%d of %d messages at the collector, %d reported overwritten" %
                      (sum(len(v) for v in numbers.values()), total, sum(losses.values())))
    time.sleep(0.5)  # duplicates, if any, come with the rest
    seen, losses, numbers = tally.add(p.collected())
    duplicates = sum(n - 1 for n in seen.values())
    if acknowledged is not None:
        # What the cursor held as acknowledged when the follower died is
        # never sent again.
        for (pid, tid, seq), n in seen.items():
            if n > 1 and seq <= acknowledged.get((pid, tid), -1):
                raise Failure("%d/%d seq %d arrived %d times, though the cursor had it acknowledged" %
                              (pid, tid, seq, n))
    if duplicates > allow_duplicates:
        raise Failure("%d messages arrived more than once (at most %d allowed)" % (duplicates, allow_duplicates))
    lost_by_pid = {}
    for (pid, tid, _, _), n in losses.items():
        lost_by_pid[pid] = lost_by_pid.get(pid, 0) + n
    missing_by_pid = {}
    for (pid, tid), n in emitted.items():
        got = numbers.get((pid, tid), set())
        if got - set(range(n)):
            raise Failure("thread %d/%d sent numbers it never recorded" % (pid, tid))
        missing_by_pid[pid] = missing_by_pid.get(pid, 0) + n - len(got)
    for pid in set(missing_by_pid) | set(lost_by_pid):
        if missing_by_pid.get(pid, 0) != lost_by_pid.get(pid, 0):
            raise Failure("pid %d: %d messages missing, %d reported overwritten" %
                          (pid, missing_by_pid.get(pid, 0), lost_by_pid.get(pid, 0)))
    print("%d messages, %d arrived twice, %d reported overwritten" % (total, duplicates, sum(losses.values())))
    if expect_loss and not lost_by_pid:
        raise Failure("the ring was expected to overwrite messages before they were sent")
    return seen, losses


FLEET = ["count", "8", "300", "3000"]  # 8 threads, 300 messages 3 ms apart: about a second
PROCESSES = 20


def case_exactly_once(p):
    p.start_daemons()
    p.start_follower()
    p.start_writers(FLEET, PROCESSES)
    emitted = p.wait_writers()
    check_counts(p, emitted)
    if p.stop_follower() != 0:
        raise Failure("the follower did not end cleanly: " + p.follower_errors())


def case_follower_killed(p):
    p.start_daemons()
    p.start_follower()
    p.start_writers(FLEET, PROCESSES)
    # Killed while it ships: once the receiver has acknowledged a first part.
    wait_for("a cursor", lambda: os.path.exists(p.cursor), 20)
    time.sleep(0.2)
    p.follower.kill()
    p.follower.wait()
    acknowledged = read_cursor(p.cursor)
    time.sleep(0.4)
    p.start_follower()
    emitted = p.wait_writers()
    # Messages that had arrived when the follower died, but whose
    # acknowledgement had not reached its cursor yet, arrive twice: RELP
    # delivers at least once. None is lost, and nothing that the cursor held
    # is sent again.
    check_counts(p, emitted, allow_duplicates=sum(emitted.values()), acknowledged=acknowledged)
    p.stop_follower()


def case_collector_restarted(p):
    p.start_daemons()
    p.start_follower()
    p.start_writers(FLEET, PROCESSES)
    time.sleep(0.6)
    p.central.stop()
    time.sleep(1.0)
    p.central.start(p.central_port)
    emitted = p.wait_writers()
    # The relay's omrelp sends its unacknowledged window again on the new
    # session: what the old collector had written arrives twice.
    check_counts(p, emitted, allow_duplicates=1024)
    p.stop_follower()


def case_every_argument(p):
    p.start_daemons()
    p.start_follower()
    p.start_writers(["odd"], 1)
    w = p.writers[0]
    out, _ = w.communicate(timeout=20)
    p.writers = []
    pid = int(out.decode().strip())
    wait_for("the message at the collector", lambda: any(r["procid"] == str(pid) for r in p.collected()), 20)
    r = [r for r in p.collected() if r["procid"] == str(pid)][0]
    expected = ('odd <say "hi" [x=1] back\\slash> <not utf-8: \ufffd\ufffd end> <line one\nline two\ttab> '
                '<ütf-8 ✓> -42 4000000000 beef 18446744073709551615 Z <(null)>')
    if strip_bom(r["msg"]) != expected:
        raise Failure("MSG arrived as %r, not %r" % (r["msg"], expected))
    if r["app"] != os.path.basename(p.writer) or r["pri"] != 16 * 8 + 5:
        raise Failure("header fields arrived as %r" % r)
    z = r["sd"][SD_ID]
    want = {"level": "5", "a1": 'say "hi" [x=1] back\\slash', "a2": "not utf-8: \ufffd\ufffd end",
            "a3": "line one\nline two\ttab", "a4": "ütf-8 ✓", "a5": str(2**32 - 42), "a8": str(2**64 - 1), "a10": "(null)"}
    for k, v in want.items():
        if z.get(k) != v:
            raise Failure("structured data %s arrived as %r, not %r (all: %r)" % (k, z.get(k), v, z))
    p.stop_follower()


def case_overwritten(p):
    # Eight threads as fast as they can into a 1 MiB ring: the follower, which
    # looks five times a second, cannot take everything before it is reused.
    p.start_daemons()
    p.start_follower()
    p.start_writers(["count", "8", "40000", "0"], 2)
    emitted = p.wait_writers()
    check_counts(p, emitted, expect_loss=True)
    p.stop_follower()


def case_unix_socket(p):
    sock = os.path.join(p.tmp, "log.sock")
    local = Rsyslog(p.central.rsyslogd, p.tmp, "local", """
module(load="imuxsock" SysSock.Use="off")
module(load="mmpstrucdata")
template(name="json" type="string"
         string="{\\"procid\\":\\"%%procid:::json%%\\",\\"msg\\":\\"%%msg:::json%%\\",\\"sd\\":%%$!rfc5424-sd%%}\\n")
ruleset(name="store") {
  action(type="mmpstrucdata")
  action(type="omfile" file="%s" template="json")
}
input(type="imuxsock" Socket="%s" UseSpecialParser="off" ParseHostname="on" ruleset="store")
""" % (p.out, sock))
    # A local daemon that starts after the follower: the follower waits for it.
    p.start_follower("unix:" + sock)
    p.start_writers(["count", "2", "50", "1000"], 2)
    emitted = p.wait_writers()
    local.proc = subprocess.Popen([local.rsyslogd, "-n", "-f", local.conf, "-i", local.pidfile],
                                  stdout=open(local.log, "ab"), stderr=subprocess.STDOUT)
    try:
        check_counts(p, emitted)
    finally:
        p.stop_follower()
        local.stop()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    case, decode, writer, rsyslogd = sys.argv[1:]
    if not rsyslogd or not os.access(rsyslogd, os.X_OK):
        print("rsyslogd not found: tools/install-deps.sh installs rsyslog and rsyslog-relp", file=sys.stderr)
        return SKIP
    p = Pipeline(decode, writer, rsyslogd)
    try:
        CASES[case](p)
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        for name in ("follower.err", "relay.log", "collector.log"):
            path = os.path.join(p.tmp, name)
            if os.path.exists(path):
                print("--- %s:\n%s" % (name, open(path, errors="replace").read()[-3000:]), file=sys.stderr)
        return 1
    finally:
        p.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
