"""Hosts in network namespaces: namespaces, links and processes made for one test and
removed at its end."""
import itertools
import json
import os
import subprocess
import sys
import threading

import pytest

import tandril

HERE = os.path.dirname(os.path.abspath(__file__))
# The package under test, wherever it is installed.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tandril.__file__)))
_serial = itertools.count()


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10, check=check)


class Node:
    """A node.py process in a namespace; `line()` reads its next JSON line with a deadline.
    Other output (the coordinator's progress lines) is kept in `printed`."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.printed = []
        self._cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            if not text.startswith("@"):
                self.printed.append(text)
                continue
            with self._cv:
                self.lines.append(json.loads(text[1:]))
                self._cv.notify_all()
        with self._cv:
            self.lines.append(None)
            self._cv.notify_all()

    def line(self, timeout=30):
        with self._cv:
            if not self._cv.wait_for(lambda: self.lines, timeout):
                pytest.fail(f"no output from {self.proc.args[-4:]} within {timeout} s")
            got = self.lines.pop(0)
        if got is None:
            self.lines.insert(0, None)
            pytest.fail(f"{self.proc.args[4:]} ended without output; stderr:\n{self.stderr()}")
        return got

    def stderr(self):
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            return "(still running)"
        return self.proc.stderr.read()


class Net:
    """`coord` is the coordinator's namespace; participants get namespaces of their own."""

    def __init__(self):
        self.tag = f"td{os.getpid() % 100000}x{next(_serial)}"
        self.namespaces = []
        self.nodes = []
        self.helpers = []

    def namespace(self, role):
        name = f"{self.tag}-{role}"
        ip("netns", "add", name)
        self.namespaces.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def veth(self, ns_a, ns_b, subnet):
        """A veth pair between two namespaces; returns (address in a, address in b) and
        the devices, in a and in b."""
        dev_a, dev_b = f"{self.tag}a{subnet}", f"{self.tag}b{subnet}"
        ip("link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
        addresses = (f"10.231.{subnet}.1", f"10.231.{subnet}.2")
        for ns, dev, address in ((ns_a, dev_a, addresses[0]), (ns_b, dev_b, addresses[1])):
            ip("-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
        return addresses, (dev_a, dev_b)

    def impaired_link(self, ns_a, ns_b, subnet, delay_ms, loss):
        """Two TUN devices joined by impair.py, which delays and drops the packets between them."""
        dev_a, dev_b = f"{self.tag}t{subnet}", f"{self.tag}u{subnet}"
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "impair.py"), dev_a, dev_b,
                                 str(delay_ms), str(loss), str(subnet)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(proc)
        if proc.stdout.readline() != "ready\n":
            pytest.skip(f"no TUN devices for the link impairment: {proc.communicate(timeout=5)[1].strip()}")
        addresses = (f"10.232.{subnet}.1", f"10.232.{subnet}.2")
        for ns, dev, address, peer in ((ns_a, dev_a, addresses[0], addresses[1]),
                                       (ns_b, dev_b, addresses[1], addresses[0])):
            ip("link", "set", dev, "netns", ns)
            ip("-n", ns, "addr", "add", address, "peer", peer, "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
        return addresses

    def node(self, ns, *args, env=None):
        full_env = dict(os.environ)
        # A node authenticates only as its test says.
        for name in ("TANDRIL_KEY", "TANDRIL_CA_FILE", "TANDRIL_CERT_FILE", "TANDRIL_CERT_KEY_FILE"):
            full_env.pop(name, None)
        full_env.update(env or {})
        full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, full_env.get("PYTHONPATH")]))
        proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.join(HERE, "node.py"),
                                 *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=full_env)
        node = Node(proc)
        self.nodes.append(node)
        return node

    def close(self):
        readers = {n.proc: n.reader for n in self.nodes}
        for proc in [n.proc for n in self.nodes] + self.helpers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            # The reader ends at the process's end of output; closing the stream under it
            # would make it fail instead.
            if proc in readers:
                readers[proc].join(10)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        for name in self.namespaces:
            ip("netns", "del", name, check=False)
