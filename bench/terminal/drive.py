"""Drives one shell through the service's web terminal and one through a direct `ssh -tt` to the
same sshd, and prints, for each: the time to stream 100 MB of output and the round trip of 1,000
single keystrokes (the key sent, its echo back from the remote pseudo-terminal).

usage: drive.py SERVICE_PORT SSHD_PORT USER PASSWORD KEY_FILE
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


class Bridge:
    def __init__(self, service_port, sshd_port, user, password):
        self.url = terminal_url(service_port, sshd_port, user, password)

    async def until(self, ws, needle):
        return await until(ws, needle)

    async def measure(self):
        async with websockets.connect(self.url, max_size=None) as ws:
            await asyncio.wait_for(self.until(ws, b"$ "), DEADLINE)
            start = time.perf_counter()
            await ws.send(keys(f"head -c {MB}M /dev/zero; echo stream-$((40+2))\n"))
            await asyncio.wait_for(self.until(ws, b"stream-42"), DEADLINE)
            stream = time.perf_counter() - start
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
            start = time.perf_counter()
            os.write(into, f"head -c {MB}M /dev/zero; echo stream-$((40+2))\n".encode())
            self.until(out, b"stream-42")
            stream = time.perf_counter() - start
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


def line(name, stream, trips):
    ms = sorted(t * 1000 for t in trips)
    print(f"  {name:<24} {stream:8.2f} s {STREAM_BYTES / stream / 1e6:9.1f} MB/s   "
          f"median {statistics.median(ms):.3f} ms  p99 {ms[int(len(ms) * 0.99) - 1]:.3f} ms")
    return stream, statistics.median(ms)


def main():
    service_port, sshd_port, user, password, key_file = sys.argv[1:6]
    bridge = asyncio.run(Bridge(int(service_port), int(sshd_port), user, password).measure())
    direct = Direct(int(sshd_port), user, key_file).measure()
    print(f"terminal: {MB} MB of output (head -c {MB}M /dev/zero) and {KEYSTROKES} single keystrokes, "
          "cipher aes128-ctr both ways")
    print(f"  {'':<24} {'stream':>10} {'rate':>14}   keystroke round trip")
    b_stream, b_key = line("through the service", *bridge)
    d_stream, d_key = line("direct ssh -tt", *direct)
    print(f"  streaming ratio {b_stream / d_stream:.2f}x (goal within 1.5x); "
          f"keystroke round trip adds {b_key - d_key:+.3f} ms (goal under 1 ms)")


if __name__ == "__main__":
    main()
