// Replacing the AppImage in place. The installed path always holds a whole
// program: the new one is written and synced beside it under a temporary
// name, then renamed over it in one step, so a crash or power loss at any
// moment leaves either the old or the new program there. Only a payload
// that is a program of this machine takes its place. The backup
// "current_app.AppImage" is a hard link in the scratch directory and never
// takes the old file away.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "update/install_internal.hpp"
#include "update/payload_kind.hpp"
#include "update/scratch.hpp"

namespace telvar::update::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScratchPrefix = "telvar-appimage-";
constexpr std::string_view kBackupName = "current_app.AppImage";
constexpr std::string_view kNewFileName = ".telvar-update-XXXXXX";
// Pieces small enough to observe progress, large enough to cost nothing.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;

void step(const InstallOptions& options, InstallStep point) {
    if (options.on_step) options.on_step(point);
}

// The new program under a temporary name in the installed file's own
// directory (so the final rename never crosses a file system); removed
// again unless it replaced the installed file.
class NewFile {
public:
    static Result<NewFile, UpdateError> create(const fs::path& installed) {
        // A fixed short name: the installed file's own name may already be
        // as long as a name can be.
        std::string pattern = (installed.parent_path() / kNewFileName).string();
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return Failure{UpdateError::io(errno)};
        return NewFile(UniqueFd(fd), fs::path(pattern));
    }

    NewFile(NewFile&&) noexcept = default;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Starts writing a piece to disk at once, so that the disk works while
    // the next pieces are copied and the final fsync has little left to do.
    // Only a hint: fsync decides, and a failure here changes nothing.
    void start_writeback(off_t offset, std::size_t length) const {
        ::sync_file_range(fd_.get(), offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    }

    // Gives the file its permission bits and modification time, and puts
    // its contents on disk before it can take the installed file's place.
    Status<UpdateError> finish(mode_t mode, std::optional<timespec> modified) {
        if (fchmod(fd_.get(), mode) != 0) return Failure{UpdateError::io(errno)};
        if (modified) {
            const timespec times[2] = {{0, UTIME_OMIT}, *modified};
            if (futimens(fd_.get(), times) != 0) return Failure{UpdateError::io(errno)};
        }
        if (fsync(fd_.get()) != 0) return Failure{UpdateError::io(errno)};
        return fd_.close();
    }

    Status<UpdateError> replace(const fs::path& installed) {
        if (::rename(path_.c_str(), installed.c_str()) != 0) return Failure{UpdateError::io(errno)};
        path_.clear();
        // The rename itself reaches the disk with the directory. The new
        // program is in place whatever this gives; some file systems refuse
        // to sync a directory.
        UniqueFd directory(::open(installed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.valid()) ::fsync(directory.get());
        return Ok{};
    }

private:
    NewFile(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    fs::path path_;
};

Status<UpdateError> write_plain(const NewFile& file, std::span<const std::uint8_t> bytes,
                                const InstallOptions& options) {
    bool first = true;
    off_t offset = 0;
    while (!bytes.empty()) {
        const auto piece = bytes.first(std::min(bytes.size(), kPieceSize));
        if (auto written = write_all(file.fd(), piece); !written) return written;
        file.start_writeback(offset, piece.size());
        offset += static_cast<off_t>(piece.size());
        bytes = bytes.subspan(piece.size());
        if (first) step(options, InstallStep::NewFilePartlyWritten);
        first = false;
    }
    return Ok{};
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

UpdateError archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return UpdateError::archive(text != nullptr ? text : "the archive could not be read");
}

// A regular file with its own data whose name has exactly the extension
// "AppImage". A directory, link or hard link of that name would leave no
// program at the installed path, so it is passed over like any other entry.
bool is_appimage_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
        return false;
    return fs::path(name).extension() == ".AppImage";
}

// Copies the current entry's data, sparse holes included, into the file.
Status<UpdateError> unpack_entry(archive* a, archive_entry* entry, const NewFile& file,
                                 const InstallOptions& options) {
    bool first = true;
    off_t unsynced = 0;  // start of what was written and not yet handed to the disk
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Failure{archive_failure(a)};
        const auto* data = static_cast<const std::uint8_t*>(block);
        while (size > 0) {
            const ssize_t written = ::pwrite(file.fd(), data, size, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                return Failure{UpdateError::io(errno)};
            }
            data += written;
            size -= static_cast<std::size_t>(written);
            offset += written;
        }
        // The reader's blocks are small; hand them to the disk in pieces.
        if (offset < unsynced) unsynced = offset;
        if (static_cast<std::size_t>(offset - unsynced) >= kPieceSize) {
            file.start_writeback(unsynced, static_cast<std::size_t>(offset - unsynced));
            unsynced = offset;
        }
        if (first) step(options, InstallStep::NewFilePartlyWritten);
        first = false;
    }
    // A sparse entry may end in a hole.
    if (archive_entry_size_is_set(entry) && ftruncate(file.fd(), archive_entry_size(entry)) != 0)
        return Failure{UpdateError::io(errno)};
    return Ok{};
}

// The gzip-compressed tar case: the first readable entry named *.AppImage
// becomes the new program with the entry's permission bits and time.
Status<UpdateError> install_from_archive(const fs::path& installed, std::span<const std::uint8_t> bytes,
                                         const InstallOptions& options) {
    ArchivePtr reader(archive_read_new());
    if (!reader) return Failure{UpdateError::archive("the archive reader could not be created")};
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Read straight from the verified bytes: no second copy in memory.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return Failure{archive_failure(reader.get())};

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL) break;
        // An entry that cannot be read is passed over, never unpacked.
        if (status == ARCHIVE_RETRY || !is_appimage_entry(entry)) continue;

