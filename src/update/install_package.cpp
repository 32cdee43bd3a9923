// Handing a Debian or RPM package to dpkg or rpm with administrator rights.
// The package file lives in a private scratch directory only while the
// tools run.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "update/install_internal.hpp"
#include "update/privileged.hpp"
#include "update/scratch.hpp"

namespace telvar::update::detail {
namespace {

struct ToolCommand {
    std::string_view scratch_prefix;
    std::string_view file_name;
    std::string_view program;
    std::string_view argument;
};

constexpr ToolCommand command_of(PackageTool tool) {
    if (tool == PackageTool::Dpkg) return {"telvar-deb-", "package.deb", "dpkg", "-i"};
    return {"telvar-rpm-", "package.rpm", "rpm", "-U"};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    // Two digits for each byte and a closing NUL: 32 digest bytes give 64 digits in a 65-byte
    // buffer, and the NUL ends the returned string.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

Status<UpdateError> write_package(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL fails if the name exists, even as a symbolic link, so the bytes only go into a file
    // created here.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return Failure{UpdateError::io(errno)};
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    return fd.close();
}

}  // namespace

// Uses the first scratch location where the directory can be made and the whole package written.
// Either failure moves on to the next location, and its own error is dropped: when none works, the
// caller gets no_scratch_directory.
Status<UpdateError> install_package_file(const std::filesystem::path& installed, std::span<const std::uint8_t> bytes,
                                         PackageTool tool) {
    const ToolCommand command = command_of(tool);
    std::optional<ScratchDirectory> scratch;
    std::filesystem::path package;
    for (const auto& location : scratch_locations(installed)) {
        auto made = ScratchDirectory::make(location, command.scratch_prefix);
        if (!made) continue;
        package = made->path() / command.file_name;
        if (write_package(package, bytes)) {
            // Moved out of the loop so that the directory outlives this iteration; the package
            // must stay on disk until run_privileged returns.
            scratch.emplace(std::move(made).value());
            break;
        }
    }
    if (!scratch) return Failure{UpdateError::no_scratch_directory()};
    // The digest comes from the bytes in memory, not from the file just written.
    return run_privileged({std::string(command.program), std::string(command.argument), package.string(),
                           sha256_hex(bytes)});
}

}  // namespace telvar::update::detail
