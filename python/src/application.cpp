/*
 * Exposes a parsed application package to Python as read-only objects. Application.read turns a
 * path or a buffer into a C++ Application held by shared_ptr, releasing the GIL while the package
 * is read and turning a failed result into a Python exception once the GIL is back. The properties
 * convert on access: vectors become fresh tuples, digests become bytes, and known type names
 * become numpy dtypes. Blob bytes are exposed in place instead: a memoryview holds its Blob, and
 * the Blob holds the shared Application. The record types are registered first and Application,
 * which hands them out, last.
 */
#include "application.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "errors.hpp"
#include "logging.hpp"
#include "zor/package/application.hpp"

namespace zor::python {
namespace py = pybind11;
using package::Application;

namespace {

// Applications are shared between their Python object and every Blob handed
// out, so a blob's memoryview outlives the Application object safely.
using SharedApplication = std::shared_ptr<Application>;

// One blob of an application; its bytes are exposed through the buffer
// protocol, read-only and in place.
struct BlobView {
  std::shared_ptr<const Application> application;
  // Must stay below blobs.size(), because blob() indexes without a bounds check; the blobs
  // property makes views only for indexes in range.
  std::size_t index = 0;

  const package::Blob& blob() const { return application->blobs[index]; }
};

py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds a new tuple on each call, and py::cast copies each record into its own Python object. The
// results do not point into the vector, so they stay valid after the application is gone.
template <typename Item>
py::tuple to_tuple(const std::vector<Item>& items) {
  py::tuple tuple(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) tuple[i] = py::cast(items[i]);
  return tuple;
}

// The numpy dtype for a package type name that has one; other names stay strings.
py::object dtype_of(const std::string& name) {
  static const std::map<std::string, std::string> numpy_names = {
      {"f16", "float16"}, {"f32", "float32"}, {"f64", "float64"}, {"i8", "int8"},
      {"i16", "int16"},   {"i32", "int32"},   {"i64", "int64"},   {"u8", "uint8"},
      {"u16", "uint16"},  {"u32", "uint32"},  {"u64", "uint64"},  {"bool", "bool"}};
  const auto found = numpy_names.find(name);
  if (found == numpy_names.end()) return py::str(name);
  // numpy is imported only here, so a name outside the table does not need numpy at all. For
  // example, "f32" gives numpy.dtype("float32"), while "bf16" comes back as a str.
  return py::module_::import("numpy").attr("dtype")(found->second);
}

package::ReadOptions read_options(const py::object& max_decoded_bytes) {
  package::ReadOptions options;
  // None keeps the limit that a default ReadOptions carries.
  if (max_decoded_bytes.is_none()) return options;
  // Python's bool is a subclass of int, so True would otherwise pass as a limit of 1 byte.
  if (!py::isinstance<py::int_>(max_decoded_bytes) || py::isinstance<py::bool_>(max_decoded_bytes)) {
    throw py::type_error("max_decoded_bytes must be an int or None");
  }
  // Tested before the cast, which also fails on negative numbers: -1 would otherwise be reported
  // as too large. Python makes the comparison, so it works for an int of any size.
  if (max_decoded_bytes < py::int_(0)) throw py::value_error("max_decoded_bytes must not be negative");
  try {
    // With negatives gone, the cast fails only above 2**64 - 1: 18446744073709551615 is accepted
    // and one more raises ValueError.
    options.decoded_bytes_limit = max_decoded_bytes.cast<std::uint64_t>();
  } catch (const py::cast_error&) {
    throw py::value_error("max_decoded_bytes is too large");
  }
  return options;
}

// A contiguous buffer's bytes, held for as long as this lives.
class ContiguousBytes {
 public:
  // Accepts C or Fortran order, since only one unbroken run of bytes is needed. A view with gaps,
  // such as memoryview(data)[::2], is refused.
  explicit ContiguousBytes(const py::object& source) {
    if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_ANY_CONTIGUOUS) != 0) {
      // The failed request has left a Python exception set; it is cleared so that the ValueError
      // below takes its place. The destructor does not run after a throw here.
      PyErr_Clear();
      throw py::value_error("package bytes must be a contiguous buffer");
    }
  }
  // Needs the GIL, so an instance must be destroyed while its thread holds it.
  ~ContiguousBytes() { PyBuffer_Release(&view_); }
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

SharedApplication read(const py::object& source, const py::object& max_decoded_bytes) {
  const package::ReadOptions options = read_options(max_decoded_bytes);
  follow_python_logging();
  // Declared outside the branches so that each GIL release ends before the result is examined and
  // an exception is raised.
  tl::expected<Application, package::PackageError> application;
  // Paths are tried first, so an object with both __fspath__ and a buffer is opened as a file. A
  // plain bytes object is taken as package content, not as a file name.
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    py::object path = py::module_::import("os").attr("fspath")(source);
    // os.fspath may also return bytes, when a path-like object's __fspath__ does so; that form is
    // refused.
    if (!py::isinstance<py::str>(path)) throw py::type_error("a package path must be a str or a str path-like");
    // Converted while the GIL is held, because the cast reads a Python string. After the release
    // the branch must touch only C++ objects.
    const std::filesystem::path file(path.cast<std::string>());
    py::gil_scoped_release unlocked;
    application = Application::read_file(file, options);
  } else if (PyObject_CheckBuffer(source.ptr())) {
    // The order of these two declarations matters: locals are destroyed in reverse, so the GIL is
    // taken back before the buffer is released.
    const ContiguousBytes buffer(source);
    py::gil_scoped_release unlocked;
    application = Application::read(buffer.bytes(), options);
  } else {
    throw py::type_error("source must be a path (str or os.PathLike) or a bytes-like object, not " +
                         std::string(py::str(py::type::handle_of(source).attr("__name__"))));
  }
  // raise has to throw, because the next line moves out of a value that exists only on success.
  if (!application) raise(application.error());
  return std::make_shared<Application>(std::move(*application));
}

