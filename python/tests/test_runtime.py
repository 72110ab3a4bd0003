"""Runtimes and sessions on the emulated device: the sample's calls, buffers
written in place, refusals, closing, and bad arguments."""

import numpy
import pytest

import zor
import zor.testing


@pytest.fixture
def session(sample, app):
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as opened:
            opened.start()
            yield opened


CALLS = ["graph", "stream"]  # the prepared path and the streamed one


def test_the_sample_set_is_written_whole(sample, app):
    for path in (sample.package, sample.bootloader, sample.config):
        assert path.is_file(), path
    assert sorted(sample.calls) == CALLS
    assert sorted(call.name for call in app.host_exchange.calls) == CALLS
    for call in sample.calls.values():
        assert call.input.stat().st_size > 0 and call.expected.stat().st_size > 0


@pytest.mark.parametrize("name", CALLS)
def test_a_call_gives_the_expected_output_through_invoke_and_invoke_into(session, sample, name):
    given = sample.calls[name].input.read_bytes()
    expected = sample.calls[name].expected.read_bytes()

    assert session.invoke(name, given) == expected
    assert session.invoke(name, bytearray(given)) == expected

    out = numpy.full(len(expected), 0xA5, numpy.uint8)
    address = out.__array_interface__["data"][0]
    assert session.invoke_into(name, numpy.frombuffer(given, numpy.uint8), out) is None
    assert out.__array_interface__["data"][0] == address
    assert out.tobytes() == expected

    # Any writable contiguous buffer, of any item type, as long as its bytes add up.
    into = bytearray(len(expected))
    session.invoke_into(name, memoryview(given), into)
    assert bytes(into) == expected
    if len(expected) % 4 == 0:
        words = numpy.zeros(len(expected) // 4, numpy.uint32)
        session.invoke_into(name, given, words)
        assert words.tobytes() == expected


def read_only(size):
    array = numpy.zeros(size, numpy.uint8)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("make_out, error, text", [
    pytest.param(lambda n: read_only(n), ValueError, "read-only", id="read-only-array"),
    pytest.param(lambda n: bytes(n), ValueError, "read-only", id="bytes"),
    pytest.param(lambda n: numpy.zeros(n - 1, numpy.uint8), ValueError, "output image is", id="one-byte-short"),
    pytest.param(lambda n: numpy.zeros(n + 1, numpy.uint8), ValueError, "output image is", id="one-byte-long"),
    pytest.param(lambda n: numpy.zeros(0, numpy.uint8), ValueError, "output image is", id="empty"),
    pytest.param(lambda n: numpy.zeros(2 * n, numpy.uint8)[::2], ValueError, "C-contiguous", id="strided"),
    pytest.param(lambda n: numpy.zeros((2, n // 2), numpy.uint8, order="F"), ValueError, "C-contiguous",
                 id="fortran-order"),
    pytest.param(lambda n: [0] * n, TypeError, "writable buffer", id="list"),
    pytest.param(lambda n: None, TypeError, "writable buffer", id="None"),
])
def test_invoke_into_refuses_an_unfit_output_before_anything_moves(session, sample, make_out, error, text):
    given = sample.calls["graph"].input.read_bytes()
    size = len(sample.calls["graph"].expected.read_bytes())
    with pytest.raises(error, match=text):
        session.invoke_into("graph", given, make_out(size))
    # The session is still usable afterwards.
    assert session.invoke("graph", given) == sample.calls["graph"].expected.read_bytes()


@pytest.mark.parametrize("call", [
    pytest.param(lambda s, given, out: s.invoke("graph", [1, 2, 3]), id="invoke-list-input"),
    pytest.param(lambda s, given, out: s.invoke("graph", "text"), id="invoke-str-input"),
    pytest.param(lambda s, given, out: s.invoke(5, given), id="invoke-int-name"),
    pytest.param(lambda s, given, out: s.invoke_into("graph", None, out), id="invoke-into-None-input"),
    pytest.param(lambda s, given, out: s.invoke_into("graph", given), id="invoke-into-no-output"),
])
def test_bad_call_arguments_raise_type_error(session, sample, call):
    given = sample.calls["graph"].input.read_bytes()
    out = bytearray(len(sample.calls["graph"].expected.read_bytes()))
    with pytest.raises(TypeError):
        call(session, given, out)


def test_the_librarys_refusals_of_a_call_are_runtime_failures(session, sample):
    given = sample.calls["graph"].input.read_bytes()
    cases = [
        (lambda: session.invoke("no-such-call", given), "unknown host call no-such-call"),
        (lambda: session.invoke_into("no-such-call", given, bytearray(4)), "unknown host call no-such-call"),
        (lambda: session.start(), "host session already started"),
    ]
    for call, text in cases:
        with pytest.raises(zor.RuntimeFailure) as raised:
            call()
        assert text in str(raised.value)
        assert raised.value.kind == "Driver"
        assert type(raised.value.__cause__) is zor.DriverError
        assert raised.value.__cause__.kind == "Invalid"
        assert str(raised.value) == str(raised.value.__cause__)


def test_input_and_output_sharing_bytes_is_refused(session, sample):
    size = len(sample.calls["graph"].expected.read_bytes())
    given = sample.calls["graph"].input.read_bytes()
    shared = numpy.zeros(max(size, len(given)), numpy.uint8)
    with pytest.raises(zor.RuntimeFailure, match="input and output overlap"):
        session.invoke_into("graph", shared[:len(given)], shared[:size])


def test_open_and_load_failures_are_runtime_failures_with_the_driver_error_as_cause(sample, app, tmp_path):
    with pytest.raises(zor.RuntimeFailure) as raised:
        zor.Runtime.open("/dev/zor-none", config=sample.config)
    assert raised.value.kind == "Driver"
    assert (raised.value.__cause__.kind, raised.value.__cause__.errno) == ("Io", 2)

    with pytest.raises(zor.RuntimeFailure) as raised:
        zor.Runtime.open(config=b"not a configuration", emulate=True)
    assert raised.value.__cause__.kind == "Invalid"

    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        with pytest.raises(zor.RuntimeFailure) as raised:
            runtime.load(app, b"\x7fELF but no more")
        assert raised.value.__cause__.kind == "Elf"

    with pytest.raises(FileNotFoundError):
        zor.Runtime.open(config=tmp_path / "missing.cfg", emulate=True)


def test_config_and_bootloader_come_as_paths_bytes_or_buffers(sample, app):
    config = sample.config.read_bytes()
    bootloader = sample.bootloader.read_bytes()
    for given_config, given_bootloader in [
        (str(sample.config), str(sample.bootloader)),
        (config, bootloader),
        (numpy.frombuffer(config, numpy.uint8), memoryview(bootloader)),
    ]:
        with zor.Runtime.open(config=given_config, emulate=True) as runtime:
            runtime.load(app, given_bootloader)
            with runtime.host_session(app) as session:
                session.start()
                assert session.invoke("graph", sample.calls["graph"].input.read_bytes()) == \
                    sample.calls["graph"].expected.read_bytes()


def test_a_closed_runtime_and_its_sessions_raise_closed_error(sample, app):
    runtime = zor.Runtime.open(config=sample.config, emulate=True)
    runtime.load(app, sample.bootloader)
    session = runtime.host_session(app)
    session.start()
    unstarted = runtime.host_session(app)
    given = sample.calls["graph"].input.read_bytes()
    runtime.close()
    runtime.close()  # a second close does nothing
    assert runtime.closed

    uses = [
        lambda: runtime.load(app, sample.bootloader),
        lambda: runtime.host_session(app),
        lambda: session.invoke("graph", given),
        lambda: session.invoke_into("graph", given, bytearray(64)),
        lambda: unstarted.start(),
    ]
    for use in uses:
        with pytest.raises(zor.ClosedError, match="^the runtime is closed$") as raised:
            use()
        assert isinstance(raised.value, zor.Error) and isinstance(raised.value, ValueError)
        assert raised.value.kind == "Closed"
    session.close()  # closing what the runtime closed does nothing


def test_a_closed_session_raises_closed_error_and_gives_the_device_back(sample, app):
    given = sample.calls["graph"].input.read_bytes()
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as first:
            first.start()
        assert first.closed
        with pytest.raises(zor.ClosedError, match="^the session is closed$"):
            first.invoke("graph", given)
        # The device's session is free again once the first one is closed.
        second = runtime.host_session(app)
        with pytest.raises(zor.RuntimeFailure, match="already started"):
            second.start()
            second.start()
    assert runtime.closed


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda s, a: zor.Runtime.open(config=None, emulate=True), TypeError, id="config-None"),
    pytest.param(lambda s, a: zor.Runtime.open(config=12, emulate=True), TypeError, id="config-int"),
    pytest.param(lambda s, a: zor.Runtime.open(config=s.config, emulate="yes"), TypeError, id="emulate-str"),
    pytest.param(lambda s, a: zor.Runtime.open(config=s.config, emulate=1), TypeError, id="emulate-int"),
    pytest.param(lambda s, a: zor.Runtime.open(5, config=s.config, emulate=True), TypeError, id="device-int"),
    pytest.param(lambda s, a: zor.Runtime.open(config=numpy.zeros(8, numpy.uint8)[::2], emulate=True),
                 ValueError, id="config-strided"),
])
def test_bad_arguments_to_open_raise(sample, app, call, error):
    with pytest.raises(error):
        call(sample, app)


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda r, s, a: r.load(None, s.bootloader), TypeError, id="load-None-application"),
    pytest.param(lambda r, s, a: r.load(b"package", s.bootloader), TypeError, id="load-bytes-application"),
    pytest.param(lambda r, s, a: r.load(a, 3), TypeError, id="load-int-bootloader"),
    pytest.param(lambda r, s, a: r.load(a, s.bootloader, final_mark=-1), ValueError, id="mark-negative"),
    pytest.param(lambda r, s, a: r.load(a, s.bootloader, final_mark=2**32), ValueError, id="mark-too-large"),
    pytest.param(lambda r, s, a: r.load(a, s.bootloader, final_mark=True), TypeError, id="mark-bool"),
    pytest.param(lambda r, s, a: r.load(a, s.bootloader, final_mark=1.0), TypeError, id="mark-float"),
    pytest.param(lambda r, s, a: r.host_session(None), TypeError, id="session-None"),
])
def test_bad_arguments_to_a_runtime_raise_and_leave_it_usable(sample, app, call, error):
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        with pytest.raises(error):
            call(runtime, sample, app)
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()


