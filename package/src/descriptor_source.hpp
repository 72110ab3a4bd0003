#pragma once
// DescriptorSource: a package read from a descriptor it owns, from the
// descriptor's position on, closed when done. A failure names the file, when
// there is one. A regular file tells the reader its size, so that the message
// is read into one buffer of its length, and lets a large message be read in
// pieces at their offsets on several threads at once.

#include <cstdint>
#include <optional>
#include <string>

#include "message_source.hpp"

namespace zor::package::detail {

class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int fd, std::string path = {});
  ~DescriptorSource() override;
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  tl::expected<std::size_t, PackageError> read_some(std::uint8_t* into, std::size_t size) override;
  tl::expected<bool, PackageError> fill(std::uint8_t* into, std::size_t size, unsigned threads) override;
  std::optional<std::uint64_t> bytes_left() const override { return left_; }

  // Reads of fewer bytes than this are not split.
  static constexpr std::size_t SPLIT_FROM_BYTES = std::size_t{8} << 20;

 private:
  // The error of a read that failed with `error`, naming the file.
  PackageError read_failure(int error) const;

  int fd_;
  std::string path_;
  std::optional<std::uint64_t> left_;      // for a regular file
  std::optional<std::uint64_t> position_;  // for a regular file: where the next byte is read
};

}  // namespace zor::package::detail
