"""Tests of host_code.py on the emulated device: the sample set stands in for
a real package, and the emulator for the hardware (it checks the protocol and
fails on request)."""

import errno

import numpy
import pytest

import zor
import zor.testing
from zor.emulator import Call, Emulator

from host_code import Accelerator


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return zor.testing.write_sample(tmp_path_factory.mktemp("sample"))


@pytest.fixture
def device():
    return Emulator()


def test_runs_the_call_into_the_same_array_each_time(sample, device):
    data = numpy.fromfile(sample.calls["graph"].input, numpy.uint8)
    expected = numpy.fromfile(sample.calls["graph"].expected, numpy.uint8)
    with Accelerator(sample.package, sample.bootloader, sample.config, emulate=device) as accelerator:
        first = accelerator.run(data)
        numpy.testing.assert_array_equal(first, expected)
        again = accelerator.run(data)
        assert again is first
        numpy.testing.assert_array_equal(again, expected)
    assert device.violations == []
    assert device.attached_indexes == []


def test_a_device_failing_during_the_load_leaves_nothing_open(sample, device):
    device.fail(Call.BufferMmap, 0, errno.ENOMEM)
    with pytest.raises(zor.RuntimeFailure) as raised:
        Accelerator(sample.package, sample.bootloader, sample.config, emulate=device)
    assert raised.value.__cause__.errno == errno.ENOMEM
    assert (device.open_descriptors, device.buffer_mappings, device.attached_indexes) == (0, 0, [])


def test_an_unknown_call_is_refused_before_the_device_is_opened(sample, device):
    with pytest.raises(ValueError, match="no call 'missing'"):
        Accelerator(sample.package, sample.bootloader, sample.config, call="missing", emulate=device)
    assert device.calls(Call.Open) == 0
