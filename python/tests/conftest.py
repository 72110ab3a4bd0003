"""Shared fixtures: the sample set written by the zor command of this build."""

import os
import subprocess
from pathlib import Path

import pytest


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
