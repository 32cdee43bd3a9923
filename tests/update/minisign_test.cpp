// Signature verification against keys and signatures made by the real
// minisign tool.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support.hpp"
#include "update/minisign.hpp"

namespace telvar::update {
namespace {

using test::base64;
using test::unbase64;

// A final newline does not produce an extra empty line: "a\nb\n" gives "a" and "b". Empty lines in
// between are kept, and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        // Without a further newline, lf is npos; the count is then still larger than the rest of
        // the text, and substr stops at its end.
        lines.push_back(text.substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

// The ending follows each line, the last one included, so a file that lacked a final newline gains
// one after a split and join.
std::string join_lines(const std::vector<std::string>& lines, const char* ending = "\n") {
    std::string out;
    for (const auto& line : lines) out += line + ending;
    return out;
}

// Re-encodes line `index` (Base64 of binary data) after `edit` changed its bytes.
template <class Edit>
std::string edit_binary_line(const std::string& file_b64, std::size_t index, Edit edit) {
    auto lines = split_lines(unbase64(file_b64));
    // The data sits under two layers of Base64, one around the whole file and one around this
    // line. Both are put back after the edit, so the changed file passes the decoders and the
    // checks behind them are what the test reaches.
    std::string bytes = unbase64(lines.at(index));
    edit(bytes);
    lines.at(index) = base64(bytes);
    return base64(join_lines(lines));
}

// Works on the text lines, so an edit can change their number or order, or break a line's own
// Base64. The plain function pointer takes only lambdas without captures.
std::string edit_lines(const std::string& file_b64, void (*edit)(std::vector<std::string>&)) {
    auto lines = split_lines(unbase64(file_b64));
    edit(lines);
    return base64(join_lines(lines));
}

// Keys, package and signatures are made once for the suite and shared by its tests through static
// members. A test has to edit copies, since a change to the shared strings would leak into the
// tests after it.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        key_ = new test::MinisignKey(test::make_minisign_key(dir_->path(), "release"));
        other_key_ = new test::MinisignKey(test::make_minisign_key(dir_->path(), "other"));
        // The package is 17 + 100000 + 3 = 100020 bytes and ends in bytes that are not text.
        package_ = "package contents\n" + std::string(100000, '\x5a') + "\x01\x02\xff";
        // The package must be on disk before the signing calls, which take its path; the tests
        // later verify the copy in memory.
        test::write_file(*dir_ / "package", package_);
        prehashed_ = minisign_sign(*key_, *dir_ / "package", false);
        // The last argument picks the legacy form, whose algorithm bytes are "Ed"; false gives the
        // prehashed form with "ED".
        legacy_ = minisign_sign(*key_, *dir_ / "package", true);
        other_ = minisign_sign(*other_key_, *dir_ / "package", false);
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
        delete dir_;
    }

    // Returns "ok" or the error's message, so a test can compare one string. The span only borrows
    // the package bytes, which must outlive the call.
    static std::string verify(std::string_view package, const std::string& signature, const std::string& pubkey) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
        const auto result = verify_release_signature(bytes, signature, pubkey);
        return result.ok() ? "ok" : result.error().message();
    }
    static std::string verify(const std::string& signature) { return verify(package_, signature, key_->pubkey_text()); }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::MinisignKey* key_ = nullptr;
    static inline test::MinisignKey* other_key_ = nullptr;
    static inline std::string package_;
    static inline std::string prehashed_;
    static inline std::string legacy_;
    static inline std::string other_;
};

// The first checks guard the fixture itself: if both signatures came out in the same form, the
// other tests would cover one algorithm twice.
TEST_F(Minisign, GenuinePackagesVerifyInBothForms) {
    EXPECT_EQ(unbase64(prehashed_).substr(0, 20), "untrusted comment: s");
    EXPECT_EQ(unbase64(split_lines(unbase64(prehashed_)).at(1)).substr(0, 2), "ED");
    EXPECT_EQ(unbase64(split_lines(unbase64(legacy_)).at(1)).substr(0, 2), "Ed");
    EXPECT_EQ(verify(prehashed_), "ok");
    EXPECT_EQ(verify(legacy_), "ok");
}

TEST_F(Minisign, AFlippedBitInThePackageFails) {
    // Tries the first, middle and last byte, at 0, 50010 and 100019, so a verifier that reads just
    // part of the package is caught. XOR with a nonzero mask always changes the byte; in the
    // middle 0x5a becomes 0x5e.
    for (const std::size_t at : {std::size_t{0}, package_.size() / 2, package_.size() - 1}) {
        std::string tampered = package_;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x04);
        EXPECT_EQ(verify(tampered, prehashed_, key_->pubkey_text()), "The signature verification failed");
        EXPECT_EQ(verify(tampered, legacy_, key_->pubkey_text()), "The signature verification failed");
    }
    // An added byte must fail as well, though the signed bytes are all still there.
    EXPECT_EQ(verify(package_ + "x", prehashed_, key_->pubkey_text()), "The signature verification failed");
}

