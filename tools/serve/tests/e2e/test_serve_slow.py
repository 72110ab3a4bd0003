"""`zor serve` on two emulated devices that take two seconds a call: a full
queue, a deadline that passes in the queue, both devices in use, and a
SIGTERM with requests in flight, none of them lost."""

import json
import signal
import socket
import threading
import time

from conftest import Server, infer_body

CALL_SECONDS = 2.0
# Time enough for a request sent to reach its device or its place in the queue.
SETTLE = 0.6


def start(zor_command, sample):
    return Server(zor_command, sample, ["--emulate-call-time", str(int(CALL_SECONDS * 1000)), "--max-queue", "1"])


def infer_in_background(server, data, results, **extra):
    def run():
        results.append(server.request("POST", "/v2/models/graph/infer", infer_body(list(data), **extra)))

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_full_queue_and_passed_deadline_are_refused_while_both_devices_work(zor_command, sample, graph):
    server = start(zor_command, sample)
    data, expected = graph
    results = []
    # Two calls take both devices, a third waits in the one place of the queue.
    threads = [infer_in_background(server, data, results) for _ in range(2)]
    time.sleep(SETTLE)
    threads.append(infer_in_background(server, data, results))
    time.sleep(SETTLE)
    status, headers, body = server.request("POST", "/v2/models/graph/infer", infer_body(list(data)))
    assert status == 503, body
    assert headers["Retry-After"] == "1"
    assert json.loads(body)["error"] == "the queue is full: 1 requests already wait for 2 busy devices"
    for thread in threads:
        thread.join()
    devices = set()
    for status, _, body in results:
        assert status == 200, body
        answer = json.loads(body)
        assert bytes(answer["outputs"][0]["data"]) == expected
        devices.add(answer["parameters"]["zor_device"])
    assert devices == {"/dev/zor0", "/dev/zor1"}

    # Both devices busy again: a request that may wait 100 ms gets 504.
    results = []
    threads = [infer_in_background(server, data, results) for _ in range(2)]
    time.sleep(SETTLE)
    status, _, body = server.request("POST", "/v2/models/graph/infer",
                                     infer_body(list(data), parameters={"timeout": 100000}))
    assert status == 504, body
    assert "deadline passed while it waited for a device" in json.loads(body)["error"]
    for thread in threads:
        thread.join()
    assert [result[0] for result in results] == [200, 200]
    status, stderr = server.stop()
    assert status == 0, stderr
    assert stderr.count("no protocol violations") == 2, stderr


def test_a_client_that_leaves_while_waiting_frees_its_place_in_the_queue(zor_command, sample, graph):
    server = start(zor_command, sample)
    data, expected = graph
    results = []
    threads = [infer_in_background(server, data, results) for _ in range(2)]
    time.sleep(SETTLE)
    # The one place of the queue, taken and left.
    body = infer_body(list(data))
    with socket.create_connection((server.host, server.port), timeout=30) as leaving:
        leaving.sendall(b"POST /v2/models/graph/infer HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
                        + body)
        time.sleep(SETTLE)
    time.sleep(SETTLE)
    # Its place is free again: this one waits in it instead of being refused.
    status, _, answered = server.request("POST", "/v2/models/graph/infer", body)
    assert status == 200, answered
    assert bytes(json.loads(answered)["outputs"][0]["data"]) == expected
    for thread in threads:
        thread.join()
    assert [result[0] for result in results] == [200, 200]
    status, stderr = server.stop()
    assert status == 0, stderr


def test_a_device_that_fails_a_call_answers_500_and_serves_no_more(zor_command, sample, graph):
    server = Server(zor_command, sample, ["--emulate-call-time", str(int(CALL_SECONDS * 1000)),
                                          "--emulate-stall-call", "/dev/zor1:1"])
    data, expected = graph
    results = []
    # Two at once: the second finds /dev/zor0 busy and goes to /dev/zor1, which never answers it.
    threads = [infer_in_background(server, data, results)]
    time.sleep(SETTLE)
    threads.append(infer_in_background(server, data, results))
    for thread in threads:
        thread.join()
    statuses = sorted(result[0] for result in results)
    assert statuses == [200, 500], results
    failed = json.loads(next(result[2] for result in results if result[0] == 500))["error"]
    assert failed.startswith("device /dev/zor1 failed the call: "), failed
    # /dev/zor0 is left: the server stays ready and answers on it.
    assert server.request("GET", "/v2/health/ready")[0] == 200
    for _ in range(2):
        status, _, body = server.request("POST", "/v2/models/graph/infer", infer_body(list(data)))
        assert status == 200, body
        answer = json.loads(body)
        assert answer["parameters"]["zor_device"] == "/dev/zor0"
        assert bytes(answer["outputs"][0]["data"]) == expected
    server.stop()


def test_sigterm_answers_or_refuses_every_request_in_flight(zor_command, sample, graph):
    server = start(zor_command, sample)
    data, expected = graph
    results = []
    threads = [infer_in_background(server, data, results) for _ in range(3)]
    time.sleep(SETTLE)
    server.process.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    # Refused once stopping, while the first calls still run.
    late = server.request("POST", "/v2/models/graph/infer", infer_body(list(data)))
    assert late[0] == 503
    assert json.loads(late[2])["error"] == "the server is shutting down"
    for thread in threads:
        thread.join()
    status, stderr = server.stop()
    assert status == 0, stderr
    assert stderr.count("no protocol violations") == 2, stderr
    assert sorted(result[0] for result in results) == [200, 200, 200]
    for result in results:
        assert bytes(json.loads(result[2])["outputs"][0]["data"]) == expected
