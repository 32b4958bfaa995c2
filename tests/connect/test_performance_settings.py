"""The process-wide performance settings: freed memory kept for reuse (the setting, its
environment variable, what it keeps and what it leaves alone; each case in a fresh
interpreter, since it tunes the whole process's malloc) and the spin wait of reading
threads."""
import subprocess
import sys

import pytest

import tandril.connect as connect

from support import assert_read_at_import, child_env, setting_at_import, under_sanitizer


def run_script(script, *args, **env):
    """Runs `script` in a fresh interpreter with this tandril; its output lines."""
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=child_env(**env),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


needs_glibc_malloc = pytest.mark.skipif(under_sanitizer(),
                                        reason="a sanitizer's malloc ignores the C library's tuning")


def test_setting_and_its_bounds():
    script = (
        "import tandril.connect as c\n"
        "print(c.memory_reuse())\n"
        "for n in (256 << 20, 1 << 40, 0):\n"
        "    c.set_memory_reuse(n); print(c.memory_reuse())\n"
        "try:\n"
        "    c.set_memory_reuse(-1)\n"
        "except ValueError as e:\n"
        "    print(str(e).replace(' ', '_'))\n"
    )
    # Off by default; malloc counts in an int.
    assert run_script(script) == ["0", str(256 << 20), str((1 << 31) - 1), "0",
                                  "the_memory_kept_for_reuse_must_be_0_or_more_bytes,_not_-1"]


@pytest.mark.parametrize("value, kept", [
    (None, 0), ("0", 0), ("512M", 512 << 20), ("64k", 64 << 10), ("1G", 1 << 30), ("4096", 4096),
])
def test_environment_variable_is_read_when_the_module_loads(value, kept):
    out = setting_at_import("TANDRIL_MEMORY_REUSE", value, "c.memory_reuse()")
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == kept


@pytest.mark.parametrize("value", ["lots", "-1", "12T", "1.5G"])
def test_a_bad_environment_value_stops_the_import(value):
    out = setting_at_import("TANDRIL_MEMORY_REUSE", value, "c.memory_reuse()")
    assert_read_at_import(out, "ValueError", "TANDRIL_MEMORY_REUSE must be a number of bytes, optionally "
                                             f"with K, M or G (0 turns it off), not '{value}'")


# How glibc's malloc treats a 1 MiB block: whether it maps it on its own the first time, and
# again after one was freed. By itself glibc maps it, then raises its threshold over the
# freed block's size and takes the next one from the heap.
MALLOC_PROBE = """
import ctypes, sys
class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
exec(sys.argv[1])
def mapped_on_its_own():
    before = libc.mallinfo2().hblks
    block = libc.malloc(1 << 20)
    mapped = libc.mallinfo2().hblks > before
    libc.free(block)
    return mapped
print(mapped_on_its_own(), mapped_on_its_own())
"""


@needs_glibc_malloc
@pytest.mark.parametrize("setup, env, expected", [
    ("", {}, ["True", "False"]),
    ("import tandril.connect", {}, ["True", "False"]),
    ("import tandril.connect", {"TANDRIL_MEMORY_REUSE": "0"}, ["True", "False"]),
    ("import tandril.connect as c; c.set_memory_reuse(0)", {}, ["True", "False"]),
    ("import tandril.connect as c; c.set_memory_reuse(64 << 20)", {}, ["False", "False"]),
    ("import tandril.connect", {"TANDRIL_MEMORY_REUSE": "64M"}, ["False", "False"]),
    # What stays once it was on: glibc no longer raises its threshold by itself.
    ("import tandril.connect as c; c.set_memory_reuse(64 << 20); c.set_memory_reuse(0)", {},
     ["True", "True"]),
], ids=["no-tandril", "import", "variable-0", "set-0", "on", "variable-on", "on-then-off"])
def test_malloc_is_glibcs_own_unless_the_setting_is_on(setup, env, expected):
    """Importing the package, or turning the setting off without it ever being on, leaves
    malloc exactly as glibc behaves by itself."""
    environment = {"TANDRIL_MEMORY_REUSE": ""}
    environment.update(env)
    assert run_script(MALLOC_PROBE, setup, **environment) == expected


