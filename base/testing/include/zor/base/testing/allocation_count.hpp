#pragma once
// Counts of the test program's own allocations: linking this in replaces the
// program's operator new and delete with ones that count every allocation and
// its bytes, so that a test can check that the code it drives keeps nothing.

#include <cstddef>

namespace zor::allocation_count {

// Allocations made since the program started.
std::size_t made();
// Allocations made and not yet freed.
std::ptrdiff_t live();
// Their bytes: a container that grows holds one allocation but more bytes.
std::ptrdiff_t live_bytes();

}  // namespace zor::allocation_count
