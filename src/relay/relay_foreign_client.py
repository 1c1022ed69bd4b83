"""A client written with Python's websockets package, independent of our C++ code, that
runs one whole session through a kestrelview-relay: ask, join, CONNECTED / OK FORWARDING,
data both ways, close. Usage: relay_foreign_client.py PORT. Prints "foreign client passed"
and exits 0 when every step held."""
import asyncio
import os
import sys

import websockets


async def expect_text(ws, start):
    msg = await asyncio.wait_for(ws.recv(), 10)
    assert isinstance(msg, str), f"expected text starting {start!r}, got binary"
    assert msg.startswith(start), f"expected {start!r}, got {msg[:40]!r}"
    return msg


async def main(port):
    uri = f"ws://127.0.0.1:{port}/any/path"
    async with websockets.connect(uri, compression=None) as ask:
        await ask.send("SERVICE - ASK HELP")
        tokens = (await expect_text(ask, "SERVICE - OK ASK")).split()
        assert len(tokens) == 8, tokens[:4]
        sid, pwd, ask_channel = tokens[4], tokens[5], tokens[7]
        assert len(sid) == 9 and sid.isdigit()

        async with websockets.connect(uri, compression=None) as give:
            await give.send(f"SERVICE - GIVE HELP: {sid}-{pwd}")
            tokens = (await expect_text(give, "SERVICE - OK GIVE")).split()
            give_channel = tokens[5]
            await give.send(f"SERVICE - CONNECTED {give_channel}")
            await expect_text(ask, "SERVICE - CONNECTED")
            await expect_text(ask, "SERVICE - OK FORWARDING")

            up = [os.urandom(n) for n in (1, 2048, 3000)]
            for chunk in up:
                await ask.send(ask_channel.encode() + chunk)
            for chunk in up:
                got = await asyncio.wait_for(give.recv(), 10)
                assert got == chunk, "ask-to-give data changed"
            down = b"BZh9" + os.urandom(500)
            await give.send(give_channel.encode() + down)
            assert await asyncio.wait_for(ask.recv(), 10) == down, "give-to-ask data changed"

        await expect_text(ask, "SERVICE - CLOSE")
    print("foreign client passed")


asyncio.run(main(int(sys.argv[1])))
