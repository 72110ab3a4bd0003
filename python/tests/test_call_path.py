"""A device call's path through the binding: nothing allocated once warm, the
output of invoke made once and written in place, and logging configured
between calls followed by the next call."""

import contextlib
import logging
import subprocess
import sys
import textwrap
import tracemalloc

import numpy
import pytest

import zor
import zor.testing


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A started session of the 64-byte call, its input and its expected output."""
    sample = zor.testing.write_sample(tmp_path_factory.mktemp("small-call"), call_bytes=64)
    app = zor.Application.read(sample.package)
    given = numpy.fromfile(sample.calls["call"].input, numpy.uint8)
    expected = sample.calls["call"].expected.read_bytes()
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            yield session, given, expected


@contextlib.contextmanager
def traced():
    """Python's allocations traced, with logging left alone. Entered in the test's
    body: pytest puts its handlers on the root logger for that phase, and would
    have every call's events forwarded."""
    root = logging.getLogger()
    handlers = list(root.handlers)
    for handler in handlers:
        root.removeHandler(handler)
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()
        for handler in handlers:
            root.addHandler(handler)


def peak_growth(calls, call):
    """How far the traced memory rose while call(i) ran for each i below `calls`
    (below 257: small ints are not allocated), beyond what the same measure of
    a call that does nothing finds."""

    def measure(what):
        turns = iter(range(calls))
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()
        for i in turns:
            what(i)
        return tracemalloc.get_traced_memory()[1] - before[0]

    return measure(call) - measure(lambda i: None)


def test_invoke_into_allocates_no_python_object_once_warm(small):
    session, given, expected = small
    invoke_into = session.invoke_into  # the bound method, made once as a loop would
    given_bytes = given.tobytes()
    out = bytearray(len(expected))
    out_array = numpy.empty(len(expected), numpy.uint8)
    with traced():
        invoke_into("call", given_bytes, out)
        assert peak_growth(200, lambda i: invoke_into("call", given_bytes, out)) == 0
        assert bytes(out) == expected
        # numpy makes a small record each time it lends an array's buffer and
        # frees it before the next: the peak is one such record however many
        # calls run, so nothing stays behind per call.
        invoke_into("call", given, out_array)
        one = peak_growth(1, lambda i: invoke_into("call", given, out_array))
        assert peak_growth(200, lambda i: invoke_into("call", given, out_array)) == one
        assert one < 200
    assert out_array.tobytes() == expected


def test_invoke_allocates_its_output_alone(small):
    session, given, expected = small
    invoke = session.invoke
    given_bytes = given.tobytes()
    results = [None] * 50  # room for every result, made before the measure

    def call(i):
        results[i] = invoke("call", given_bytes)

    with traced():
        assert invoke("call", given_bytes) == expected
        grown = peak_growth(50, call)
    assert all(result == expected for result in results)
    # One bytes object per call, its header and its 64 bytes, kept: nothing more.
    assert grown == 50 * sys.getsizeof(expected), grown


# Run in a process of its own: pytest's own handlers on the root logger would
# keep events forwarded throughout.
PROGRAM = textwrap.dedent(
    """
    import logging, sys, zor, zor.testing
    sample = zor.testing.write_sample(sys.argv[1], call_bytes=64)
    app = zor.Application.read(sample.package)
    given = sample.calls["call"].input.read_bytes()
    logger = logging.getLogger("zor.driver")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(name)s %(message)s"))

    def call_and_report(when):
        session.invoke("call", given)
        print(when, zor._native._forwarding_events(), flush=True)

    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            call_and_report("untouched")
            if sys.argv[2] == "addHandler":
                logger.addHandler(handler)
                logger.setLevel(logging.INFO)
            else:
                logging.basicConfig(level=logging.INFO, handlers=[handler])
            call_and_report("configured")
            logger.removeHandler(handler)
            logging.getLogger().removeHandler(handler)
            call_and_report("removed")
    """
)


@pytest.mark.parametrize("configure", ["addHandler", "basicConfig"])
def test_logging_configured_between_calls_is_followed_by_the_next_call(tmp_path, configure):
    result = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(tmp_path), configure], capture_output=True, text=True, check=True
    )
    assert result.stdout.splitlines() == [
        "untouched False",
        "zor.driver invoking host exchange call",
        "zor.driver host exchange call completed",
        "configured True",
        "removed False",
    ]
