"""invoke_into from Python beside the same calls made from C++, in one process.

For each size, one emulated device (virtual time: it answers at once) loads the
call set of that size and starts a session; then each repetition times a
series of calls made from Python, one session.invoke_into per call, and the
same number made from C++ in one piece of device work on the same session and
buffers (Session._invoke_into_repeatedly). The two differ by what the binding
adds to a call: argument and buffer checks, the hand-over to the runtime's
thread and back, and the GIL. Beside them, the hand-off's own floor: an empty
task handed to a device thread and waited for, from C++ (_time_hand_offs);
and, as a reference, the 64-byte call from Python with the zor loggers at INFO
writing to a file, as a program that calls logging.basicConfig(level=INFO)
has them. Writes Google Benchmark's JSON layout, so scripts/bench-table reads
it beside the others.

Usage: python_call_benchmark.py OUT.json [REPETITIONS]
"""

import json
import logging
import os
import sys
import tempfile
import time

import numpy

import zor
import zor.testing

# Bytes per call, and calls per repetition: enough that each series lasts a
# good fraction of a second.
CALLS = {64: 20000, 1 << 20: 400, 16 << 20: 40}
LOGGED_CALLS = 500
HAND_OFFS = 20000


def name_of(size):
    return f"{size >> 20}MiB" if size >= 1 << 20 else f"{size}B"


def logging_at_info():
    """The zor loggers at INFO with a handler that writes; returns what undoes it."""
    logger = logging.getLogger("zor")
    handler = logging.StreamHandler(open(os.devnull, "w"))
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)

    def undo():
        logger.removeHandler(handler)
        logger.setLevel(level)
        handler.stream.close()

    return undo


def measure(size, repetitions, directory):
    sample = zor.testing.write_sample(f"{directory}/{size}", call_bytes=size)
    app = zor.Application.read(sample.package)
    given = numpy.fromfile(sample.calls["call"].input, numpy.uint8)
    out = numpy.empty(size, numpy.uint8)
    calls = CALLS[size]
    runs = []
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            invoke_into = session.invoke_into
            # Warm: the pages and the output's memory touched once by each series.
            invoke_into("call", given, out)
            session._invoke_into_repeatedly("call", given, out, 1)
            for _ in range(repetitions):
                run = {}
                begin = time.perf_counter()
                session._invoke_into_repeatedly("call", given, out, calls)
                run["cpp_invoke_into"] = (time.perf_counter() - begin) / calls
                begin = time.perf_counter()
                for _ in range(calls):
                    invoke_into("call", given, out)
                run["python_invoke_into"] = (time.perf_counter() - begin) / calls
                run["hand_off"] = zor._native._time_hand_offs(HAND_OFFS) / HAND_OFFS
                if size == 64:
                    undo = logging_at_info()
                    try:
                        invoke_into("call", given, out)
                        begin = time.perf_counter()
                        for _ in range(LOGGED_CALLS):
                            invoke_into("call", given, out)
                        run["python_invoke_into_logging_info"] = (time.perf_counter() - begin) / LOGGED_CALLS
                    finally:
                        undo()
                    # The next repetition's calls re-check logging once, off the clock.
                    invoke_into("call", given, out)
                runs.append(run)
    assert out.tobytes() == sample.calls["call"].expected.read_bytes()
    return runs


def main():
    out = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    benchmarks = []
    with tempfile.TemporaryDirectory(prefix="zor-python-bench-") as directory:
        for size in CALLS:
            for run in measure(size, repetitions, directory):
                for name, seconds in run.items():
                    benchmarks.append({"run_name": f"{name}/{name_of(size)}", "run_type": "iteration",
                                       "real_time": seconds * 1e3, "time_unit": "ms"})
    with open(out, "w") as file:
        json.dump({"benchmarks": benchmarks}, file, indent=1)


if __name__ == "__main__":
    main()