# Frees 128 MiB of blocks below a live one, where trimming the heap's top never reaches
# them, then waits up to 10 s for malloc to give them back; prints how much more than at the
# start stays resident, in MiB.
HOLE_BELOW_A_LIVE_BLOCK = """
import os, sys, time, tandril.connect as c
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
c.set_memory_reuse(64 << 20)
if sys.argv[1] == "forked" and os.fork() != 0:
    _, status = os.wait()
    sys.exit(os.waitstatus_to_exitcode(status))
start = resident()
blocks = [bytearray(16 << 20) for _ in range(8)]
live = bytearray(1 << 20)
del blocks
deadline = time.monotonic() + 10
while resident() - start > 64 << 20 and time.monotonic() < deadline:
    time.sleep(0.01)
print((resident() - start) >> 20, flush=True)
"""


@needs_glibc_malloc
@pytest.mark.parametrize("where", ["process", "forked"])
def test_freed_memory_beyond_the_limit_goes_back(where):
    """The limit holds for freed blocks anywhere in the heap, in a forked child too."""
    [kept_mib] = run_script(HOLE_BELOW_A_LIVE_BLOCK, where)
    assert int(kept_mib) < 64


KEY_DERIVATION = """
import socket, sys, tandril.connect as c
def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
c.set_memory_reuse(int(sys.argv[1]))
c.set_key("k3y-under-test-7f3a")
before = kib("VmRSS")
ours, theirs = socket.socketpair()
theirs.close()
try:
    c.SenderSide(sock=ours)  # derives the key here, then finds no peer
except ConnectionError:
    pass
print((kib("VmHWM") - before) >> 10, (kib("VmRSS") - before) >> 10)
"""


@needs_glibc_malloc
@pytest.mark.parametrize("kept", [0, 1 << 30])
def test_the_key_derivations_memory_goes_back_to_the_system(kept):
    peak_mib, kept_mib = map(int, run_script(KEY_DERIVATION, kept))
    assert peak_mib >= 120  # scrypt's 128 MiB was used in this process
    assert kept_mib < 32


@needs_glibc_malloc
def test_freed_blocks_are_reused_instead_of_mapped_again():
    """With reuse, a second buffer of the same size costs no new page faults."""
    script = (
        "import resource, tandril.connect as c, sys\n"
        "c.set_memory_reuse(int(sys.argv[1]))\n"
        "def faults():\n"
        "    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt\n"
        "b = bytearray(64 << 20); del b\n"
        "before = faults(); b = bytearray(64 << 20); print(faults() - before)\n"
    )
    counts = {kept: int(run_script(script, kept)[0]) for kept in (0, 1 << 30)}
    # 64 MiB is 16384 pages of 4 KiB: all touched again when the block is mapped afresh.
    assert counts[0] > 8000, counts
    assert counts[1 << 30] < 1000, counts


@pytest.fixture
def restore_spin_wait():
    before = connect.spin_wait()
    yield
    connect.set_spin_wait(before)


def test_spin_wait_setting(restore_spin_wait):
    assert connect.spin_wait() == 100
    for value in (0, 250, 100000):
        connect.set_spin_wait(value)
        assert connect.spin_wait() == value
    for bad in (-1, 100001):
        with pytest.raises(ValueError, match=f"between 0 and 100000 microseconds, not {bad}"):
            connect.set_spin_wait(bad)
    assert connect.spin_wait() == 100000


@pytest.mark.parametrize("value, outcome", [("0", "0"), ("250", "250"), ("fast", "ValueError"),
                                            ("200000", "ValueError")])
def test_spin_wait_from_the_environment(value, outcome):
    out = setting_at_import("TANDRIL_SPIN_WAIT_US", value, "c.spin_wait()")
    assert_read_at_import(out, outcome, f"TANDRIL_SPIN_WAIT_US must be between 0 and 100000 "
                                        f"microseconds, not '{value}'")
