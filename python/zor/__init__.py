"""The ZOR host stack for Python.

Read compiled application packages (:class:`Application`), check them
(:func:`verify`), run them on a device or the emulated one (:class:`Runtime`,
:class:`Session`, :mod:`zor.emulator`, :mod:`zor.testing`), and catch the libraries' failures as :class:`Error` and its
subclasses :class:`PackageError`, :class:`DriverError` and :class:`RuntimeFailure`.
"""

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
)
from . import emulator, testing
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
    "TileImage",
    "Verdict",
    "emulator",
    "testing",
    "verify",
]
