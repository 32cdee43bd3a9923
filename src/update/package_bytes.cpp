/*
 * Holds a growing byte buffer in an anonymous private mapping. append asks reserve for room when a
 * piece does not fit, and reserve maps the first pages or enlarges the mapping with mremap. Growth
 * may move the pages, so pointers and spans taken earlier must not be used after it. Moving an
 * object hands over the mapping and leaves the source empty.
 */
#include "update/package_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace telvar::update {
namespace {

constexpr std::size_t kFirstCapacity = std::size_t{1} << 20;

// With 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192.
std::size_t page_rounded(std::size_t n) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        this->~PackageBytes();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

PackageBytes::~PackageBytes() {
    if (data_ != nullptr) munmap(data_, capacity_);
}

bool PackageBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    // Keeps the addition in page_rounded from overflowing.
    if (capacity > SIZE_MAX / 2) return false;
    capacity = page_rounded(capacity);
    void* grown = data_ == nullptr
                      ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                      : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, so the contents survive.
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

bool PackageBytes::append(std::span<const std::uint8_t> piece) {
    if (piece.empty()) return true;
    if (piece.size() > capacity_ - size_) {
        const std::size_t needed = size_ + piece.size();
        // Doubling keeps remappings few; if that much is refused, the exact need is tried.
        if (!reserve(std::max({needed, capacity_ * 2, kFirstCapacity})) && !reserve(needed)) return false;
    }
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
}

}  // namespace telvar::update
