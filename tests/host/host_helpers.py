"""Deadlines and results with a deadline for the tandril.host tests."""
from support import DEADLINE, within  # noqa: F401


def get(result, seconds=DEADLINE):
    return within(result.get, seconds)
