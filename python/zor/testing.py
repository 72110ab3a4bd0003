"""Files for tests on the emulated device: the sample set.

:func:`write_sample` writes a complete, consistent set into a directory: an
application package whose calls the emulated device computes, a bootloader
image, a device configuration file, and an input and the expected output for
each of its calls.
"""

import os
from pathlib import Path
from typing import Dict, NamedTuple, Optional, Union

from . import _native

__all__ = ["Sample", "SampleCall", "write_sample"]


class SampleCall(NamedTuple):
    """One call of the sample: its name, and the files of its input and expected output."""

    name: str
    input: Path
    expected: Path


class Sample(NamedTuple):
    """The paths of a written sample set."""

    package: Path
    bootloader: Path
    config: Path
    calls: Dict[str, SampleCall]
    """By call name: ``"graph"`` (slices apart) and ``"stream"`` (outputs land on its inputs' bytes)."""


def write_sample(directory: Union[str, "os.PathLike[str]"], *, call_bytes: Optional[int] = None) -> Sample:
    """Writes the sample set into ``directory`` (created if missing) and returns its paths.

    With ``call_bytes``, the set has one call instead, ``"call"``, taking and
    giving that many bytes (each input byte xor 0x5A), for timing calls of a
    chosen size. Raises OSError when a file cannot be written.
    """
    writer = getattr(_native, "_write_sample", None)
    if writer is None:
        raise NotImplementedError("this build of zor has no sample writer (built without tests and tools)")
    if call_bytes is not None and (isinstance(call_bytes, bool) or not isinstance(call_bytes, int) or call_bytes <= 0):
        raise ValueError("call_bytes must be a positive int")
    root = Path(os.fspath(directory))
    package, bootloader, config, names = writer(str(root), call_bytes)
    calls = {name: SampleCall(name, root / f"{name}.input", root / f"{name}.expected") for name in names}
    return Sample(root / package, root / bootloader, root / config, calls)
