"""A websocket test server on loopback (Debian's python3-websockets).

Usage: wsserver.py DIR [CERT KEY]

Listens on 127.0.0.1 with plain websockets and, when given a certificate
and key, with TLS on a second port; writes "PLAIN TLS" ports to DIR/ports
once it listens, detaches from its starter, and ends when DIR/stop appears
(or after ten minutes at the latest, so nothing outlives a crashed test).

Paths:
  /echo        every message back as it came (text or binary)
  /fragments   each message back as a message of three fragments
  /cookie      first a text message with the request's Cookie header
  /headers     first a text message with the request's X-Test header
  /pinger      pings the client, then says "pong seen" once the pong came
  /close       closes with code 4000 and reason "bye"
  /big         sends a binary message of 100000 bytes in one frame
  /lastclose   a text message with the close code of the last connection
  /refuse      refuses the upgrade with 403 and a body
"""

import asyncio
import http
import os
import ssl
import sys
import time

import websockets


last_close = ["none"]


async def handler(ws):
    path = ws.path
    if path == "/lastclose":
        await ws.send(last_close[0])
        return
    try:
        await serve_path(ws, path)
    except websockets.ConnectionClosed:
        pass
    finally:
        last_close[0] = str(ws.close_code)


async def serve_path(ws, path):
    if path == "/cookie":
        await ws.send(ws.request_headers.get("Cookie", ""))
    elif path == "/headers":
        await ws.send(ws.request_headers.get("X-Test", ""))
    elif path == "/pinger":
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        await ws.send("pong seen")
    elif path == "/big":
        await ws.send(bytes(100000))
    elif path == "/close":
        await ws.close(4000, "bye")
        return
    async for message in ws:
        if path == "/fragments":
            third = max(1, len(message) // 3)
            await ws.send([message[:third], message[third:2 * third], message[2 * third:]])
        else:
            await ws.send(message)


async def refuse(path, headers):
    if path == "/refuse":
        return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"no entry for this client\n"
    return None


async def main(workdir, cert, key):
    common = dict(process_request=refuse, max_size=None, ping_interval=None)
    plain = await websockets.serve(handler, "127.0.0.1", 0, **common)
    ports = [plain.sockets[0].getsockname()[1], 0]
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        secure = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **common)
        ports[1] = secure.sockets[0].getsockname()[1]
    tmp = os.path.join(workdir, "ports.tmp")
    with open(tmp, "w") as f:
        f.write("%d %d\n" % tuple(ports))
    os.rename(tmp, os.path.join(workdir, "ports"))
    deadline = time.monotonic() + 600
    while not os.path.exists(os.path.join(workdir, "stop")) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)


def detach(workdir):
    # Two forks and a new session: the starter returns at once and the
    # server holds none of its pipes.
    if os.fork() > 0:
        os._exit(0)
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    log = os.open(os.path.join(workdir, "server.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)


if __name__ == "__main__":
    workdir = sys.argv[1]
    cert = sys.argv[2] if len(sys.argv) > 3 else None
    key = sys.argv[3] if len(sys.argv) > 3 else None
    detach(workdir)
    try:
        asyncio.run(main(workdir, cert, key))
    finally:
        open(os.path.join(workdir, "ended"), "w").close()
