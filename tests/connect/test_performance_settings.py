"""The process-wide performance settings: freed memory kept for reuse (the setting, its
environment variable, and what it keeps) and the spin wait of reading threads."""
import subprocess
import sys

import pytest

import tandril.connect as connect

from support import assert_read_at_import, child_env, setting_at_import, under_sanitizer


@pytest.fixture
def restore_memory_setting():
    before = connect.memory_reuse()
    yield
    connect.set_memory_reuse(before)


def test_setting_and_its_bounds(restore_memory_setting):
    connect.set_memory_reuse(0)
    assert connect.memory_reuse() == 0
    connect.set_memory_reuse(256 << 20)
    assert connect.memory_reuse() == 256 << 20
    connect.set_memory_reuse(1 << 40)  # malloc counts in an int
    assert connect.memory_reuse() == (1 << 31) - 1
    with pytest.raises(ValueError, match="0 or more bytes, not -1"):
        connect.set_memory_reuse(-1)


@pytest.mark.parametrize("value, kept", [
    (None, 1 << 30), ("0", 0), ("512M", 512 << 20), ("64k", 64 << 10), ("1G", 1 << 30), ("4096", 4096),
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


@pytest.mark.skipif(under_sanitizer(), reason="a sanitizer's malloc ignores the C library's tuning")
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
    counts = {}
    for kept in (0, 1 << 30):
        out = subprocess.run([sys.executable, "-c", script, str(kept)], env=child_env(),
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        counts[kept] = int(out.stdout)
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
