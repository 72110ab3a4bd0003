"""The exception a closed runtime or session raises when used."""

from .errors import Error


class ClosedError(Error, ValueError):
    """A runtime or session was used after it was closed, by close(), by leaving its
    ``with`` block, or because Ctrl-C interrupted its work. ``str()`` says which.

    Also a ValueError, as Python's own closed files raise.
    """

    def __init__(self, text: str) -> None:
        super().__init__(text, kind="Closed", debug=f"Closed({text!r})")
