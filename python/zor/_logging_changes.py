"""Reports changes to logging's configuration to the native module.

Whether the libraries' events are forwarded to Python's logging depends on the
zor loggers' levels and handlers. Reading, opening and loading check that on
entry; a device call checks it again only after a change reported here, so
that a small call does not walk the loggers each time. Changes are reported
from the functions that make them: Logger.addHandler, Logger.removeHandler,
Logger.setLevel and the level caches' reset (logging.disable, and each
setLevel); basicConfig, dictConfig and fileConfig go through them.
"""

import functools
import logging

from ._native import _logging_changed

_REPORTED = (
    (logging.Logger, "addHandler"),
    (logging.Logger, "removeHandler"),
    (logging.Logger, "setLevel"),
    (logging.Manager, "_clear_cache"),
)


def _reporting(function):
    @functools.wraps(function)
    def reporting(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        finally:
            _logging_changed()

    reporting._zor_reports_changes = True
    return reporting


def report_changes():
    """Wraps logging's configuring functions once per process; importing zor again does not wrap them twice."""
    for owner, name in _REPORTED:
        function = getattr(owner, name, None)
        if function is not None and not getattr(function, "_zor_reports_changes", False):
            setattr(owner, name, _reporting(function))