py::tuple shape_of(const package::Binding& binding) {
  py::tuple shape(binding.shape.size());
  for (std::size_t i = 0; i < binding.shape.size(); ++i) shape[i] = binding.shape[i];
  return shape;
}

}  // namespace

void bind_application(py::module_& module) {
  py::class_<package::Segment>(module, "Segment",
                               "A piece of tile memory: memory_size bytes at address, the first file_size "
                               "from blob number `blob` at blob_offset, the rest zero.")
      .def_readonly("address", &package::Segment::address, "Tile memory address of the segment.")
      .def_readonly("memory_size", &package::Segment::memory_size, "Bytes the segment takes in tile memory.")
      .def_readonly("blob", &package::Segment::blob, "Index into Application.blobs of the file bytes.")
      .def_readonly("blob_offset", &package::Segment::blob_offset, "Offset of the file bytes in the blob.")
      .def_readonly("file_size", &package::Segment::file_size, "Bytes taken from the blob; the rest are zero.")
      .def_readonly("flags", &package::Segment::flags, "Segment flags, carried unchanged.");

  py::class_<package::TileImage>(module, "TileImage", "The program of one physical tile.")
      .def_readonly("physical_tile", &package::TileImage::physical_tile, "Physical tile number, unique in a package.")
      .def_readonly("entry_point", &package::TileImage::entry_point, "Address the tile starts at.")
      .def_readonly("command_address", &package::TileImage::command_address, "Address of the tile's command word.")
      .def_readonly("diagnostic_address", &package::TileImage::diagnostic_address,
                    "Address of the tile's diagnostic area.")
      .def_property_readonly(
          "segments", [](const package::TileImage& tile) { return to_tuple(tile.segments); },
          "The tile's segments, as a tuple of Segment.");

  py::class_<package::RegionSlice>(module, "RegionSlice",
                                   "size bytes of a tensor from file_offset, held by tile `tile` at tile_address.")
      .def_readonly("tile", &package::RegionSlice::tile, "Physical tile holding the bytes.")
      .def_readonly("tile_address", &package::RegionSlice::tile_address, "Address in that tile's memory.")
      .def_readonly("file_offset", &package::RegionSlice::file_offset, "Offset in the tensor's bytes.")
      .def_readonly("size", &package::RegionSlice::size, "Length in bytes.");

  // dtype is converted on each access, so a missing numpy shows up when dtype is read, not when
  // the package is.
  py::class_<package::Binding>(module, "Binding", "A named tensor (input, output or weight) and where its bytes lie.")
      .def_readonly("name", &package::Binding::name, "The tensor's name, unique in the package.")
      .def_property_readonly(
          "dtype", [](const package::Binding& binding) { return dtype_of(binding.dtype); },
          "The element type: a numpy.dtype where the package's type name has one, else the name as a str.")
      .def_property_readonly("shape", &shape_of, "The tensor's shape, as a tuple of ints.")
      .def_property_readonly(
          "slices", [](const package::Binding& binding) { return to_tuple(binding.slices); },
          "Where the bytes lie in tile memory, as a tuple of RegionSlice.");

  py::class_<package::HostPage>(module, "HostPage", "A host page of the exchange.")
      .def_readonly("index", &package::HostPage::index, "The page's index.")
      .def_readonly("size", &package::HostPage::size, "Length in bytes.");

  py::class_<package::HostSlice>(module, "HostSlice",
                                 "size bytes at page_offset of host page `page`, holding the call's bytes "
                                 "from file_offset.")
      .def_readonly("page", &package::HostSlice::page, "Index of the host page.")
      .def_readonly("page_offset", &package::HostSlice::page_offset, "Offset in the page.")
      .def_readonly("file_offset", &package::HostSlice::file_offset, "Offset in the call's input or output bytes.")
      .def_readonly("size", &package::HostSlice::size, "Length in bytes.");

  // The batch ends cut the flat slice tuples into runs. With input_batch_ends (2, 5), the first
  // batch is inputs[0:2] and the second inputs[2:5]; each batch starts where the one before it
  // ended.
  py::class_<package::HostCall>(module, "HostCall", "A call the application offers to the host, invoked by name.")
      .def_readonly("name", &package::HostCall::name, "The call's name.")
      .def_readonly("command", &package::HostCall::command, "The command word written when the call runs.")
      .def_readonly("phases", &package::HostCall::phases, "Number of phases.")
      .def_readonly("invocations", &package::HostCall::invocations, "Invocations per call.")
      .def_property_readonly(
          "inputs", [](const package::HostCall& call) { return to_tuple(call.inputs); },
          "Where the input bytes go, as a tuple of HostSlice.")
      .def_property_readonly(
          "outputs", [](const package::HostCall& call) { return to_tuple(call.outputs); },
          "Where the output bytes come from, as a tuple of HostSlice.")
      .def_property_readonly(
          "input_batch_ends", [](const package::HostCall& call) { return to_tuple(call.input_batch_ends); },
          "Exclusive end indices into inputs of successive batches; empty when not batched.")
      .def_property_readonly(
          "output_batch_ends", [](const package::HostCall& call) { return to_tuple(call.output_batch_ends); },
          "Exclusive end indices into outputs of successive batches; empty when not batched.");

  py::class_<package::HostExchange>(module, "HostExchange", "How the application exchanges calls with the host.")
      .def_readonly("startup_mark", &package::HostExchange::startup_mark, "Mark the application reports once up.")
      .def_readonly("command_page", &package::HostExchange::command_page, "Page holding the command word.")
      .def_readonly("command_offset", &package::HostExchange::command_offset, "Offset of the command word.")
      .def_property_readonly(
          "pages", [](const package::HostExchange& exchange) { return to_tuple(exchange.pages); },
          "The host pages, as a tuple of HostPage.")
      .def_property_readonly(
          "attach_order", [](const package::HostExchange& exchange) { return to_tuple(exchange.attach_order); },
          "Page indices in the order they are attached.")
      .def_property_readonly(
          "calls", [](const package::HostExchange& exchange) { return to_tuple(exchange.calls); },
          "The host calls, as a tuple of HostCall.");

  // No constructor is bound, so Python gets a Blob only from Application.blobs. The bytes property
  // takes the Python object rather than the BlobView, because the memoryview has to reference that
  // object to keep it, and through it the application, alive.
  py::class_<BlobView>(module, "Blob", py::buffer_protocol(),
                       "One decoded blob. Its bytes are read in place through the buffer protocol; "
                       "the blob keeps its application alive.")
      .def_property_readonly(
          "digest", [](const BlobView& view) { return to_bytes(view.blob().digest); },
          "SHA-256 of the bytes, as 32 bytes.")
      .def_property_readonly(
          "bytes", [](const py::object& self) { return py::memoryview(self); },
          "The decoded bytes: a read-only memoryview onto them, with no copy.")
      .def("__len__", [](const BlobView& view) { return view.blob().bytes.size(); })
      .def_buffer([](BlobView& view) {
        const package::BlobBytes& bytes = view.blob().bytes;
        // buffer_info wants a mutable pointer, hence the const_cast; the final true marks the
        // buffer read-only, so pybind11 refuses requests for a writable one. The layout is one
        // dimension of unsigned bytes: 10 decoded bytes give shape (10,) and stride (1,).
        return py::buffer_info(const_cast<std::uint8_t*>(bytes.data()), 1, "B", 1,
                               {static_cast<py::ssize_t>(bytes.size())}, {py::ssize_t{1}}, true);
      });

  // The holder is the same shared_ptr type that read returns and BlobView is built from, so Python
  // and the blobs share one reference count. No constructor is bound; read is the way in.
  // host_exchange is returned by value, so Python receives a copy.
  py::class_<Application, SharedApplication>(module, "Application",
                                             "A compiled application package, read and checked; read-only.")
      .def_static("read", &read, py::arg("source"), py::kw_only(), py::arg("max_decoded_bytes") = py::none(),
                  "Reads and checks a package from a path (str or os.PathLike) or from bytes (any "
                  "bytes-like object). max_decoded_bytes bounds the decoded blobs' total size. "
                  "Raises zor.PackageError.")
      .def_readonly("compiler_version", &Application::compiler_version, "Version of the compiler that built it.")
      .def_property_readonly(
          "build_digest", [](const Application& application) { return to_bytes(application.build_digest()); },
          "SHA-256 of the application's content, as 32 bytes.")
      .def_property_readonly(
          "tiles", [](const Application& application) { return to_tuple(application.tiles); },
          "One TileImage per physical tile, in package order.")
      .def_property_readonly(
          "blobs",
          [](const SharedApplication& application) {
            // Not made with to_tuple, since each view needs the shared pointer and its position.
            // Each view adds a reference to the application, and no blob bytes are copied.
            py::tuple blobs(application->blobs.size());
            for (std::size_t i = 0; i < application->blobs.size(); ++i) blobs[i] = py::cast(BlobView{application, i});
            return blobs;
          },
          "The decoded blobs, in package order.")
      .def_property_readonly(
          "inputs", [](const Application& application) { return to_tuple(application.inputs); },
          "The input tensors, as a tuple of Binding.")
      .def_property_readonly(
          "outputs", [](const Application& application) { return to_tuple(application.outputs); },
          "The output tensors, as a tuple of Binding.")
      .def_property_readonly(
          "weights", [](const Application& application) { return to_tuple(application.weights); },
          "The weight tensors, as a tuple of Binding.")
      .def_property_readonly(
          "host_exchange", [](const Application& application) { return application.host_exchange; },
          "How calls are exchanged with the host.")
      .def(
          "tile_image",
          [](const Application& application, std::int64_t physical_tile) {
            // The parameter is a signed 64-bit integer so that -1 or 4294967296 arrives here and
            // gets this ValueError. Past this check the narrowing to 32 bits loses nothing.
            if (physical_tile < 0 || physical_tile > std::int64_t{UINT32_MAX}) {
              throw py::value_error("physical_tile must be between 0 and 2**32 - 1");
            }
            follow_python_logging();
            auto image = application.tile_image(static_cast<std::uint32_t>(physical_tile));
            if (!image) raise(image.error());
            return to_bytes(*image);
          },
          py::arg("physical_tile"),
          "The memory image of one physical tile: file bytes in place, zeros elsewhere. Raises zor.PackageError.");
}

}  // namespace zor::python