def test_the_call_set_of_a_chosen_size_runs_and_repeats(tmp_path):
    sample = zor.testing.write_sample(tmp_path, call_bytes=4096)
    assert list(sample.calls) == ["call"]
    given = numpy.fromfile(sample.calls["call"].input, numpy.uint8)
    expected = numpy.fromfile(sample.calls["call"].expected, numpy.uint8)
    assert given.size == 4096 and numpy.array_equal(expected, given ^ 0x5A)
    app = zor.Application.read(sample.package)
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            out = numpy.zeros(4096, numpy.uint8)
            session._invoke_into_repeatedly("call", given, out, 3)
            assert numpy.array_equal(out, expected)
            with pytest.raises(ValueError, match="output image is 4096 bytes, not 4095"):
                session._invoke_into_repeatedly("call", given, out[:-1], 3)


@pytest.mark.parametrize("call_bytes", [0, -1, 1.5, True, "16"])
def test_the_call_set_wants_a_positive_size(tmp_path, call_bytes):
    with pytest.raises(ValueError, match="call_bytes must be a positive int"):
        zor.testing.write_sample(tmp_path, call_bytes=call_bytes)


def test_a_session_of_another_package_or_of_none_and_a_load_under_a_session_are_refused(sample, app, tmp_path):
    other = zor.Application.read(zor.testing.write_sample(tmp_path, call_bytes=4096).package)
    given = sample.calls["graph"].input.read_bytes()
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        with pytest.raises(zor.RuntimeFailure, match="no package is loaded on this device: load one before "
                                                     "starting a host session$"):
            runtime.host_session(app)
        runtime.load(app, sample.bootloader)
        with pytest.raises(zor.RuntimeFailure, match=r"the session's package \(build digest "
                                                     + other.build_digest[:8].hex()
                                                     + r"\) is not the one loaded on this device \(build digest "
                                                     + app.build_digest[:8].hex() + r"\)$"):
            runtime.host_session(other)
        with runtime.host_session(app) as session:
            session.start()
            with pytest.raises(zor.RuntimeFailure,
                               match="a host session is open on this device: end it before loading a package$"):
                runtime.load(app, sample.bootloader)
            # Refused before the device was touched: the session goes on.
            assert session.invoke("graph", given) == sample.calls["graph"].expected.read_bytes()


@pytest.mark.parametrize("use", [
    pytest.param(lambda s, given: s.invoke("graph", given), id="invoke"),
    pytest.param(lambda s, given: s.invoke_into("graph", given, bytearray(64)), id="invoke_into"),
])
def test_an_input_of_another_length_than_the_calls_raises_value_error_naming_both(session, sample, use):
    given = sample.calls["graph"].input.read_bytes()
    for wrong in (given[:-1], given + b"\0", b""):
        with pytest.raises(ValueError, match=f"^graph input image is {len(given)} bytes, not {len(wrong)}$"):
            use(session, wrong)
    assert session.invoke("graph", given) == sample.calls["graph"].expected.read_bytes()
