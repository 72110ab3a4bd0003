"""Reading packages into zor.Application, checked against the zor command of the same build."""

import gc
import hashlib
import json
import os
import subprocess
from pathlib import Path

import numpy
import pytest

import zor


def command_verdict(zor_command, path, *options):
    result = subprocess.run([zor_command, "package", "verify", "--json", *options, str(path)],
                            capture_output=True, text=True)
    return json.loads(result.stdout)


@pytest.mark.parametrize("as_source", [
    pytest.param(str, id="str"),
    pytest.param(Path, id="PathLike"),
    pytest.param(lambda p: Path(p).read_bytes(), id="bytes"),
    pytest.param(lambda p: bytearray(Path(p).read_bytes()), id="bytearray"),
    pytest.param(lambda p: memoryview(Path(p).read_bytes()), id="memoryview"),
    pytest.param(lambda p: numpy.frombuffer(Path(p).read_bytes(), dtype=numpy.uint8), id="numpy"),
])
def test_every_source_reads_the_same_application(sample_package, zor_command, as_source):
    app = zor.Application.read(as_source(sample_package))
    expected = command_verdict(zor_command, sample_package)
    assert app.compiler_version == expected["compiler_version"]
    assert app.build_digest == bytes.fromhex(expected["build_digest"])
    assert len(app.tiles) == expected["tiles"]
    assert len(app.blobs) == expected["blobs"]


def test_the_model_describes_the_sample(sample_package):
    app = zor.Application.read(sample_package)
    assert len({tile.physical_tile for tile in app.tiles}) == len(app.tiles)
    for tile in app.tiles:
        assert tile.segments, "every sample tile has a program"
        for segment in tile.segments:
            assert 0 <= segment.blob < len(app.blobs)
            assert segment.file_size <= segment.memory_size
            assert segment.blob_offset + segment.file_size <= len(app.blobs[segment.blob])
    exchange = app.host_exchange
    assert [call.name for call in exchange.calls] == ["graph", "stream"]
    assert sorted(exchange.attach_order) == sorted(page.index for page in exchange.pages)
    for call in exchange.calls:
        assert call.invocations >= 1
        assert all(piece.page in exchange.attach_order for piece in call.inputs + call.outputs)
    # Records are read-only.
    with pytest.raises(AttributeError):
        app.tiles[0].physical_tile = 7
    with pytest.raises(AttributeError):
        app.compiler_version = "other"


def test_blob_bytes_are_a_read_only_view_that_keeps_the_application_alive(sample_package):
    app = zor.Application.read(sample_package)
    blob = app.blobs[0]
    view = blob.bytes
    assert view.readonly
    assert hashlib.sha256(view).digest() == blob.digest
    # No copy: every view of the blob lies on the same bytes.
    address = numpy.frombuffer(view, dtype=numpy.uint8).ctypes.data
    assert numpy.frombuffer(blob.bytes, dtype=numpy.uint8).ctypes.data == address
    assert numpy.frombuffer(app.blobs[0], dtype=numpy.uint8).ctypes.data == address
    with pytest.raises(TypeError):
        view[0] = 0
    expected = bytes(view)
    del app, blob
    gc.collect()
    assert bytes(view) == expected


def test_tile_image_matches_the_command(sample_package, zor_command, tmp_path):
    app = zor.Application.read(sample_package)
    for tile in (app.tiles[0].physical_tile, app.tiles[-1].physical_tile):
        written = tmp_path / f"tile{tile}.bin"
        subprocess.run([zor_command, "package", "tile-image", str(sample_package), str(tile), "-o", str(written)],
                       check=True)
        assert app.tile_image(tile) == written.read_bytes()
    missing = max(tile.physical_tile for tile in app.tiles) + 1
    with pytest.raises(zor.PackageError) as raised:
        app.tile_image(missing)
    assert raised.value.kind == "Invalid"


def corrupt_packages(directory: Path, package: Path):
    """Package files the reader refuses, each for a different reason."""
    data = package.read_bytes()
    cases = {
        "missing": directory / "missing.zpkg",
        "garbage": directory / "garbage.zpkg",
        "truncated": directory / "truncated.zpkg",
        "empty": directory / "empty.zpkg",
    }
    cases["garbage"].write_bytes(b"not a package at all")
    cases["truncated"].write_bytes(data[:300])
    cases["empty"].write_bytes(b"")
    return cases


def test_refused_packages_raise_the_command_s_error(sample_package, zor_command, tmp_path):
    for name, path in corrupt_packages(tmp_path, sample_package).items():
        expected = command_verdict(zor_command, path)
        assert expected["failed_check"] == "read", name
        with pytest.raises(zor.PackageError) as raised:
            zor.Application.read(path)
        assert str(raised.value) == expected["error"], name
        assert raised.value.kind == "Capnp", name
        assert raised.value.description in str(raised.value), name
        assert raised.value.debug.startswith("Capnp("), name
        verdict = zor.verify(path)
        assert (verdict.valid, verdict.failed_check, verdict.error) == (False, "read", expected["error"]), name
        assert not verdict


def test_decoded_bytes_limit_is_the_command_s(sample_package, zor_command):
    expected = command_verdict(zor_command, sample_package, "--max-decoded-bytes", "16")
    with pytest.raises(zor.PackageError) as raised:
        zor.Application.read(sample_package, max_decoded_bytes=16)
    assert str(raised.value) == expected["error"]
    big_enough = sum(len(blob) for blob in zor.Application.read(sample_package).blobs)
    assert zor.Application.read(sample_package, max_decoded_bytes=big_enough).blobs


def test_verify_gives_the_command_s_verdict(sample_package, zor_command):
    expected = command_verdict(zor_command, sample_package)
    verdict = zor.verify(os.fspath(sample_package))
    assert verdict
    assert {key: value for key, value in vars(verdict).items() if value is not None} == {
        key: value for key, value in expected.items() if key != "file"}
