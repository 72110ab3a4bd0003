"""invoke_into from Python beside the same calls made from C++, in one process.

For each size, one emulated device (virtual time: it answers at once) loads the
call set of that size and starts a session; then each repetition times a
series of calls made from Python, one session.invoke_into per call, and the
same number made from C++ in one piece of device work on the same session and
buffers (Session._invoke_into_repeatedly). The two differ by what the binding
adds to a call: argument and buffer checks, the hand-over to the runtime's
thread and back, and the GIL. Writes Google Benchmark's JSON layout, so
scripts/bench-table reads it beside the others.

Usage: python_call_benchmark.py OUT.json [REPETITIONS]
"""

import json
import sys
import tempfile
import time

import numpy

import zor
import zor.testing

MiB = 1 << 20
# Enough calls per repetition that each series lasts a good fraction of a second.
CALLS = {1: 400, 16: 40}


def measure(size, repetitions, directory):
    sample = zor.testing.write_sample(f"{directory}/{size}", call_bytes=size * MiB)
    app = zor.Application.read(sample.package)
    given = numpy.fromfile(sample.calls["call"].input, numpy.uint8)
    out = numpy.empty(size * MiB, numpy.uint8)
    calls = CALLS[size]
    runs = []
    with zor.Runtime.open(config=sample.config, emulate=True) as runtime:
        runtime.load(app, sample.bootloader)
        with runtime.host_session(app) as session:
            session.start()
            # Warm: the pages and the output's memory touched once by each series.
            session.invoke_into("call", given, out)
            session._invoke_into_repeatedly("call", given, out, 1)
            for _ in range(repetitions):
                begin = time.perf_counter()
                session._invoke_into_repeatedly("call", given, out, calls)
                native = (time.perf_counter() - begin) / calls
                begin = time.perf_counter()
                for _ in range(calls):
                    session.invoke_into("call", given, out)
                python = (time.perf_counter() - begin) / calls
                runs.append((native, python))
    assert out.tobytes() == sample.calls["call"].expected.read_bytes()
    return runs


def main():
    out = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    benchmarks = []
    with tempfile.TemporaryDirectory(prefix="zor-python-bench-") as directory:
        for size in CALLS:
            for native, python in measure(size, repetitions, directory):
                for name, seconds in (("cpp_invoke_into", native), ("python_invoke_into", python)):
                    benchmarks.append({"run_name": f"{name}/{size}", "run_type": "iteration",
                                       "real_time": seconds * 1e3, "time_unit": "ms"})
    with open(out, "w") as file:
        json.dump({"benchmarks": benchmarks}, file, indent=1)


if __name__ == "__main__":
    main()