// The global signature on the fourth line covers the trusted comment, so editing the comment fails
// even though the package signature still matches. The emptied comment keeps its "trusted comment:
// " prefix, so the file stays well formed and the failure comes from the signature.
TEST_F(Minisign, AnEditedTrustedCommentFailsThoughThePackageIsUntouched) {
    const auto edited = edit_lines(prehashed_, [](std::vector<std::string>& lines) { lines.at(2) += "!"; });
    EXPECT_EQ(verify(edited), "The signature verification failed");
    const auto emptied = edit_lines(legacy_, [](std::vector<std::string>& lines) {
        lines.at(2) = "trusted comment: ";
    });
    EXPECT_EQ(verify(emptied), "The signature verification failed");
}

TEST_F(Minisign, AnEditedSignatureByteFails) {
    const auto edited = edit_binary_line(prehashed_, 1, [](std::string& b) { b[40] = static_cast<char>(b[40] ^ 1); });
    EXPECT_EQ(verify(edited), "The signature verification failed");
    const auto global = edit_binary_line(prehashed_, 3, [](std::string& b) { b[0] = static_cast<char>(b[0] ^ 1); });
    EXPECT_EQ(verify(global), "The signature verification failed");
}

TEST_F(Minisign, AnotherKeyIsNamedBeforeAnyCurveArithmetic) {
    const std::string expected = "The signature was created with a different key than the one provided";
    EXPECT_EQ(verify(other_), expected);
    EXPECT_EQ(verify(package_, prehashed_, other_key_->pubkey_text()), expected);
    // Garbage in place of the signature changes nothing: the key ids decide first.
    const auto garbage = edit_binary_line(other_, 1, [](std::string& b) {
        // Starts at 10 to keep the 2 algorithm bytes and the 8 key id bytes.
        for (std::size_t i = 10; i < b.size(); ++i) b[i] = '\0';
    });
    EXPECT_EQ(verify(garbage), expected);
}

// Covers a wrong number of lines, lines in the wrong place, a wrong comment prefix, bad inner
// Base64 and wrong decoded lengths. They share one message, which must come before any complaint
// about the signature itself.
TEST_F(Minisign, MalformedFilesAreInvalidEncoding) {
    const std::string encoding = "Invalid encoding in minisign data";
    using Lines = std::vector<std::string>;
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { l.resize(3); })), encoding);
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { l.resize(1); })), encoding);
    EXPECT_EQ(verify(base64("")), encoding);
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { std::swap(l.at(2), l.at(3)); })), encoding);
    // Both lines are still valid Base64 after the swap; what gives them away is their decoded
    // length, 74 bytes against 64.
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { std::swap(l.at(1), l.at(3)); })), encoding);
    // The prefix is matched with case, and the next check shows that its final space is required
    // too.
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { l.at(2).replace(0, 7, "Trusted"); })), encoding);
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { l.at(2) = "trusted comment:"; })), encoding);
    EXPECT_EQ(verify(edit_lines(prehashed_, [](Lines& l) { l.at(1).insert(5, "!"); })), encoding);
    // Lengths must be exact: this leaves 73 bytes of 74, and the next edit makes 65 of 64.
    EXPECT_EQ(verify(edit_binary_line(prehashed_, 1, [](std::string& b) { b.pop_back(); })), encoding);
    EXPECT_EQ(verify(edit_binary_line(prehashed_, 3, [](std::string& b) { b += "x"; })), encoding);

    const std::string sig = prehashed_;
    // Applies an edit to the public key file, which has two lines: a comment and the Base64 of 42
    // bytes (2 algorithm, 8 key id, 32 key). It needs no capture because key_ is static.
    const auto key_lines = [](void (*edit)(Lines&)) {
        return edit_lines(key_->pubkey_text(), edit);
    };
    EXPECT_EQ(verify(package_, sig, key_lines([](Lines& l) { l.resize(1); })), encoding);
    EXPECT_EQ(verify(package_, sig, key_lines([](Lines& l) { l.at(1).pop_back(); })), encoding);
    EXPECT_EQ(verify(package_, sig, edit_binary_line(key_->pubkey_text(), 1, [](std::string& b) { b += "xyz"; })),
              encoding);
}

