"""The reference server for the benchmark's baseline: a python3-websockets
server that sends one client COUNT copies of a text frame as fast as the
client takes them.

Run with Debian's interpreter:
    /usr/bin/python3 py_feed_server.py CERT KEY TEXT_FILE COUNT

Prints "PORT <port>" once it listens on 127.0.0.1, serves one connection,
then ends.
"""

import asyncio
import ssl
import sys

import websockets


async def main(cert, key, text_file, count):
    with open(text_file, encoding="utf-8") as f:
        text = f.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    done = asyncio.get_running_loop().create_future()

    async def serve(ws, *_):
        for _ in range(count):
            await ws.send(text)
        await ws.close()
        if not done.done():
            done.set_result(None)

    async with websockets.serve(serve, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await done


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
