"""Baseline of the agent benchmark: a python3-websockets client that only
receives the feed's frames and parses each as JSON.

Run with Debian's interpreter:
    /usr/bin/python3 py_drop_client.py PORT COUNT CA_FILE

Connects to wss://127.0.0.1:PORT/ (certificate checked for "localhost"),
parses COUNT text frames, then prints "DONE <frames per second> <CPU
microseconds per frame>", both counted from the first frame to the last.
"""

import asyncio
import json
import ssl
import sys
import time

import websockets


async def main(port, count, ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context,
                                  server_hostname="localhost", max_size=None) as ws:
        json.loads(await ws.recv())
        start = time.perf_counter()
        cpu_start = time.process_time()
        for _ in range(count - 1):
            json.loads(await ws.recv())
        elapsed = time.perf_counter() - start
        cpu = time.process_time() - cpu_start
    print("DONE %.1f %.3f" % ((count - 1) / elapsed, cpu * 1e6 / (count - 1)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
