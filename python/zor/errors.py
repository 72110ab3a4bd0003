"""The exceptions of the zor package: one class per library error type."""

from typing import Any, Mapping, Optional


class Error(Exception):
    """A failure reported by one of the zor libraries.

    ``str()`` is the library's display text, ``kind`` the name of the error's
    variant (``"Invalid"``, ``"Timeout"``...), ``debug`` the library's debug
    form, and each of the variant's fields is an attribute. An error that wraps
    a lower library's error has it as ``__cause__``.
    """

    kind: str
    debug: str

    def __init__(self, text: str, *, kind: str, debug: str,
                 fields: Optional[Mapping[str, Any]] = None) -> None:
        super().__init__(text)
        self.kind = kind
        self.debug = debug
        self.fields = dict(fields or {})
        for name, value in self.fields.items():
            setattr(self, name, value)

    def __str__(self) -> str:
        return str(self.args[0])

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.debug})"


class PackageError(Error):
    """A package could not be read or checked (kinds: Capnp, Io, Utf8, SchemaEnum, Invalid)."""


class DriverError(Error):
    """The driver refused or failed (kinds: Io, Invalid, Timeout, Package, Elf).

    A ``Package`` error has the package library's error as ``__cause__``.
    """


class RuntimeFailure(Error):
    """The runtime failed. Not named RuntimeError, so as not to shadow Python's built-in."""
