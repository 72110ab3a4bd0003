"""Device work runs on a thread of its own: other Python threads run meanwhile,
and Ctrl-C stops it, cleans up on the device and closes the runtime."""

import os
import signal
import threading
import time

import pytest

import zor
import zor.emulator
import zor.testing

# What the exchange-buffer registers hold when no load has them: the first
# block's eight, then the second's.
IDLE_EXCHANGE_BUFFERS = [0x2] * 8 + [0x20820A] * 8


def test_another_python_thread_runs_during_a_long_load(sample, app):
    emulator = zor.emulator.Emulator(real_time=True)
    emulator.set_loader_take_time(0.3)  # two hand-overs: the batch, then the execute sentinel
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            # Pure Python: it runs only while it holds the GIL.
            for _ in range(1000):
                pass
            ticks.append(time.monotonic())

    with zor.Runtime.open(config=sample.config, emulate=emulator) as runtime:
        counter = threading.Thread(target=count)
        counter.start()
        started = time.monotonic()
        runtime.load(app, sample.bootloader)
        ended = time.monotonic()
        done.set()
        counter.join()
    assert ended - started >= 0.5
    # Well inside the load, away from the moments the loading thread itself ran Python.
    inside = [tick for tick in ticks if started + 0.1 < tick < ended - 0.1]
    assert len(inside) > 100, (len(inside), len(ticks))
    assert emulator.violations == []


def interrupt_once_loading(emulator, sent):
    """Sends SIGINT to this process once the stalled load has attached its transport buffer."""
    def run():
        while not emulator.attached_indexes:
            time.sleep(0.005)
        sent["registers"] = emulator.exchange_buffer_registers
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_ctrl_c_during_a_stalled_load_stops_it_cleans_up_and_closes_the_runtime(sample, app):
    emulator = zor.emulator.Emulator(real_time=True)
    emulator.stall_loader_from(0)  # the device never takes the first batch: the load waits
    runtime = zor.Runtime.open(config=sample.config, emulate=emulator)
    sent = {}
    sender = interrupt_once_loading(emulator, sent)

    with pytest.raises(KeyboardInterrupt):
        runtime.load(app, sample.bootloader)
    raised_at = time.monotonic()
    sender.join()

    assert raised_at - sent["at"] < 1.0  # not the batch's 10-second time-out
    assert sent["registers"] != IDLE_EXCHANGE_BUFFERS  # the load had them when the signal came
    assert emulator.attached_indexes == []
    assert emulator.exchange_buffer_registers == IDLE_EXCHANGE_BUFFERS
    assert emulator.buffer_mappings == 0
    assert (emulator.open_descriptors, emulator.config_mappings) == (0, 0)  # the runtime is closed
    assert emulator.violations == []

    assert runtime.closed
    for use in (lambda: runtime.load(app, sample.bootloader), lambda: runtime.host_session(app)):
        with pytest.raises(zor.ClosedError, match="the runtime is closed: its work was interrupted"):
            use()
    runtime.close()


def test_ctrl_c_during_a_slow_call_stops_it_and_detaches_the_sessions_pages(sample, app):
    emulator = zor.emulator.Emulator(real_time=True)
    runtime = zor.Runtime.open(config=sample.config, emulate=emulator)
    runtime.load(app, sample.bootloader)
    session = runtime.host_session(app)
    session.start()
    assert emulator.attached_indexes != []
    emulator.set_call_response_time(60)  # far past the call's own time-out
    sent = {}

    def interrupt():
        time.sleep(0.3)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    out = bytearray(len(sample.calls["graph"].expected.read_bytes()))
    with pytest.raises(KeyboardInterrupt):
        session.invoke_into("graph", sample.calls["graph"].input.read_bytes(), out)
    raised_at = time.monotonic()
    sender.join()

    assert raised_at - sent["at"] < 1.0
    assert emulator.attached_indexes == []
    assert (emulator.open_descriptors, emulator.buffer_mappings) == (0, 0)
    with pytest.raises(zor.ClosedError, match="interrupted"):
        session.invoke("graph", sample.calls["graph"].input.read_bytes())


def test_ctrl_c_leaves_the_interpreters_signal_handling_as_it_was(sample, app):
    """The main thread keeps taking signals after a runtime was opened and used."""
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(1)  # interrupted at once
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == set()
