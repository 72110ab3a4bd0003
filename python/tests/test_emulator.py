"""The emulated device as a test double: what it saw, and the faults it injects."""

import errno
import gc

import pytest

import zor
import zor.emulator
import zor.testing
from zor.emulator import Call, Emulator


def run_graph(runtime, sample, app):
    runtime.load(app, sample.bootloader)
    with runtime.host_session(app) as session:
        session.start()
        return session.invoke("graph", sample.calls["graph"].input.read_bytes())


def test_a_clean_run_leaves_no_violation_and_nothing_attached(sample, app):
    emulator = Emulator()
    assert (emulator.real_time, emulator.node_path) == (False, "/dev/zor0")
    with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
        assert run_graph(runtime, sample, app) == sample.calls["graph"].expected.read_bytes()
        assert emulator.open_descriptors == 1
    assert emulator.violations == []
    assert all(isinstance(note, str) for note in emulator.notes)
    assert emulator.attached_indexes == []
    assert (emulator.open_descriptors, emulator.config_mappings, emulator.buffer_mappings) == (0, 0, 0)
    assert emulator.calls(Call.Open) == 1 and emulator.calls(Call.Ioctl) > 0


def test_the_runtime_keeps_its_emulator_alive(sample, app):
    emulator = Emulator(node_path="/dev/zor7")
    runtime = zor.Runtime.open("/dev/zor7", config=sample.config, emulate=emulator)
    del emulator
    gc.collect()
    assert run_graph(runtime, sample, app) == sample.calls["graph"].expected.read_bytes()
    runtime.close()


def test_an_emulator_answers_its_own_node_only(sample):
    with pytest.raises(zor.RuntimeFailure) as raised:
        zor.Runtime.open("/dev/zor1", config=sample.config, emulate=Emulator())
    assert (raised.value.__cause__.kind, raised.value.__cause__.errno) == ("Io", errno.ENOENT)


# call, occurrence, errno, the step that fails, the driver error's kind
FAULTS = [
    (Call.Open, 0, errno.EACCES, "open", "Io"),
    (Call.ConfigMmap, 0, errno.ENOMEM, "open", "Io"),
    (Call.Ioctl, 0, errno.EIO, "open", "Io"),
    (Call.BufferMmap, 0, errno.ENOMEM, "load", "Io"),
]


@pytest.mark.parametrize("call, occurrence, error, step, kind", FAULTS, ids=[f[0].name for f in FAULTS])
def test_an_injected_fault_fails_that_occurrence_only(sample, app, call, occurrence, error, step, kind):
    emulator = Emulator()
    emulator.fail(call, occurrence, error)
    with pytest.raises(zor.RuntimeFailure) as raised:
        with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
            assert step == "load"
            runtime.load(app, sample.bootloader)
    cause = raised.value.__cause__
    assert cause.kind == kind
    assert cause.errno == error
    assert emulator.attached_indexes == []
    assert emulator.buffer_mappings == 0
    # The next occurrence goes through: the same device works again.
    with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
        assert run_graph(runtime, sample, app) == sample.calls["graph"].expected.read_bytes()
    assert emulator.violations == []


def test_a_failing_register_read_reads_all_ones(sample):
    emulator = Emulator()
    emulator.fail(Call.RegisterRead, 0)  # the open's first read: the HSP mark it waits to see clear
    with pytest.raises(zor.RuntimeFailure, match="did not clear: observed 65535") as raised:
        zor.Runtime.open(config=sample.config, emulate=emulator)
    assert raised.value.__cause__.kind == "Invalid"
    assert (emulator.open_descriptors, emulator.config_mappings) == (0, 0)


def test_a_stalled_device_times_out_on_virtual_time_at_once(sample, app):
    emulator = Emulator()
    emulator.stall_loader_from(0)
    with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
        with pytest.raises(zor.RuntimeFailure) as raised:
            runtime.load(app, sample.bootloader)
    assert raised.value.__cause__.kind == "Timeout"
    assert emulator.attached_indexes == []


def test_a_stalled_autoloader_fails_the_bootloaders_install(sample, app):
    emulator = Emulator()
    emulator.stall_autoloader()
    with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
        with pytest.raises(zor.RuntimeFailure, match="hardware autoloader") as raised:
            runtime.load(app, sample.bootloader)
    assert raised.value.__cause__.kind == "Timeout"


def test_registers_read_back_through_the_emulator(sample):
    emulator = Emulator()
    with zor.Runtime.open(config=sample.config, emulate=emulator):
        registers = emulator.exchange_buffer_registers
        assert len(registers) == 16
        assert emulator.read_register(0x5404) == registers[0]


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda e: e.fail(Call.Open, -1), ValueError, id="occurrence-negative"),
    pytest.param(lambda e: e.fail(Call.Open, 0, 0), ValueError, id="errno-zero"),
    pytest.param(lambda e: e.fail("Open", 0), TypeError, id="call-str"),
    pytest.param(lambda e: e.stall_loader_from(-1), ValueError, id="stall-negative"),
    pytest.param(lambda e: e.set_loader_take_time(-1.0), ValueError, id="take-time-negative"),
    pytest.param(lambda e: e.set_loader_take_time(float("nan")), ValueError, id="take-time-nan"),
    pytest.param(lambda e: e.read_register(3), ValueError, id="register-unaligned"),
    pytest.param(lambda e: e.read_register(-4), ValueError, id="register-negative"),
    pytest.param(lambda e: e.read_register(512 * 1024), ValueError, id="register-past-the-space"),
    pytest.param(lambda e: Emulator(True), TypeError, id="real-time-positional"),
])
def test_bad_arguments_to_the_emulator_raise(call, error):
    with pytest.raises(error):
        call(Emulator())


def test_write_sample_refuses_a_directory_it_cannot_write(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(OSError):
        zor.testing.write_sample(blocker / "inside")
