"""Raw frame headers and participant processes for the fault tests."""
import pathlib

import support
from support import DEADLINE, DROPPED, READY, REPLY, REQUEST, frame, loopback_pair, read_frame, within  # noqa: F401

HERE = pathlib.Path(__file__).parent


def header(kind, request_id, length, reserved=bytes(7)):
    return frame(kind, request_id, length=length, reserved=reserved)


class Child(support.Child):
    """A Python script from this folder in its own process."""

    def __init__(self, script, *args):
        super().__init__(HERE / script, *args)
