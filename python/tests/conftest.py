"""Shared fixtures: the sample set written by the zor command of this build, and
the one zor.testing writes, read, for the tests that run it on a device."""

import os
import subprocess
from pathlib import Path

import pytest

import zor
import zor.testing


@pytest.fixture(scope="session")
def zor_command() -> str:
    command = os.environ.get("ZOR_COMMAND")
    if not command:
        pytest.skip("ZOR_COMMAND names no zor command to cross-check against")
    return command


@pytest.fixture(scope="session")
def sample_dir(tmp_path_factory, zor_command) -> Path:
    directory = tmp_path_factory.mktemp("sample")
    subprocess.run([zor_command, "sample", str(directory)], check=True, stdout=subprocess.DEVNULL)
    return directory


@pytest.fixture(scope="session")
def sample_package(sample_dir) -> Path:
    return sample_dir / "sample.zpkg"


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    return zor.testing.write_sample(tmp_path_factory.mktemp("device-sample"))


@pytest.fixture(scope="session")
def app(sample):
    return zor.Application.read(sample.package)
