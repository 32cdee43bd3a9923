// The errors of the update operations. Each kind has one fixed text, or a
// text built from the detail it carries; `message()` is the one place where
// the texts that reach the page are produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvar::update {

class UpdateError {
public:
    enum class Kind {
        EmptyEndpoints,             // no endpoints in the settings
        InsecureTransportProtocol,  // an endpoint that is not https
        Io,                         // an operating-system error: its message and number
        Url,                        // a request address that is not a URL: the parser's message
        Network,                    // the HTTP client's message
        InvalidManifest,            // the manifest reader's message
        ReleaseNotFound,            // no endpoint gave a manifest
        TargetsNotFound,            // none of the candidate platform keys in the manifest
        TargetNotFound,             // the one platform key asked for is not in the manifest
        DownloadStatus,             // a download answered outside 200..299
        Base64,                     // the Base64 decoder's message
        SignatureUtf8,              // a key or signature text that decodes to non-UTF-8 bytes
        MinisignEncoding,           // a malformed minisign key or signature file
        UnsupportedAlgorithm,       // an unknown minisign algorithm
        WrongKey,                   // signature made with another key id
        VerificationFailed,         // a signature that does not hold
        ManifestTooLarge,           // a manifest answer beyond the manifest size limit
        PackageTooLarge,            // a package beyond the package size limit
        InvalidPackageFormat,       // a Debian or RPM update whose bytes are not such a package
        NoScratchDirectory,         // no scratch location took the package file
        PackageInstallFailed,       // the last privileged install attempt failed
        PackageChanged,             // the root side found other bytes than were verified
        NoPrivilegeTool,            // no way to administrator rights: what was tried, the command by hand
        NotSameMountPoint,          // no scratch location on the AppImage's device
        BinaryNotInArchive,         // a gzip tar package without an AppImage entry
        Archive,                    // the archive reader's message
        SignedForOtherRelease,      // a trusted comment naming another version or target
        WrongPackageKind,           // a payload that is not what the package kind promises
        Other,                      // any other failure, carrying its own text
    };

    static UpdateError empty_endpoints() { return UpdateError(Kind::EmptyEndpoints); }
    static UpdateError insecure_transport_protocol() { return UpdateError(Kind::InsecureTransportProtocol); }
    // `errno_value` is the error number; the text is the system's message for it.
    static UpdateError io(int errno_value);
    // An I/O failure whose message is already known (e.g. from std::error_code).
    static UpdateError io(std::string message, int errno_value);
    static UpdateError url(std::string parser_message) { return UpdateError(Kind::Url, std::move(parser_message)); }
    static UpdateError network(std::string client_message) { return UpdateError(Kind::Network, std::move(client_message)); }
    static UpdateError invalid_manifest(std::string reader_message) {
        return UpdateError(Kind::InvalidManifest, std::move(reader_message));
    }
    static UpdateError release_not_found() { return UpdateError(Kind::ReleaseNotFound); }
    static UpdateError targets_not_found(std::vector<std::string> candidate_keys);
    static UpdateError target_not_found(std::string key) { return UpdateError(Kind::TargetNotFound, std::move(key)); }
    static UpdateError download_status(int status);
    static UpdateError base64(std::string decoder_message) { return UpdateError(Kind::Base64, std::move(decoder_message)); }
    // `text` is the Base64 text as given, before decoding.
    static UpdateError signature_utf8(std::string text) { return UpdateError(Kind::SignatureUtf8, std::move(text)); }
    static UpdateError minisign_encoding() { return UpdateError(Kind::MinisignEncoding); }
    static UpdateError unsupported_algorithm() { return UpdateError(Kind::UnsupportedAlgorithm); }
    static UpdateError wrong_key() { return UpdateError(Kind::WrongKey); }
    static UpdateError verification_failed() { return UpdateError(Kind::VerificationFailed); }
    // `url` is the address that answered; `limit` the limit in bytes.
    static UpdateError manifest_too_large(std::string url, std::uint64_t limit);
    static UpdateError package_too_large(std::string url, std::uint64_t limit);
    static UpdateError invalid_package_format() { return UpdateError(Kind::InvalidPackageFormat); }
    static UpdateError no_scratch_directory() { return UpdateError(Kind::NoScratchDirectory); }
    static UpdateError package_install_failed() { return UpdateError(Kind::PackageInstallFailed); }
    static UpdateError package_changed() { return UpdateError(Kind::PackageChanged); }
    // `tried`: each tool and what came of it; `by_hand`: the command to run as root.
    static UpdateError no_privilege_tool(const std::string& tried, const std::string& by_hand) {
        return UpdateError(Kind::NoPrivilegeTool, "tried " + tried + "; install the update by hand as root with: " +
                                                      by_hand);
    }
    static UpdateError not_same_mount_point() { return UpdateError(Kind::NotSameMountPoint); }
    static UpdateError binary_not_in_archive() { return UpdateError(Kind::BinaryNotInArchive); }
    static UpdateError archive(std::string reader_message) { return UpdateError(Kind::Archive, std::move(reader_message)); }
    // `what` says what the signature was made for and what was expected.
    static UpdateError signed_for_other_release(std::string what) {
        return UpdateError(Kind::SignedForOtherRelease, std::move(what));
    }
    // `what` says what was found instead.
    static UpdateError wrong_package_kind(std::string what) {
        return UpdateError(Kind::WrongPackageKind, std::move(what));
    }
    static UpdateError other(std::string message) { return UpdateError(Kind::Other, std::move(message)); }

    Kind kind() const { return kind_; }
    // The error number of an Io error, the status of a DownloadStatus error, 0 otherwise.
    int code() const { return code_; }
    // The limit in bytes of a ManifestTooLarge or PackageTooLarge error, 0 otherwise.
    std::uint64_t limit() const { return limit_; }
    // The text handed to the page.
    std::string message() const;

private:
    explicit UpdateError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::vector<std::string> keys_;
    int code_ = 0;
    std::uint64_t limit_ = 0;
};

// The standard reason phrase of an HTTP status (RFC 9110, section 15), or
// "<unknown status code>" for a code that has none.
std::string_view http_reason_phrase(int status);

}  // namespace telvar::update
