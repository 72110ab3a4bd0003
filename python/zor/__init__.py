"""The ZOR host stack for Python.

Read compiled application packages (:class:`Application`), check them
(:func:`verify`), run them on a device or the emulated one (:class:`Runtime`,
:class:`Session`, :mod:`zor.emulator`, :mod:`zor.testing`), and catch the libraries' failures as :class:`Error` and its
subclasses :class:`PackageError`, :class:`DriverError` and :class:`RuntimeFailure`.

The libraries' events go to the loggers "zor.package", "zor.driver" and
"zor.runtime" (children of "zor"), at DEBUG, INFO, WARNING or :data:`TRACE`
(5), each event's fields as attributes of its record; they are forwarded only
while such a logger is enabled and reaches a handler the program configured.
"""

import atexit
import logging


from ._native import (
    Application,
    Binding,
    Blob,
    HostCall,
    HostExchange,
    HostPage,
    HostSlice,
    RegionSlice,
    Runtime,
    Segment,
    Session,
    TileImage,
    TRACE,
    _stop_logging,
)
from . import _logging_changes, emulator, testing
from .closed_error import ClosedError
from .errors import DriverError, Error, PackageError, RuntimeFailure
from .verify import Verdict, verify

__all__ = [
    "Application",
    "Binding",
    "Blob",
    "ClosedError",
    "DriverError",
    "Error",
    "HostCall",
    "HostExchange",
    "HostPage",
    "HostSlice",
    "PackageError",
    "RegionSlice",
    "Runtime",
    "RuntimeFailure",
    "Segment",
    "Session",
    "TRACE",
    "TileImage",
    "Verdict",
    "emulator",
    "testing",
    "verify",
]

# Device calls re-check whether to forward events only when this reports a change.
_logging_changes.report_changes()
# A library stays silent until the program configures logging: without this,
# Python's last-resort handler would print the libraries' warnings.
logging.getLogger("zor").addHandler(logging.NullHandler())
if logging.getLevelName(TRACE) == f"Level {TRACE}":
    logging.addLevelName(TRACE, "TRACE")
# Device threads may still emit while the interpreter shuts down.
atexit.register(_stop_logging)
