"""What the benchmarks read about processes, and how they time a call."""
import os
import statistics
import time


def median_seconds(fn, repeat, warmup=1):
    """The median wall time of `repeat` calls of fn(), after `warmup` untimed ones (page
    faults of fresh outputs, lazy state, connections)."""
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def cpu_seconds(pid):
    """User plus system CPU time of process `pid` so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_setting():
    """The memory setting of this process and of every process it starts (the environment
    variable reaches them), as the benchmarks print it."""
    import tandril.connect

    value = os.environ.get("TANDRIL_MEMORY_REUSE") or "unset"
    kept = tandril.connect.memory_reuse()
    state = f"up to {kept >> 20} MiB of freed memory kept for reuse" if kept else "off: glibc's own malloc"
    return f"TANDRIL_MEMORY_REUSE={value} ({state})"
