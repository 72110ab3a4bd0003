"""Every library error variant becomes its exception class with the library's own texts."""

import pytest

import zor
from zor import _native

# library, kind, fields given, class, display text, debug form, attributes
CASES = [
    ("package", "Capnp", ("bad segment",), zor.PackageError,
     "Cap'n Proto error: bad segment", 'Capnp("bad segment")', {"description": "bad segment"}),
    ("package", "Io", ("frame too large",), zor.PackageError,
     "I/O error: frame too large", 'Io("frame too large")', {"description": "frame too large"}),
    ("package", "Utf8", ("byte 0xff at 3",), zor.PackageError,
     "invalid UTF-8 text: byte 0xff at 3", 'Utf8("byte 0xff at 3")', {"description": "byte 0xff at 3"}),
    ("package", "SchemaEnum", (9,), zor.PackageError,
     "unknown schema enum value: Enum value or union discriminant 9 was not present in the schema.",
     "SchemaEnum(NotInSchema(9))", {"value": 9}),
    ("package", "Invalid", ("build digest mismatch",), zor.PackageError,
     "invalid package: build digest mismatch", 'Invalid("build digest mismatch")',
     {"message": "build digest mismatch"}),
    ("driver", "Io", ("open ZOR device", 2), zor.DriverError,
     "open ZOR device: No such file or directory (os error 2)",
     'Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } }',
     {"operation": "open ZOR device", "errno": 2}),
    ("driver", "Invalid", ("tile 3",), zor.DriverError,
     "invalid device data: tile 3", 'Invalid("tile 3")', {"text": "tile 3"}),
    ("driver", "Timeout", ("mark 5",), zor.DriverError,
     "device timeout: mark 5", 'Timeout("mark 5")', {"text": "mark 5"}),
    ("driver", "Elf", ("no program headers",), zor.DriverError,
     "ELF error: no program headers", 'Elf("no program headers")', {"text": "no program headers"}),
    ("driver", "Package", ("Invalid", "no tiles"), zor.DriverError,
     "package error: invalid package: no tiles", 'Package(Invalid("no tiles"))', {}),
    ("runtime", "Driver", ("Timeout", "mark 5"), zor.RuntimeFailure,
     "device timeout: mark 5", 'Driver(Timeout("mark 5"))', {}),
    ("runtime", "Driver", ("Io", "open ZOR device", 2), zor.RuntimeFailure,
     "open ZOR device: No such file or directory (os error 2)",
     'Driver(Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } })',
     {}),
    ("runtime", "Driver", ("Package", "Invalid", "no tiles"), zor.RuntimeFailure,
     "package error: invalid package: no tiles", 'Driver(Package(Invalid("no tiles")))', {}),
]


@pytest.mark.parametrize("library, kind, fields, cls, text, debug, attributes", CASES,
                         ids=[f"{case[0]}-{case[1]}" for case in CASES])
def test_error_variant_maps_to_its_exception(library, kind, fields, cls, text, debug, attributes):
    error = _native._library_error(library, kind, *fields)
    assert type(error) is cls
    assert isinstance(error, zor.Error) and isinstance(error, Exception)
    assert not isinstance(error, RuntimeError)
    assert error.kind == kind
    assert str(error) == text
    assert error.debug == debug
    for name, value in attributes.items():
        assert getattr(error, name) == value
    with pytest.raises(cls) as raised:
        raise error
    assert raised.value is error


def test_a_wrapped_error_is_the_cause():
    error = _native._library_error("driver", "Package", "SchemaEnum", 4)
    cause = error.__cause__
    assert type(cause) is zor.PackageError
    assert (cause.kind, cause.value) == ("SchemaEnum", 4)
    assert str(error) == "package error: " + str(cause)
    assert _native._library_error("package", "Invalid", "x").__cause__ is None


def test_a_runtime_error_has_the_driver_error_as_cause_and_that_its_own():
    error = _native._library_error("runtime", "Driver", "Package", "Invalid", "no tiles")
    driver = error.__cause__
    assert type(driver) is zor.DriverError and driver.kind == "Package"
    assert str(error) == str(driver)
    package = driver.__cause__
    assert type(package) is zor.PackageError and package.message == "no tiles"


def test_error_classes_do_not_shadow_builtins():
    import builtins
    for name in zor.__all__:
        assert not hasattr(builtins, name), name
    assert issubclass(zor.RuntimeFailure, zor.Error)
    assert issubclass(zor.ClosedError, zor.Error) and issubclass(zor.ClosedError, ValueError)
