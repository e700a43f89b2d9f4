#!/usr/bin/env python3
"""Serves the web terminal page and, like the platform's gateway, relays every request under
/api/ (the terminal's WebSocket included) to the service, so that page and WebSocket share one
origin. Without --service it serves the page alone.

    serve.py --port 8090 [--bind 127.0.0.1] [--service 127.0.0.1:8080]
"""
import argparse
import asyncio
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
# The only files served, by request path.
FILES = {
    "/": (HERE / "index.html", "text/html; charset=utf-8"),
    "/index.html": (HERE / "index.html", "text/html; charset=utf-8"),
    "/terminal.js": (HERE / "terminal.js", "text/javascript; charset=utf-8"),
    "/xterm.js": (HERE / "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"),
    "/xterm.css": (HERE / "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"),
    "/addon-fit.js": (HERE / "node_modules/@xterm/addon-fit/lib/addon-fit.js", "text/javascript; charset=utf-8"),
}
MAX_HEAD = 64 * 1024


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except RuntimeError:
            pass


async def relay(head, reader, writer, service):
    host, port = service.rsplit(":", 1)
    try:
        up_reader, up_writer = await asyncio.open_connection(host, int(port))
    except OSError:
        return await answer(writer, 502, "text/plain", b"the service does not answer\n")
    up_writer.write(head)
    await up_writer.drain()
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def answer(writer, status, content_type, body):
    reason = {200: "OK", 404: "Not Found", 400: "Bad Request", 502: "Bad Gateway"}[status]
    writer.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n".encode() + body)
    await writer.drain()
    writer.close()


async def serve(reader, writer, service):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    try:
        method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
    except ValueError:
        return await answer(writer, 400, "text/plain", b"bad request\n")
    path = target.split("?", 1)[0]
    if path.startswith("/api/") and service:
        return await relay(head, reader, writer, service)
    if method != "GET" or path not in FILES:
        return await answer(writer, 404, "text/plain", b"not found\n")
    file, content_type = FILES[path]
    await answer(writer, 200, content_type, file.read_bytes())


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--service", default="", help="ip:port of the service, for /api/")
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: serve(r, w, args.service), args.bind, args.port,
                                        limit=MAX_HEAD)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
