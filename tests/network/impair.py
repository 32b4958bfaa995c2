"""Carries IP packets between two TUN devices with a fixed delay and random loss: the
link impairment of the network tests where the kernel has no netem.

    impair.py NAME_A NAME_B DELAY_MS LOSS SEED

Creates the TUN devices NAME_A and NAME_B, prints "ready", and forwards every packet that
one device's host sends to the other device's host until it is killed. The caller moves
the devices into their namespaces and gives them addresses.
"""
import fcntl
import heapq
import os
import random
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main(name_a, name_b, delay_ms, loss, seed):
    delay, loss, rng = float(delay_ms) / 1000, float(loss), random.Random(int(seed))
    a, b = open_tun(name_a), open_tun(name_b)
    other = {a: b, b: a}
    print("ready", flush=True)
    queue = []  # (due, sequence, device to write to, packet)
    sequence = 0
    while True:
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else None
        readable, _, _ = select.select([a, b], [], [], timeout)
        for fd in readable:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                except OSError:  # the device is down for a moment, while it is set up
                    break
                if rng.random() >= loss:
                    heapq.heappush(queue, (time.monotonic() + delay, sequence, other[fd], packet))
                    sequence += 1
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, fd, packet = heapq.heappop(queue)
            try:
                os.write(fd, packet)
            except OSError:
                pass  # the receiving device is not up yet: the packet is lost, as on a wire


if __name__ == "__main__":
    main(*sys.argv[1:])
