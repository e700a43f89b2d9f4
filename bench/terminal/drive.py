"""Drives shells through the service's web terminal and through a direct `ssh -tt` to the same
sshd, and prints, for each: the time to stream 100 MB of output and the round trip of 1,000 single
keystrokes (the key sent, its echo back from the remote pseudo-terminal). One warm-up run of each,
then ROUNDS runs of each, alternating which goes first; the median with the lowest and highest.

The stream's wall time is shared by three processes on this machine's cores: the carrier (the
service, or the ssh client), sshd, and this driver, whose WebSocket client costs more than a read
of ssh's pipe; so the CPU time of each carrier is printed beside it.

usage: drive.py SERVICE_PORT SSHD_PORT USER PASSWORD KEY_FILE SERVICE_PID [ROUNDS]
"""
import asyncio
import os
import select
import subprocess
import statistics
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from terminal_client import keys, terminal_url, until  # noqa: E402

MB = 100
STREAM_BYTES = MB * 1024 * 1024
KEYSTROKES = 1000
DEADLINE = 120.0
# Switches the remote line discipline to single characters and leaves cat reading the keys.
READY = "stty -icanon; echo go-$((2+3)); cat >/dev/null\n"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Stream:
    """The stream's wall time, the CPU time of the process that carries it (the service, or the
    ssh client), and that of this driver reading it."""

    def __init__(self, carrier):
        self.carrier = carrier

    def __enter__(self):
        self.wall, self.cpu, self.reader = time.perf_counter(), cpu_seconds(self.carrier), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall
        self.cpu = cpu_seconds(self.carrier) - self.cpu
        self.reader = time.process_time() - self.reader


class Bridge:
    def __init__(self, service_port, sshd_port, user, password, service_pid):
        self.url = terminal_url(service_port, sshd_port, user, password)
        self.service_pid = service_pid

    async def until(self, ws, needle):
        return await until(ws, needle)

    async def measure(self):
        async with websockets.connect(self.url, max_size=None) as ws:
            await asyncio.wait_for(self.until(ws, b"$ "), DEADLINE)
            with Stream(self.service_pid) as stream:
                await ws.send(keys(f"head -c {MB}M /dev/zero; echo stream-$((40+2))\n"))
                await asyncio.wait_for(self.until(ws, b"stream-42"), DEADLINE)
            await ws.send(keys(READY))
            await asyncio.wait_for(self.until(ws, b"go-5"), DEADLINE)
            await asyncio.sleep(0.2)  # cat reads now; what comes back is the remote pty's echo
            trips = []
            for _ in range(KEYSTROKES):
                start = time.perf_counter()
                await ws.send(keys("x"))
                await asyncio.wait_for(self.until(ws, b"x"), DEADLINE)
                trips.append(time.perf_counter() - start)
            await ws.send(keys("\x03exit\n"))
            return stream, trips


class Direct:
    def __init__(self, sshd_port, user, key_file):
        self.argv = ["ssh", "-tt", "-q", "-c", "aes128-ctr", "-i", key_file, "-p", str(sshd_port),
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "BatchMode=yes", f"{user}@127.0.0.1"]

    def until(self, fd, needle):
        seen = bytearray()
        deadline = time.monotonic() + DEADLINE
        while needle not in seen:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise TimeoutError(needle)
            seen.extend(os.read(fd, 65536))
            del seen[:-len(needle) - 64]

    def measure(self):
        # Plain pipes: the remote side has its terminal through -tt, and nothing local stands between
        # ssh and the benchmark (no local pseudo-terminal and its line discipline). Reads take what
        # has arrived (os.read on the descriptor), never wait for a full buffer.
        proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        out, into = proc.stdout.fileno(), proc.stdin.fileno()
        try:
            self.until(out, b"$ ")
            with Stream(proc.pid) as stream:
                os.write(into, f"head -c {MB}M /dev/zero; echo stream-$((40+2))\n".encode())
                self.until(out, b"stream-42")
            os.write(into, READY.encode())
            self.until(out, b"go-5")
            time.sleep(0.2)
            while select.select([out], [], [], 0.05)[0]:
                os.read(out, 65536)
            trips = []
            for _ in range(KEYSTROKES):
                start = time.perf_counter()
                os.write(into, b"x")
                self.until(out, b"x")
                trips.append(time.perf_counter() - start)
            os.write(into, b"\x03exit\n")
            return stream, trips
        finally:
            proc.stdin.close()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()


def median_spread(values, unit, digits=2):
    v = sorted(values)
    return f"{statistics.median(v):.{digits}f} {unit} ({v[0]:.{digits}f}-{v[-1]:.{digits}f})"


def summary(name, runs):
    """runs: [(Stream, keystroke trips)] -> prints two lines, returns the medians of the stream's
    wall time, of its carrier's CPU time and of the keystroke round trip."""
    walls = [r[0].wall for r in runs]
    cpus = [r[0].cpu for r in runs]
    keys_ms = [statistics.median(r[1]) * 1000 for r in runs]
    p99 = statistics.median(sorted(r[1])[int(len(r[1]) * 0.99) - 1] * 1000 for r in runs)
    print(f"  {name:<22} stream {median_spread(walls, 's')}, {STREAM_BYTES / statistics.median(walls) / 1e6:.1f} MB/s; "
          f"keystroke {median_spread(keys_ms, 'ms', 3)}, p99 {p99:.3f} ms")
    print(f"  {'':<22} CPU while streaming: carrier {median_spread(cpus, 's')}, "
          f"this reader {median_spread([r[0].reader for r in runs], 's')}")
    return statistics.median(walls), statistics.median(cpus), statistics.median(keys_ms)


def main():
    service_port, sshd_port, user, password, key_file, service_pid = sys.argv[1:7]
    rounds = int(sys.argv[7]) if len(sys.argv) > 7 else 3
    bridge = Bridge(int(service_port), int(sshd_port), user, password, int(service_pid))
    direct = Direct(int(sshd_port), user, key_file)
    sides = {"bridge": lambda: asyncio.run(bridge.measure()), "direct": direct.measure}
    runs = {"bridge": [], "direct": []}
    for name in sides:  # warm-up
        sides[name]()
    for i in range(rounds):
        for name in (("bridge", "direct") if i % 2 == 0 else ("direct", "bridge")):
            runs[name].append(sides[name]())
    print(f"terminal: {MB} MB of output (head -c {MB}M /dev/zero) and {KEYSTROKES} single keystrokes, "
          f"cipher aes128-ctr both ways; {rounds} rounds alternating, median (lowest-highest)")
    b_wall, b_cpu, b_key = summary("through the service", runs["bridge"])
    d_wall, d_cpu, d_key = summary("direct ssh -tt", runs["direct"])
    print(f"  streaming ratio {b_wall / d_wall:.2f}x (goal within 1.5x), CPU of the service against ssh's "
          f"{b_cpu / d_cpu:.2f}x; keystroke round trip adds {b_key - d_key:+.3f} ms (goal under 1 ms)")


if __name__ == "__main__":
    main()
