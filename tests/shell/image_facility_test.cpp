// The image facility as pages reach it: pixels in and out, every encoded
// format the pixbuf loaders read, and input that must be refused without
// taking memory or time: sizes that do not match, damaged files,
// decompression bombs, files that are no files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>

#include "facility_call.hpp"
#include "png_fixtures.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/image.hpp"
#include "webview_harness.hpp"

namespace telvar::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(int width, int height) {
    Bytes rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 37 + i / 4) & 0xff);
    for (std::size_t i = 3; i < rgba.size(); i += 8) rgba[i] = 255;  // some opaque, some not
    return rgba;
}

// The pattern encoded by gdk-pixbuf in `format` ("png", "ico", "jpeg", "bmp").
Bytes encoded(const Bytes& rgba, int width, int height, const char* format) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                                 nullptr, nullptr);
    GdkPixbuf* source = pixbuf;
    if (std::string(format) == "jpeg" || std::string(format) == "bmp") {
        // These formats have no alpha channel.
        source = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
        gdk_pixbuf_copy_area(pixbuf, 0, 0, width, height, source, 0, 0);
    }
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(source, &data, &size, format, &error, nullptr);
    if (source != pixbuf) g_object_unref(source);
    g_object_unref(pixbuf);
    EXPECT_TRUE(saved) << format << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    Bytes out(data, data + size);
    g_free(data);
    return out;
}

// 338 bytes once took 8.4 s and 800 MB to decode: four large blurs.
Bytes svg_with_blurs() {
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='2000' height='2000'><defs><filter id='f'>"
        "<feGaussianBlur stdDeviation='900'/><feGaussianBlur stdDeviation='900'/>"
        "<feGaussianBlur stdDeviation='900'/><feGaussianBlur stdDeviation='900'/></filter></defs>"
        "<rect width='2000' height='2000' filter='url(#f)'/></svg>";
    return Bytes(svg.begin(), svg.end());
}

// gdk-pixbuf writes no GIF, so this one is written out: GIF89a, 2 x 2, a
// two-colour table, LZW data.
Bytes encoded_gif() {
    return Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
                 ',', 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 3, 0x84, 0x1d, 0x05, 0, ';'};
}

std::string unreadable(const std::string& path) {
    return "cannot read the image file " + path +
           ": it does not exist, cannot be read or is no image of at most 67108864 bytes within the size limits";
}

class ImageFacilityTest : public ::testing::Test {
protected:
    Answer call(const std::string& name, json args, std::optional<Bytes> body = std::nullopt) {
        CallOptions options;
        options.body = std::move(body);
        return call_command(facility_, name, std::move(args), table_, options);
    }
    // Creates an image and returns its rid (0 after a failure).
    std::uint32_t make(const std::string& name, json args, std::optional<Bytes> body = std::nullopt) {
        auto answer = call(name, std::move(args), std::move(body));
        EXPECT_EQ(answer.kind, Answer::Kind::Value) << name << ": " << answer.describe();
        return answer.kind == Answer::Kind::Value ? answer.value.get<std::uint32_t>() : 0;
    }

    shell::Facility facility_ = shell::image_facility();
    std::shared_ptr<bridge::ResourceTable> table_ = std::make_shared<bridge::ResourceTable>();
    TempDir dir_;
};

TEST_F(ImageFacilityTest, RawPixelsRoundTripOverTheBytePath) {
    const Bytes rgba = pattern(7, 5);
    // As the call's body, and as a JSON argument.
    for (bool as_body : {true, false}) {
        SCOPED_TRACE(as_body ? "body" : "argument");
        const auto rid = as_body ? make("new", {{"width", 7}, {"height", 5}}, rgba)
                                 : make("new", {{"width", 7}, {"height", 5}, {"rgba", rgba}});
        auto size = call("size", {{"rid", rid}});
        EXPECT_EQ(size.value, json({{"width", 7}, {"height", 5}}));
        auto back = call("rgba", {{"rid", rid}});
        ASSERT_EQ(back.kind, Answer::Kind::Bytes) << "raw bytes, not a JSON value: " << back.describe();
        EXPECT_EQ(back.bytes, rgba);
    }
}

