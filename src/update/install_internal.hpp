// Shared pieces of the installers of each package kind; not for callers
// outside src/update.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.hpp"
#include "update/install.hpp"
#include "update/update_error.hpp"

namespace telvar::update::detail {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // close(2) with its result: a failed close can be a lost write.
    Status<UpdateError> close();

private:
    int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and interruptions.
Status<UpdateError> write_all(int fd, std::span<const std::uint8_t> bytes);

Status<UpdateError> install_appimage(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                     const InstallOptions& options);

enum class PackageTool { Dpkg, Rpm };
Status<UpdateError> install_package_file(const std::filesystem::path& installed, std::span<const std::uint8_t> bytes,
                                         PackageTool tool);

}  // namespace telvar::update::detail