        auto file = NewFile::create(installed);
        if (!file) return Failure{std::move(file).error()};
        step(options, InstallStep::NewFileCreated);
        if (auto unpacked = unpack_entry(reader.get(), entry, *file, options); !unpacked) return unpacked;
        std::uint8_t head[kPayloadHeadSize];
        const ssize_t head_size = ::pread(file->fd(), head, sizeof head, 0);
        if (head_size < 0) return Failure{UpdateError::io(errno)};
        if (auto found = not_an_elf_executable(std::span(head, static_cast<std::size_t>(head_size)))) {
            return Failure{UpdateError::wrong_package_kind("expected a program in the archive's entry `" +
                                                          std::string(archive_entry_pathname(entry)) + "`, found " +
                                                          *found)};
        }
        std::optional<timespec> modified;
        if (archive_entry_mtime_is_set(entry))
            modified = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        // The program must start: whoever may read it may run it, and its
        // owner always may.
        mode_t mode = archive_entry_perm(entry) & 0777;
        mode |= 0500 | ((mode & 0044) >> 2);
        if (auto finished = file->finish(mode, modified); !finished) return finished;
        step(options, InstallStep::NewFileSynced);
        if (auto replaced = file->replace(installed); !replaced) return replaced;
        step(options, InstallStep::Replaced);
        return Ok{};
    }
    return Failure{UpdateError::binary_not_in_archive()};
}

Status<UpdateError> install_plain(const fs::path& installed, std::span<const std::uint8_t> bytes, mode_t mode,
                                  const InstallOptions& options) {
    auto file = NewFile::create(installed);
    if (!file) return Failure{std::move(file).error()};
    step(options, InstallStep::NewFileCreated);
    if (auto written = write_plain(*file, bytes, options); !written) return written;
    if (auto finished = file->finish(mode, std::nullopt); !finished) return finished;
    step(options, InstallStep::NewFileSynced);
    if (auto replaced = file->replace(installed); !replaced) return replaced;
    step(options, InstallStep::Replaced);
    return Ok{};
}

bool is_gzip(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08;
}

}  // namespace

Status<UpdateError> install_appimage(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                     const InstallOptions& options) {
    const fs::path& installed = update.installed_file_path;
    // The running program stays untouched unless the payload is a program
    // that can take its place; a gzip package's entry is checked once it is
    // unpacked, before the swap.
    if (!is_gzip(bytes)) {
        if (auto found = not_an_appimage(bytes.first(std::min(bytes.size(), kPayloadHeadSize)))) {
            return Failure{UpdateError::wrong_package_kind("expected an AppImage, found " + *found)};
        }
    }
    struct stat installed_status{};
    if (::stat(installed.c_str(), &installed_status) != 0) return Failure{UpdateError::io(errno)};

    for (const auto& location : scratch_locations(installed)) {
        auto scratch = ScratchDirectory::make(location, kScratchPrefix);
        if (!scratch) return Failure{std::move(scratch).error()};
        struct stat scratch_status{};
        if (::stat(scratch->path().c_str(), &scratch_status) != 0) return Failure{UpdateError::io(errno)};
        if (scratch_status.st_dev != installed_status.st_dev) continue;  // removed on leaving the scope
        step(options, InstallStep::ScratchDirectoryMade);

        if (::stat(installed.c_str(), &installed_status) != 0) return Failure{UpdateError::io(errno)};
        const fs::path backup = scratch->path() / kBackupName;
        if (::link(installed.c_str(), backup.c_str()) == 0) {
            step(options, InstallStep::BackupTaken);
        } else if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
            return Failure{UpdateError::io(errno)};
        }
        // Otherwise the file system (or a bind mount between the two
        // directories) allows no hard link here. The old program stays in
        // place until the final rename anyway, so the backup is not needed
        // to keep it.

        if (is_gzip(bytes)) return install_from_archive(installed, bytes, options);
        return install_plain(installed, bytes, installed_status.st_mode & 07777, options);
    }
    return Failure{UpdateError::not_same_mount_point()};
}

}  // namespace telvar::update::detail