TEST_F(ImageFacilityTest, EncodedImagesDecodeToTheirPixels) {
    const Bytes rgba = pattern(16, 16);
    struct Case {
        const char* format;
        bool lossless;
    };
    for (const Case& c : {Case{"png", true}, Case{"ico", true}, Case{"bmp", false}, Case{"jpeg", false}}) {
        SCOPED_TRACE(c.format);
        const auto rid = make("from_bytes", json::object(), encoded(rgba, 16, 16, c.format));
        EXPECT_EQ(call("size", {{"rid", rid}}).value, json({{"width", 16}, {"height", 16}}));
        auto back = call("rgba", {{"rid", rid}});
        ASSERT_EQ(back.bytes.size(), rgba.size());
        if (c.lossless) {
            EXPECT_EQ(back.bytes, rgba);
        } else {
            EXPECT_EQ(back.bytes[3], 255) << "formats without alpha come back opaque";
        }
    }
    // Interlaced rows arrive in passes, the last ones at the end.
    for (std::uint32_t side : {1u, 9u, 33u}) {
        SCOPED_TRACE("interlaced " + std::to_string(side));
        const auto rid = make("from_bytes", json::object(), interlaced_zero_png(side, side));
        EXPECT_EQ(call("rgba", {{"rid", rid}}).bytes, Bytes(side * side * 4, 0));
    }
    // From a file, as from bytes.
    const Bytes png = encoded(rgba, 16, 16, "png");
    const std::string path = dir_.write("icon.png", std::string(png.begin(), png.end()));
    const auto rid = make("from_path", {{"path", path}});
    EXPECT_EQ(call("rgba", {{"rid", rid}}).bytes, rgba);
}

TEST_F(ImageFacilityTest, BadInputIsRefusedWithAClearError) {
    const Bytes png = encoded(pattern(16, 16), 16, 16, "png");
    const Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    // Headers that name data 4 GiB in: the loaders would reserve that much
    // first.
    Bytes far_bmp = encoded(pattern(3, 2), 3, 2, "bmp");
    std::fill(far_bmp.begin() + 10, far_bmp.begin() + 14, 0xff);
    Bytes huge_bmp_header = encoded(pattern(3, 2), 3, 2, "bmp");
    std::fill(huge_bmp_header.begin() + 14, huge_bmp_header.begin() + 18, 0x9d);
    Bytes far_ico = encoded(pattern(16, 16), 16, 16, "ico");
    std::fill(far_ico.begin() + 6 + 12, far_ico.begin() + 6 + 16, 0xff);
    // The header says 64 x 64; the pixel data holds 16 rows of 16.
    const Bytes size_mismatch = crafted_png(64, 64, 16, 16);
    struct Case {
        const char* what;
        const char* command;
        json args;
        std::optional<Bytes> body;
        std::string error_start;
    };
    const Case cases[] = {
        {"buffer too short", "new", {{"width", 2}, {"height", 2}}, Bytes(15),
         "the RGBA data does not match the image size: 15 bytes given, 2 x 2 needs 16"},
        {"buffer too long", "new", {{"width", 1}, {"height", 1}}, Bytes(5),
         "the RGBA data does not match the image size: 5 bytes given, 1 x 1 needs 4"},
        {"zero width", "new", {{"width", 0}, {"height", 2}}, Bytes(0), "invalid image size 0 x 2"},
        {"negative height", "new", {{"width", 2}, {"height", -2}}, Bytes(16), "invalid image size 2 x -2"},
        {"huge size", "new", {{"width", 4000000000u}, {"height", 4000000000u}}, Bytes(16),
         "invalid image size 4000000000 x 4000000000"},
        {"no pixels at all", "new", {{"width", 1}, {"height", 1}}, std::nullopt, "missing image data"},
        {"truncated png", "from_bytes", json::object(), truncated, "invalid image data: "},
        {"png whose size does not match its data", "from_bytes", json::object(), size_mismatch,
         "invalid image data: "},
        {"bmp data beyond its end", "from_bytes", json::object(), far_bmp,
         "invalid image data: the header names data beyond the end of the file"},
        {"bmp header beyond its end", "from_bytes", json::object(), huge_bmp_header,
         "invalid image data: the header names data beyond the end of the file"},
        {"ico image beyond its end", "from_bytes", json::object(), far_ico,
         "invalid image data: the header names data beyond the end of the file"},
        {"not an image", "from_bytes", json::object(), Bytes{'h', 'e', 'l', 'l', 'o'}, "invalid image data: "},
        {"empty", "from_bytes", json::object(), Bytes{}, "invalid image data: no bytes"},
        {"bytes that are not bytes", "from_bytes", {{"bytes", {1, 2, 300}}}, std::nullopt,
         "invalid args `bytes` for command `from_bytes`: expected bytes, found an array"},
        {"svg", "from_bytes", json::object(), svg_with_blurs(),
         "unsupported image format: use PNG, JPEG, GIF, BMP or ICO"},
        {"tiff", "from_bytes", json::object(), encoded(pattern(4, 4), 4, 4, "tiff"),
         "unsupported image format: use PNG, JPEG, GIF, BMP or ICO"},
        {"unknown rid", "size", {{"rid", 99}}, std::nullopt, "The resource id 99 is invalid."},
        {"rid that is no id", "rgba", {{"rid", "1"}}, std::nullopt, "The resource id \"1\" is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = call(c.command, c.args, c.body);
        ASSERT_EQ(answer.kind, Answer::Kind::Error) << answer.describe();
        EXPECT_EQ(answer.error.substr(0, c.error_start.size()), c.error_start) << answer.error;
    }
    EXPECT_EQ(table_->size(), 0u) << "nothing was kept of refused images";
}

TEST_F(ImageFacilityTest, DecompressionBombsAreRefusedBeforeTheyAreDecoded) {
    struct Case {
        const char* what;
        Bytes png;
    };
    // 6000 x 6000 RGBA would take 137 MiB once decoded: its ~140 KiB file
    // holds every row. The others only declare their size.
    const Case cases[] = {
        {"6000 x 6000 of real rows", crafted_png(6000, 6000, 6000, 6000)},
        {"one side too long", crafted_png(100000, 1, 1, 1)},
        {"2^31-1 square", crafted_png(0x7fffffff, 0x7fffffff, 1, 1)},
    };
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = call("from_bytes", json::object(), c.png);
        ASSERT_EQ(answer.kind, Answer::Kind::Error) << answer.describe();
        // The PNG loader itself refuses sides beyond 2^31-1 / its own limit
        // with its own words; the rest reach our limit.
        EXPECT_TRUE(answer.error.starts_with("image too large: ") || answer.error.starts_with("invalid image data: "))
            << answer.error;
    }
    EXPECT_TRUE(call("from_bytes", json::object(), cases[0].png).error.starts_with("image too large: 6000 x 6000"));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory taken by refused images";
}

