// The bytes of a downloaded package, in memory. A growing std::vector copies
// itself into a buffer twice as large, so a package near the size limit
// would for a moment take three times its size; these pages are moved, not
// copied (mremap), and only those written to are resident, so a package of
// N bytes takes N bytes and a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace telvar::update {

class PackageBytes {
public:
    PackageBytes() = default;
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    // Room for `capacity` bytes in all, taken from the address space only.
    // False when the system refuses it.
    bool reserve(std::size_t capacity);
    // False when no memory can be had; nothing is appended then.
    bool append(std::span<const std::uint8_t> piece);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes mapped
};

}  // namespace telvar::update
