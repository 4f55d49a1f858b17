"""A tenant's web servers as the web front sees them, run inside the tenants'
network namespace (see apache_support.tenant_network) with the addresses to
serve. On each address: port 80 answers every GET with "tenant ADDRESS PATH";
port 3040 is a WebSocket server that answers each message with "tenant
ADDRESS PATH MESSAGE". Prints "ready" once every port listens; ends on SIGTERM."""
import asyncio
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import websockets


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"tenant {self.server.server_address[0]} {self.path}".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


async def websocket_servers(addresses, started):
    async def echo(ws, path):
        address = ws.local_address[0]
        async for message in ws:
            await ws.send(f"tenant {address} {path} {message}")

    for address in addresses:
        await websockets.serve(echo, address, 3040)
    started.set()
    await asyncio.Event().wait()


def main():
    addresses = sys.argv[1:]
    servers = [ThreadingHTTPServer((address, 80), Handler) for address in addresses]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    started = threading.Event()
    threading.Thread(target=lambda: asyncio.run(websocket_servers(addresses, started)), daemon=True).start()
    if not started.wait(20):
        sys.exit("the WebSocket servers did not start")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
