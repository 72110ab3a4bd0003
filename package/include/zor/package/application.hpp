#pragma once
// Application: the in-memory form of a compiled application package. It owns all
// of its data (nothing points into the package file) and is plain data: once
// built it may be read from several threads at once, e.g. read once and loaded
// on every device of a host together. Nothing in it is filled in lazily (the
// blob index is built by read), its const members only read, and blobs that
// share a decoded region are only read, a copy taking bytes of its own; only a
// change to it while others read is a race.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "zor/package/binding.hpp"
#include "zor/package/blob.hpp"
#include "zor/package/constants.hpp"
#include "zor/package/device_config_write.hpp"
#include "zor/package/digest.hpp"
#include "zor/package/entry_point.hpp"
#include "zor/package/error.hpp"
#include "zor/package/host_exchange.hpp"
#include "zor/package/read_options.hpp"
#include "zor/package/tile_image.hpp"

namespace zor::package {

namespace detail {
class PackageReader;
}

class Application {
 public:
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;       // decoded and verified, in package order
  std::vector<TileImage> tiles;  // one per physical tile, in package order
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;  // applied in list order after loading

  // Reads and checks a package: header, blob digests, structure (validate) and
  // build digest. The whole message is read into memory first, but never more
  // than the source really holds; bytes after the message are not read. Work
  // and memory grow with the message's bytes and the decoded blobs, which
  // `options` bound.
  //
  // From a descriptor: the call takes it over and closes it before returning.
  [[nodiscard]] static tl::expected<Application, PackageError> read(int fd, const ReadOptions& options = {});
  // From a stream, read from its current position. A stream that throws is a Capnp error.
  [[nodiscard]] static tl::expected<Application, PackageError> read(std::istream& source,
                                                                    const ReadOptions& options = {});
  // From bytes already in memory.
  [[nodiscard]] static tl::expected<Application, PackageError> read(std::span<const std::uint8_t> bytes,
                                                                    const ReadOptions& options = {});
  // From the file at `path`; a file that cannot be opened or read is a Capnp
  // error whose text names the path.
  [[nodiscard]] static tl::expected<Application, PackageError> read_file(const std::filesystem::path& path,
                                                                         const ReadOptions& options = {});

  // Checks the structure every later stage relies on; the first failing rule's
  // Invalid error. Changes nothing, logs nothing.
  [[nodiscard]] tl::expected<void, PackageError> validate() const;

  // SHA-256 over the canonical serialisation of the application's content,
  // independent of how the package encoded it. Blobs take part by digest only.
  Digest build_digest() const;

  // The memory image of one physical tile: from its lowest segment address to
  // the end of the segment reaching furthest, file bytes in place, zeros elsewhere.
  // Safe on an application that never passed validate: it then fails instead of
  // reading or writing out of bounds.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Position in `blobs` of the blob with each digest; filled by read only.
  const std::map<Digest, std::size_t>& blob_indices() const { return blob_indices_; }

  // Compares the content; the reader's digest index is derived data and left out.
  friend bool operator==(const Application& a, const Application& b);

 private:
  friend class detail::PackageReader;
  std::map<Digest, std::size_t> blob_indices_;
};

}  // namespace zor::package
