"""A user's own host code: runs a package's call on numpy arrays.

It takes the device as an argument (a node path, or an emulated device), so
its tests (test_host_code.py) run it on the emulated device without hardware.
"""

import numpy

import zor


class Accelerator:
    """Opens a device, loads a package on it and runs one of its calls into a reused array."""

    def __init__(self, package, bootloader, config, *, call="graph", device="/dev/zor0", emulate=False):
        self.application = zor.Application.read(package)
        self.call = call
        found = [c for c in self.application.host_exchange.calls if c.name == call]
        if not found:
            raise ValueError(f"the package has no call {call!r}")
        self.output = numpy.empty(max(s.file_offset + s.size for s in found[0].outputs), numpy.uint8)
        self.runtime = zor.Runtime.open(device, config=config, emulate=emulate)
        try:
            self.runtime.load(self.application, bootloader)
            self.session = self.runtime.host_session(self.application)
            self.session.start()
        except BaseException:
            self.runtime.close()
            raise

    def run(self, data: numpy.ndarray) -> numpy.ndarray:
        """The call's output for `data`, in an array reused from call to call."""
        self.session.invoke_into(self.call, numpy.ascontiguousarray(data), self.output)
        return self.output

    def close(self):
        self.runtime.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
