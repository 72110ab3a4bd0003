# The extension module as the package's own modules reach it. Its public names
# are typed where users meet them, in __init__.pyi and emulator.pyi; here it is
# only declared, so that a type check of the package knows it exists.
from typing import Any

def __getattr__(name: str) -> Any: ...
