#!/usr/bin/env python3
"""A user-space link impairment between two loopback ports, for kernels without netem: every
datagram (udp) or chunk (tcp) is held for DELAY_MS one way, paced to RATE_MBIT, and datagrams
are dropped with probability LOSS (a TCP stream is only delayed and paced: its own sender
recovers nothing from a relay that drops bytes). The UDP sockets get 16 MiB buffers: with the
kernel's default a burst of the sender overflows the relay's receive queue while Python is
busy, and those drops would add to LOSS unseen. QUEUE_MS, when given and not 0, bounds the
datagrams waiting for the rate as a link's drop-tail buffer does: one that would wait longer
than that behind the others is dropped (0: every datagram waits, however long the queue).

  impair_relay.py udp|tcp LISTEN_PORT TARGET_PORT DELAY_MS LOSS RATE_MBIT [QUEUE_MS]
"""
import asyncio
import random
import signal
import socket
import sys

mode, listen, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
delay, loss, rate = float(sys.argv[4]) / 1000, float(sys.argv[5]), float(sys.argv[6]) * 1e6 / 8
queue_limit = float(sys.argv[7]) / 1000 if len(sys.argv) > 7 else 0.0


class Pacer:
    """Gives each piece the time it may leave: after the delay and after the pieces before it."""

    def __init__(self):
        self.free = 0.0
        self.longest_wait = 0.0  # the longest a piece waited behind the others for the rate

    def due(self, now, size):
        start = max(now + delay, self.free)
        self.longest_wait = max(self.longest_wait, start - now - delay)
        self.free = start + size / rate
        return start

    def full(self, now):
        """True when a datagram now would wait longer than the queue bound for the rate."""
        return queue_limit > 0 and self.free - (now + delay) > queue_limit


async def tcp_main():
    async def pipe(reader, writer):
        loop, pacer, queue = asyncio.get_running_loop(), Pacer(), asyncio.Queue()

        async def sender():
            while True:
                due, data = await queue.get()
                if data is None:
                    writer.close()
                    return
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()

        task = asyncio.create_task(sender())
        while True:
            data = await reader.read(65536)
            if not data:
                await queue.put((0, None))
                break
            await queue.put((pacer.due(loop.time(), len(data)), data))
        await task

    async def serve(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        except (ConnectionError, OSError):
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()


def big_buffers(transport):
    sock = transport.get_extra_info("socket")
    for force, plain in ((33, socket.SO_RCVBUF), (32, socket.SO_SNDBUF)):  # SO_*BUFFORCE
        try:
            sock.setsockopt(socket.SOL_SOCKET, force, 16 << 20)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, plain, 16 << 20)


async def udp_main():
    loop = asyncio.get_running_loop()
    flows = {}

    class Upstream(asyncio.DatagramProtocol):
        def __init__(self, client):
            self.client, self.pacer = client, Pacer()

        def datagram_received(self, data, _):
            if random.random() < loss or self.pacer.full(loop.time()):
                return
            loop.call_at(self.pacer.due(loop.time(), len(data)), front.sendto, data, self.client)

    class Front(asyncio.DatagramProtocol):
        def __init__(self):
            self.pacer = Pacer()

        def datagram_received(self, data, client):
            if random.random() < loss or self.pacer.full(loop.time()):
                return
            flow = flows.get(client)
            if flow is None:
                flows[client] = flow = loop.create_task(open_flow(client))
            loop.call_at(self.pacer.due(loop.time(), len(data)), send_up, flow, data)

    async def open_flow(client):
        transport, _ = await loop.create_datagram_endpoint(
            lambda: Upstream(client), remote_addr=("127.0.0.1", target))
        big_buffers(transport)
        return transport

    def send_up(flow, data):
        if flow.done():
            flow.result().sendto(data)
        else:
            flow.add_done_callback(lambda f: f.result().sendto(data))

    front, front_protocol = await loop.create_datagram_endpoint(
        Front, local_addr=("127.0.0.1", listen))
    big_buffers(front)
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    await done.wait()
    # How far behind the rate the queues fell (an unbounded queue grows when the sender is above
    # the rate or Python falls behind): the round trip a sender saw on top of the delay.
    waits = [front_protocol.pacer.longest_wait] + [
        f.result().get_protocol().pacer.longest_wait for f in flows.values() if f.done()]
    print(f"relay: longest queue wait {waits[0] * 1000:.0f} ms toward the server, "
          f"{max(waits[1:], default=0) * 1000:.0f} ms back", file=sys.stderr, flush=True)


asyncio.run(tcp_main() if mode == "tcp" else udp_main())
