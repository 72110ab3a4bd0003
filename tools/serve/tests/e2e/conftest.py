"""A `zor serve` child on emulated devices for each test module, and a small
HTTP client for it: ZOR_COMMAND names the zor under test."""

import http.client
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest


class Server:
    """A running `zor serve`, its HTTP address as it printed it, and its files."""

    def __init__(self, command, sample: Path, extra):
        self.sample = sample
        self.process = subprocess.Popen(
            [command, "serve", str(sample / "sample.zpkg"), "--bootloader", str(sample / "bootloader.elf"),
             "--config", str(sample / "device.cfg"), "--emulate-devices", "2", "--emulate-timing", "virtual",
             "--http-port", "0", "--grpc-port", "0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("zor serve: http "), line + self.process.stderr.read()
        host, port = line.split()[3].rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.wait_ready()

    def connection(self, timeout=60):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on a connection of its own."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def wait_ready(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            assert self.process.poll() is None, self.process.stderr.read()
            if self.request("GET", "/v2/health/ready")[0] == 200:
                return
            time.sleep(0.05)
        raise AssertionError("zor serve never became ready")

    def stop(self):
        """SIGTERM, then its exit status and standard error."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        _, stderr = self.process.communicate(timeout=120)
        return self.process.returncode, stderr


def infer_body(data, datatype="UINT8", shape=None, **extra):
    document = {"inputs": [{"name": "input", "datatype": datatype, "shape": shape or [len(data)], "data": data}]}
    document.update(extra)
    return json.dumps(document).encode()


@pytest.fixture(scope="session")
def zor_command():
    command = os.environ.get("ZOR_COMMAND")
    if not command:
        pytest.skip("ZOR_COMMAND names no zor command")
    return command


@pytest.fixture(scope="session")
def sample(tmp_path_factory, zor_command):
    directory = tmp_path_factory.mktemp("sample")
    subprocess.run([zor_command, "sample", str(directory)], check=True, stdout=subprocess.DEVNULL)
    return directory


@pytest.fixture(scope="session")
def graph(sample):
    """The sample's graph call: its input and expected output."""
    return (sample / "graph.input").read_bytes(), (sample / "graph.expected").read_bytes()
