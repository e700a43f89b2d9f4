"""Opens COUNT web terminals through the service and keeps them open and idle until the file
STOP_FILE appears; then types into each and checks that it still answers. Writes "open <n>
<seconds>" to READY_FILE once all are open (or failed), and prints one line at the end.

usage: idle_terminals.py SERVICE_PORT SSHD_PORT USER PASSWORD COUNT READY_FILE STOP_FILE
"""
import asyncio
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from terminal_client import keys, terminal_url, until  # noqa: E402

OPENING_AT_ONCE = 10  # the SSH server takes a few logins at a time
DEADLINE = 60.0


async def main():
    service_port, sshd_port, user, password, count, ready_file, stop_file = sys.argv[1:8]
    url = terminal_url(service_port, sshd_port, user, password)
    gate = asyncio.Semaphore(OPENING_AT_ONCE)
    failures = []

    async def open_one():
        async with gate:
            try:
                ws = await websockets.connect(url, max_size=None, ping_interval=None)
                await asyncio.wait_for(until(ws, b"$ "), DEADLINE)
                return ws
            except Exception as e:  # counted and printed: the benchmark reports, it does not stop
                failures.append(repr(e))
                return None

    start = time.perf_counter()
    opened = [ws for ws in await asyncio.gather(*(open_one() for _ in range(int(count)))) if ws is not None]
    with open(ready_file, "w") as f:
        f.write(f"open {len(opened)} {time.perf_counter() - start:.1f}\n")
    while not os.path.exists(stop_file):
        await asyncio.sleep(1)

    async def answers(i, ws):
        try:
            await ws.send(keys(f"echo alive-$(({i}+1))\n"))
            await asyncio.wait_for(until(ws, f"alive-{i + 1}".encode()), DEADLINE)
            return True
        except Exception as e:
            failures.append(repr(e))
            return False
        finally:
            await ws.close()

    alive = sum(await asyncio.gather(*(answers(i, ws) for i, ws in enumerate(opened))))
    print(f"  idle terminals: {len(opened)} of {count} opened, {alive} still answering at the end"
          + (f"; first failure: {failures[0][:200]}" if failures else ""))


asyncio.run(main())
