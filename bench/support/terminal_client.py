"""What the benchmarks that drive web terminals share: the terminal's URL for a login, keys as
the browser sends them, and reading output until a text appears."""
import base64
import json
import urllib.parse


def terminal_url(service_port, sshd_port, user, password):
    login = json.dumps({"username": user, "password": password, "ipaddress": "127.0.0.1", "port": int(sshd_port)})
    msg = urllib.parse.quote(base64.b64encode(login.encode()).decode())
    return f"ws://127.0.0.1:{service_port}/api/quor-plugin-monitor/webterminal?msg={msg}"


def keys(text):
    return "1" + base64.b64encode(text.encode()).decode()


async def until(ws, needle):
    """Reads output until `needle` (bytes) appears; a text message (a refusal) raises."""
    seen = bytearray()
    while needle not in seen:
        message = await ws.recv()
        if isinstance(message, str):
            raise RuntimeError(f"the terminal answered: {message}")
        seen.extend(message)
        del seen[:-len(needle) - 64]  # keep only the tail: a stream may be large
    return seen
