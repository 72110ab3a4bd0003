"""`zor serve` over HTTP on two emulated devices on a virtual clock: every
endpoint, JSON and binary inferences against what the call gives in-process,
many clients at once, and hostile requests, each refused alone."""

import json
import socket
import threading

import pytest

from conftest import Server, infer_body


@pytest.fixture(scope="module")
def server(zor_command, sample):
    running = Server(zor_command, sample, ["--max-connections", "40", "--max-request-bytes", "200000"])
    yield running
    status, stderr = running.stop()
    assert status == 0, stderr
    assert stderr.count("no protocol violations") == 2, stderr


def test_health_and_metadata(server, graph):
    assert server.request("GET", "/v2/health/live")[::2] == (200, b"")
    assert server.request("GET", "/v2/health/ready")[::2] == (200, b"")
    status, _, body = server.request("GET", "/v2")
    assert status == 200
    assert json.loads(body)["extensions"] == ["binary_tensor_data"]
    status, _, body = server.request("GET", "/v2/models/graph")
    metadata = json.loads(body)
    assert status == 200 and metadata["platform"] == "zor" and len(metadata["versions"][0]) == 16
    assert metadata["inputs"] == [{"name": "input", "datatype": "UINT8", "shape": [len(graph[0])]}]
    assert metadata["outputs"] == [{"name": "output", "datatype": "UINT8", "shape": [len(graph[1])]}]
    version = metadata["versions"][0]
    assert server.request("GET", f"/v2/models/graph/versions/{version}/ready")[0] == 200
    assert server.request("GET", "/v2/models/stream/ready")[0] == 200
    assert server.request("GET", "/v2/models/graph/versions/0000000000000000")[0] == 404
    assert server.request("GET", "/v2/models/nothing")[0] == 404


def test_json_inference_gives_what_the_call_gives(server, graph):
    data, expected = graph
    status, headers, body = server.request("POST", "/v2/models/graph/infer", infer_body(list(data), id="x1"))
    assert status == 200, body
    answer = json.loads(body)
    assert answer["id"] == "x1"
    assert answer["parameters"]["zor_device"] in ("/dev/zor0", "/dev/zor1")
    assert answer["outputs"][0]["shape"] == [len(expected)]
    assert bytes(answer["outputs"][0]["data"]) == expected
    assert headers["Content-Type"] == "application/json"


def test_binary_inference_gives_what_the_call_gives(server, graph):
    data, expected = graph
    header = json.dumps({"inputs": [{"name": "input", "datatype": "UINT8", "shape": [len(data)],
                                     "parameters": {"binary_data_size": len(data)}}],
                         "outputs": [{"name": "output", "parameters": {"binary_data": True}}]}).encode()
    status, headers, body = server.request("POST", "/v2/models/graph/infer", header + data,
                                           {"Inference-Header-Content-Length": str(len(header))})
    assert status == 200, body
    length = int(headers["Inference-Header-Content-Length"])
    assert json.loads(body[:length])["outputs"][0]["parameters"]["binary_data_size"] == len(expected)
    assert body[length:] == expected


def test_many_clients_at_once_are_each_answered_right(server, graph):
    data, expected = graph
    results = []

    def client():
        connection = server.connection()
        for _ in range(4):
            connection.request("POST", "/v2/models/graph/infer", body=infer_body(list(data)))
            response = connection.getresponse()
            body = response.read()
            answer = json.loads(body)
            results.append((response.status, bytes(answer["outputs"][0]["data"]) == expected))
        connection.close()

    threads = [threading.Thread(target=client) for _ in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [(200, True)] * 128


HOSTILE = [
    ("malformed JSON", "/v2/models/graph/infer", b'{"inputs":[', {}, 400, "malformed JSON request"),
    ("nested deep", "/v2/models/graph/infer", b"[" * 10000 + b"]" * 10000, {}, 400, "nested deeper than 64"),
    ("two tensors", "/v2/models/graph/infer",
     json.dumps({"inputs": [{"name": "input", "datatype": "UINT8", "shape": [1], "data": [1]}] * 2}).encode(), {},
     400, "takes exactly one input tensor"),
    ("overflowing shape", "/v2/models/graph/infer",
     infer_body([], shape=[2 ** 62, 2 ** 62, 4]), {}, 400, "is too large"),
    ("negative dimension", "/v2/models/graph/infer", infer_body([1], shape=[-1]), {}, 400, "negative dimension"),
    ("data out of range", "/v2/models/graph/infer", b"", {}, 400, "value out of range"),
    ("binary header past the body", "/v2/models/graph/infer", b'{"inputs":[]}',
     {"Inference-Header-Content-Length": "999"}, 400, "but the body has only"),
    ("unknown model", "/v2/models/nothing/infer", b"{}", {}, 404, "unknown model 'nothing'"),
    ("unknown version", "/v2/models/graph/versions/1/infer", b"{}", {}, 404, "unknown version '1'"),
    ("body over the limit", "/v2/models/graph/infer", b" " * 300000, {}, 413, "over the limit of 200000"),
]


@pytest.mark.parametrize("what,path,body,headers,status,error", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_requests_are_refused_alone(server, graph, what, path, body, headers, status, error):
    data, expected = graph
    if what == "data out of range":
        body = infer_body([300] + list(data[1:]))
    # A good request on its own connection, sent before the hostile one and answered after it.
    good = server.connection()
    good.request("POST", "/v2/models/graph/infer", body=infer_body(list(data)))
    answered = server.request("POST", path, body, headers)
    assert answered[0] == status, answered
    assert error in json.loads(answered[2])["error"]
    response = good.getresponse()
    assert response.status == 200
    assert bytes(json.loads(response.read())["outputs"][0]["data"]) == expected
    good.close()
    assert server.request("GET", "/v2/health/ready")[0] == 200


def test_a_large_body_is_refused_before_it_is_sent(server):
    with socket.create_connection((server.host, server.port), timeout=30) as client:
        client.sendall(b"POST /v2/models/graph/infer HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
                       b"Expect: 100-continue\r\n\r\n")
        answer = client.recv(4096)
    assert answer.startswith(b"HTTP/1.1 413 "), answer
    assert b"the request's body is 100000000 bytes, over the limit of 200000" in answer


def test_connections_beyond_the_cap_are_refused(server):
    idle = [socket.create_connection((server.host, server.port), timeout=30) for _ in range(40)]
    try:
        # Each idle connection is taken before the next one is opened.
        for connection in idle:
            connection.settimeout(0.05)
            try:
                connection.recv(1)
            except socket.timeout:
                pass
        with socket.create_connection((server.host, server.port), timeout=30) as extra:
            answer = extra.recv(4096)
        assert answer.startswith(b"HTTP/1.1 503 "), answer
        assert b"too many connections: the server takes 40 at once" in answer
    finally:
        for connection in idle:
            connection.close()
