"""The ZOR host stack for Python.

Read compiled application packages (:class:`Application`), check them
(:func:`verify`), and catch the libraries' failures as :class:`Error` and its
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
    Segment,
    TileImage,
)
from .errors import DriverError, Error, PackageError, RuntimeFailure
from .verify import Verdict, verify

__all__ = [
    "Application",
    "Binding",
    "Blob",
    "DriverError",
    "Error",
    "HostCall",
    "HostExchange",
    "HostPage",
    "HostSlice",
    "PackageError",
    "RegionSlice",
    "RuntimeFailure",
    "Segment",
    "TileImage",
    "Verdict",
    "verify",
]
