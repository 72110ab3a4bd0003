"""The emulated device, for testing host code without hardware.

An :class:`Emulator` is a device in this process: open a runtime on it with
``zor.Runtime.open(config=..., emulate=emulator)``, then read what it saw
(:attr:`Emulator.violations`, :attr:`Emulator.notes`, what is still attached)
and make it fail on purpose (:meth:`Emulator.fail`, the stalls).
"""

from ._native import Call, Emulator

__all__ = ["Call", "Emulator"]
