"""The installed Python package, imported from its prefix alone, reads and verifies the
sample, and runs its calls on the emulated device.

Usage: python_import.py PREFIX SAMPLE_PACKAGE
"""

import os
import sys

prefix, package = sys.argv[1], sys.argv[2]

import zor  # noqa: E402 (found through PYTHONPATH, set by the test)

installed = os.path.join(os.path.realpath(prefix), "lib", "python3", "dist-packages", "zor")
if os.path.dirname(os.path.realpath(zor.__file__)) != installed:
    sys.exit(f"zor imported from {zor.__file__}, not from {installed}")
app = zor.Application.read(package)
verdict = zor.verify(package)
if not verdict or bytes.fromhex(verdict.build_digest) != app.build_digest or len(app.tiles) != verdict.tiles:
    sys.exit(f"the installed module disagrees with itself: {verdict}")
if not app.tile_image(app.tiles[0].physical_tile):
    sys.exit("empty tile image")
print(f"installed zor read {package}: {verdict.tiles} tiles, {verdict.blobs} blobs")

sample = os.path.dirname(package)
with zor.Runtime.open(config=os.path.join(sample, "device.cfg"), emulate=zor.emulator.Emulator()) as runtime:
    runtime.load(app, os.path.join(sample, "bootloader.elf"))
    with runtime.host_session(app) as session:
        session.start()
        for call in ("graph", "stream"):
            with open(os.path.join(sample, f"{call}.input"), "rb") as given:
                output = session.invoke(call, given.read())
            with open(os.path.join(sample, f"{call}.expected"), "rb") as expected:
                if output != expected.read():
                    sys.exit(f"call {call}: the output differs from {call}.expected")
print("installed zor ran the sample's calls on the emulated device")