TEST_F(ImageFacilityTest, FilesThatAreNoFilesAreRefusedWithoutWaiting) {
    const std::string fifo = dir_.path() + "/fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{fifo, unreadable(fifo)}, Case{"/dev/zero", unreadable("/dev/zero")}}) {
        auto answer = call("from_path", {{"path", c.path}});
        EXPECT_EQ(answer.error, c.error);
    }
}

// Whether a file is missing, a directory, too large or no image: the page
// gets one text, and so learns nothing of the user's files.
TEST_F(ImageFacilityTest, EveryFileThatIsNoUsableImageGivesTheSameText) {
    const std::string text = dir_.write("notes.txt", "not an image");
    const Bytes svg_bytes = svg_with_blurs();
    const std::string svg = dir_.write("icon.svg", std::string(svg_bytes.begin(), svg_bytes.end()));
    const std::string large = dir_.path() + "/large.png";
    {
        const Bytes png = encoded(pattern(4, 4), 4, 4, "png");
        std::ofstream(large) << std::string(png.begin(), png.end());
        std::filesystem::resize_file(large, shell::kMaxEncodedImageBytes + 1);  // sparse: no real disk space
    }
    const std::string truncated = dir_.path() + "/truncated.png";
    {
        const Bytes png = interlaced_zero_png(256, 256);
        std::ofstream(truncated) << std::string(png.begin(), png.begin() + 60);
    }
    for (const std::string& path : {dir_.path() + "/none.png", dir_.path(), text, svg, large, truncated,
                                    text + "/below", std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("from_path", {{"path", path}}).error, unreadable(path));
    }
}

