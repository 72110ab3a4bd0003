"""Bad arguments raise TypeError or ValueError, never a library error or a crash."""

import numpy
import pytest

import zor


@pytest.fixture(scope="module")
def app(sample_package):
    return zor.Application.read(sample_package)


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda p: zor.Application.read(123), TypeError, id="read-int"),
    pytest.param(lambda p: zor.Application.read(None), TypeError, id="read-None"),
    pytest.param(lambda p: zor.Application.read(1.5), TypeError, id="read-float"),
    pytest.param(lambda p: zor.Application.read(numpy.zeros(64, numpy.uint8)[::2]), ValueError,
                 id="read-non-contiguous"),
    pytest.param(lambda p: zor.Application.read(p, max_decoded_bytes=-1), ValueError, id="limit-negative"),
    pytest.param(lambda p: zor.Application.read(p, max_decoded_bytes=2**64), ValueError, id="limit-too-large"),
    pytest.param(lambda p: zor.Application.read(p, max_decoded_bytes="1"), TypeError, id="limit-str"),
    pytest.param(lambda p: zor.Application.read(p, max_decoded_bytes=1.0), TypeError, id="limit-float"),
    pytest.param(lambda p: zor.Application.read(p, max_decoded_bytes=True), TypeError, id="limit-bool"),
    pytest.param(lambda p: zor.Application.read(p, 16), TypeError, id="limit-positional"),
    pytest.param(lambda p: zor.verify(5), TypeError, id="verify-int"),
    pytest.param(lambda p: zor.verify(str(p).encode()), TypeError, id="verify-bytes"),
])
def test_bad_arguments_to_read_and_verify(sample_package, call, error):
    with pytest.raises(error):
        call(sample_package)


@pytest.mark.parametrize("tile, error", [(-1, ValueError), (2**32, ValueError), ("0", TypeError), (None, TypeError)])
def test_bad_tile_numbers(app, tile, error):
    with pytest.raises(error):
        app.tile_image(tile)