TEST_F(Minisign, UnknownAlgorithmsAreRefusedAfterTheStructureIsChecked) {
    const std::string unsupported = "This signature algorithm is not supported by this implementation";
    // Turns "ED" into "EX", and the next edit gives "eD": both bytes count, and so does their
    // case.
    EXPECT_EQ(verify(edit_binary_line(prehashed_, 1, [](std::string& b) { b[1] = 'X'; })), unsupported);
    EXPECT_EQ(verify(edit_binary_line(prehashed_, 1, [](std::string& b) { b[0] = 'e'; })), unsupported);
    // A structural fault as well: the encoding error wins.
    const auto both = edit_lines(edit_binary_line(prehashed_, 1, [](std::string& b) { b[1] = 'X'; }),
                                 [](std::vector<std::string>& l) { l.resize(3); });
    EXPECT_EQ(verify(both), "Invalid encoding in minisign data");
    // The public key carries algorithm bytes of its own, and an unknown value there is refused
    // with the same message.
    const auto key = edit_binary_line(key_->pubkey_text(), 1, [](std::string& b) { b[1] = 'x'; });
    EXPECT_EQ(verify(package_, prehashed_, key), unsupported);
}

TEST_F(Minisign, CrLfFilesAndWhiteSpaceAroundBase64LinesVerify) {
    // The carriage return also ends up after the trusted comment, which is signed without it, so
    // it has to be removed before the global signature is checked.
    const auto crlf = [](const std::string& b64) { return base64(join_lines(split_lines(unbase64(b64)), "\r\n")); };
    EXPECT_EQ(verify(package_, crlf(prehashed_), crlf(key_->pubkey_text())), "ok");
    EXPECT_EQ(verify(package_, crlf(legacy_), key_->pubkey_text()), "ok");
    // Blanks around the two Base64 lines are trimmed, and lines after the fourth are ignored.
    const auto padded = edit_lines(prehashed_, [](std::vector<std::string>& l) {
        l.at(1) = "  " + l.at(1) + "\t";
        l.at(3) += " ";
        l.push_back("anything after the fourth line");
    });
    EXPECT_EQ(verify(padded), "ok");
}

TEST_F(Minisign, BadBase64GivesTheDecodersMessage) {
    std::string text = prehashed_;
    text[5] = '*';
    // '*' is ASCII 42. A fault in the outer Base64 is reported with symbol and position, unlike
    // one in an inner line, which gives the general encoding error.
    EXPECT_EQ(verify(text), "Invalid symbol 42, offset 5.");
    // The outer text is not trimmed: a final newline, ASCII 10, is refused at the offset just past
    // the signature.
    EXPECT_EQ(verify(prehashed_ + "\n"), "Invalid symbol 10, offset " + std::to_string(prehashed_.size()) + ".");
    // Cut to two symbols of a final group, whatever the key file's length
    // (the key id in its comment is written without leading zeros).
    std::string key = key_->pubkey_text();
    // With the padding gone the length modulo 4 is 0, 2 or 3, so the loop below drops two, no or
    // one symbol. The final group then lacks its "==", and the padding is at fault rather than a
    // symbol.
    key.erase(key.find_last_not_of('=') + 1);
    while (key.size() % 4 != 2) key.pop_back();
    EXPECT_EQ(verify(package_, prehashed_, key), "Invalid padding");
}

TEST_F(Minisign, NonUtf8TextNamesTheUndecodedText) {
    // Four ways to break UTF-8: bytes that never occur in it, an overlong form of "/", an encoded
    // surrogate (U+D800) and a three-byte sequence cut after two.
    for (const std::string& bytes : {std::string("\xff\xfe untrusted"), std::string("ok\xc0\xaf"),
                                    std::string("\xed\xa0\x80 surrogate"), std::string("cut \xe2\x82")}) {
        const std::string text = base64(bytes);
        const std::string expected = "The signature " + text +
                                     " could not be decoded, please check if it is a valid base64 string. The "
                                     "signature must be the contents of the `.sig` file generated by the TELVAR "
                                     "packaging tool, as a string.";
        EXPECT_EQ(verify(text), expected);
        // A bad public key gives the same wording, which still says "The signature" and quotes the
        // key's text.
        EXPECT_EQ(verify(package_, prehashed_, text), expected);
    }
    // Multi-byte UTF-8 in the comments is fine.
    const auto accented = edit_lines(prehashed_, [](std::vector<std::string>& l) { l.at(0) += " \xc3\xa9\xf0\x9f\x94\x91"; });
    // The first line is covered by neither signature, so changing it does not affect the result.
    EXPECT_EQ(verify(accented), "ok");
}

// The parsers take the file's text with the outer Base64 already removed. The two key ids must be
// equal, as verification depends on it, and the trusted comment comes back without its prefix.
TEST_F(Minisign, ParsesTheFieldsOfTheFiles) {
    const auto key = parse_minisign_public_key(unbase64(key_->pubkey_text()));
    ASSERT_TRUE(key.ok());
    const auto sig = parse_minisign_signature(unbase64(prehashed_));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->key_id, key->key_id);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package");
}

}  // namespace
}  // namespace telvar::update