// A PNG's data may end anywhere; only its end chunk says it is complete.
// An interlaced image's first pass alone touches every row.
TEST_F(ImageFacilityTest, TruncatedImagesAreRefusedWhereverTheyEnd) {
    const Bytes interlaced = interlaced_zero_png(256, 256);
    const Bytes without_end(interlaced.begin(), interlaced.end() - 12);  // IEND gone
    Bytes first_pass_only;
    {
        // The first Adam7 pass (32 x 32 of 256 x 256) and nothing after it.
        const Bytes full = interlaced_zero_png(256, 256);
        const Bytes pass = crafted_png(32, 32, 32, 32);
        first_pass_only.assign(full.begin(), full.begin() + 33);  // signature and IHDR
        first_pass_only.insert(first_pass_only.end(), pass.begin() + 33, pass.end() - 12);  // its IDAT only
    }
    const Bytes jpeg = encoded(pattern(64, 64), 64, 64, "jpeg");
    const Bytes gif = encoded_gif();
    const Bytes bmp = encoded(pattern(64, 64), 64, 64, "bmp");
    struct Case {
        const char* what;
        Bytes bytes;
    };
    for (const Case& c : {Case{"interlaced png without its end chunk", without_end},
                          Case{"interlaced png of the first pass only", first_pass_only},
                          Case{"png cut inside a chunk", Bytes(interlaced.begin(), interlaced.begin() + 45)},
                          Case{"jpeg cut in half", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)},
                          Case{"gif cut in half", Bytes(gif.begin(), gif.begin() + gif.size() / 2)},
                          Case{"bmp cut in half", Bytes(bmp.begin(), bmp.begin() + bmp.size() / 2)}}) {
        SCOPED_TRACE(c.what);
        auto answer = call("from_bytes", json::object(), c.bytes);
        EXPECT_TRUE(answer.error.starts_with("invalid image data: ")) << answer.describe();
    }
    EXPECT_TRUE(call("from_bytes", json::object(), interlaced).ok());
    EXPECT_TRUE(call("from_bytes", json::object(), gif).ok());
    EXPECT_EQ(table_->size(), 2u);
}

// One web view's pages hold at most so many images and so many pixels in
// all; closing gives the share back.
TEST_F(ImageFacilityTest, APageHoldsAtMostSoManyImagesAndPixels) {
    // Eight of these once took 800 MB: each is as large as one image may be.
    const Bytes tall = crafted_png(16384, 2048, 2048, 16384);
    const auto first = make("from_bytes", json::object(), tall);
    EXPECT_EQ(call("from_bytes", json::object(), tall).error,
              "the images would take too much memory: 33554432 more pixels, at most 33554432 pixels in all at "
              "once; close some first");
    ASSERT_TRUE(table_->close(first).ok());
    const auto again = make("from_bytes", json::object(), tall);
    ASSERT_TRUE(table_->close(again).ok());

    std::vector<std::uint32_t> made;
    Answer refused;
    for (std::uint64_t i = 0; i <= shell::kMaxPageImages; ++i) {
        auto answer = call("new", {{"width", 1}, {"height", 1}}, Bytes(4, 1));
        if (!answer.ok()) {
            refused = answer;
            break;
        }
        made.push_back(answer.value.get<std::uint32_t>());
    }
    EXPECT_EQ(made.size(), shell::kMaxPageImages);
    EXPECT_EQ(refused.error, "too many images: at most 1024 at once; close some first");
    // Another web view has its own share.
    EXPECT_TRUE(call_command(facility_, "new", {{"width", 1}, {"height", 1}}, std::make_shared<bridge::ResourceTable>(),
                             [] {
                                 CallOptions o;
                                 o.body = Bytes(4, 1);
                                 return o;
                             }())
                    .ok());
    ASSERT_TRUE(table_->close(made.front()).ok());
    EXPECT_TRUE(call("new", {{"width", 1}, {"height", 1}}, Bytes(4, 1)).ok());
}

TEST_F(ImageFacilityTest, AnIdMeansSomethingOnlyInTheTableThatMadeIt) {
    auto other = std::make_shared<bridge::ResourceTable>();
    const auto first = make("new", {{"width", 1}, {"height", 1}}, Bytes(4, 9));
    const auto second = make("new", {{"width", 1}, {"height", 1}}, Bytes(4, 9));
    ASSERT_EQ(second, 2u);
    for (auto rid : {first, second}) {
        for (const char* command : {"size", "rgba"}) {
            auto answer = call_command(facility_, command, {{"rid", rid}}, other);
            EXPECT_EQ(answer.error, "The resource id " + std::to_string(rid) + " is invalid.") << command;
        }
    }
    // A resource of another kind under the same id is no image either.
    ASSERT_TRUE(other->add(std::make_shared<int>(5)).ok());
    EXPECT_EQ(call_command(facility_, "size", {{"rid", 1}}, other).error, "The resource id 1 is invalid.");
    // Closed is gone.
    ASSERT_TRUE(table_->close(first).ok());
    EXPECT_EQ(call("size", {{"rid", first}}).error, "The resource id 1 is invalid.");
    EXPECT_TRUE(call("size", {{"rid", second}}).ok());
}

}  // namespace
}  // namespace telvar::test
