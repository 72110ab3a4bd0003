"""zor.verify: a package's verdict, the same as the verify command's."""

import os
from dataclasses import dataclass
from typing import Optional, Union

from . import _native


@dataclass(frozen=True)
class Verdict:
    """Whether a package can be loaded, and what it holds when it can.

    When ``valid`` is false, ``failed_check`` names the check that refused it
    (``"read"`` or ``"loader"``) and ``error`` gives the reason, with the text the
    verify command prints; the other fields are then None.
    """

    valid: bool
    failed_check: Optional[str] = None
    error: Optional[str] = None
    compiler_version: Optional[str] = None
    tiles: Optional[int] = None
    loader_batches: Optional[int] = None
    blobs: Optional[int] = None
    build_digest: Optional[str] = None

    def __bool__(self) -> bool:
        return self.valid


def verify(path: Union[str, "os.PathLike[str]"]) -> Verdict:
    """Reads and checks the package at ``path`` as the runtime and the loader would, without a device.

    Returns the verdict rather than raising: a refused package is an answer, not a failure.
    """
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    return Verdict(**_native.verify(path))
