"""The libraries' events as records of Python's logging module."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import zor


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=0)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self):
        return [record.getMessage() for record in self.records]


@pytest.fixture
def configure():
    """Attaches a handler to a logger at a level; undone after the test."""
    undo = []

    def attach(name, level):
        logger = logging.getLogger(name)
        handler = Records()
        undo.append((logger, logger.level, handler))
        logger.setLevel(level)
        logger.addHandler(handler)
        return handler

    yield attach
    for logger, level, handler in undo:
        logger.removeHandler(handler)
        logger.setLevel(level)


def test_events_reach_a_handler_with_their_fields(configure, sample_package):
    handler = configure("zor", logging.DEBUG)
    app = zor.Application.read(sample_package)
    read = [r for r in handler.records if r.getMessage() == "application package read"]
    assert handler.messages()[0] == "reading application package"
    assert len(read) == 1
    record = read[0]
    assert (record.name, record.levelname) == ("zor.package", "INFO")
    assert (record.tiles, record.blobs, record.compiler) == (len(app.tiles), len(app.blobs), app.compiler_version)


@pytest.mark.parametrize(
    "logger, level, delivered",
    [
        # Trace events pass only a logger set to TRACE, and arrive named so.
        ("zor", zor.TRACE, ["reconstructing tile image"]),
        ("zor", logging.DEBUG, []),
        ("zor.package", zor.TRACE, ["reconstructing tile image"]),
        # A logger of another library passes nothing of this one's.
        ("zor.driver", zor.TRACE, []),
    ],
)
def test_levels_and_loggers_choose_what_is_delivered(configure, sample_package, logger, level, delivered):
    app = zor.Application.read(sample_package)
    handler = configure(logger, level)
    app.tile_image(app.tiles[0].physical_tile)
    assert handler.messages() == delivered
    for record in handler.records:
        assert (record.levelname, record.levelno) == ("TRACE", zor.TRACE)
        assert record.physical_tile == app.tiles[0].physical_tile
        assert record.load_base.startswith("0x")


PROGRAM = textwrap.dedent(
    """
    import logging, sys, zor
    if sys.argv[2] == "configured":
        logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
    zor.Application.read(sys.argv[1])
    print(zor._native._forwarding_events())
    """
)


@pytest.mark.parametrize(
    "configuration, forwarding, stderr",
    [
        # Left alone, logging costs the libraries nothing and prints nothing.
        ("untouched", "False", []),
        (
            "configured",
            "True",
            ["zor.package INFO reading application package", "zor.package INFO application package read"],
        ),
    ],
)
def test_only_a_configured_program_hears_events(sample_package, configuration, forwarding, stderr):
    result = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(sample_package), configuration],
        capture_output=True,
        text=True,
        check=True,
    )
    assert result.stdout.strip() == forwarding
    assert result.stderr.splitlines() == stderr


def test_device_work_reports_from_its_own_thread(configure, sample, app):
    handler = configure("zor.driver", logging.INFO)
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            session.invoke("graph", sample.calls["graph"].input.read_bytes())
    messages = handler.messages()
    assert messages[0] == "opening ZOR device"
    completed = [r for r in handler.records if r.getMessage() == "host exchange call completed"]
    assert [record.call for record in completed] == ["graph"]
    assert {record.name for record in handler.records} == {"zor.driver"}
    # The device work runs on the runtime's thread, not the caller's.
    assert {record.thread for record in handler.records} != {threading.get_ident()}
