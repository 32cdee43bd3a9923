// A page that makes and drops thousands of images and menus leaves the
// process no bigger: every widget, closure and pixel buffer goes with its
// resource.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>

#include "facility_call.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/main_thread.hpp"
#include "webview_harness.hpp"

namespace telvar::test {
namespace {

using nlohmann::json;

// Compares the resident memory of the process before and after many rounds of making and closing
// an image and a small menu tree. Each round sends its commands through the image and menu
// facilities into one shared table, then closes every rid it made. Warm-up rounds come first, so
// that the starting figure already includes one-time allocations.
long resident_kib() {
    // Gives freed heap pages back to the system first; otherwise memory that malloc merely keeps
    // would count as growth.
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class ResourceMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        TELVAR_SKIP_WITHOUT_DISPLAY();
        shell::mark_gui_thread();
    }

    // One image and one menu of four items with a handler, made and closed.
    void round() {
        const std::vector<std::uint8_t> rgba(32 * 32 * 4, 7);
        CallOptions body;
        body.body = rgba;
        auto image = call_command(image_, "new", {{"width", 32}, {"height", 32}}, table_, body);
        ASSERT_TRUE(image.ok()) << image.describe();
        CallOptions with_channel;
        // Does nothing, but gives each item a handler whose release is part of the test.
        with_channel.channel = [](const json&) { return shell::PageChannel([](json) {}); };
        auto make = [&](const char* kind, json options) {
            auto made = call_command(menu_, "new", {{"kind", kind}, {"options", options}, {"handler", "__CHANNEL__:1"}},
                                     table_, with_channel);
            return made.value.value("rid", 0u);
        };
        const auto normal = make("Normal", {{"text", "Some text"}, {"accelerator", "Ctrl+K"}});
        const auto check = make("Check", {{"text", "Check"}, {"checked", true}});
        const auto icon = make("Icon", {{"text", "Icon"}, {"icon", image.value}});
        const auto deep = make("Normal", {{"text", "Deep"}});
        const auto sub = make("Submenu", {{"text", "Sub"}, {"items", {deep}}});
        const auto menu = make("Menu", {{"items", {normal, check, icon, sub}}});
        ASSERT_NE(menu, 0u);
        // The image and the items are closed before the menu that uses them, so the last
        // references go only with the menu.
        for (auto rid : {image.value.get<std::uint32_t>(), normal, check, icon, deep, sub, menu})
            ASSERT_TRUE(table_->close(rid).ok());
    }

    shell::Facility image_ = shell::image_facility();
    shell::Facility menu_ = shell::menu_facility();
    std::shared_ptr<bridge::ResourceTable> table_ = std::make_shared<bridge::ResourceTable>();
};

TEST_F(ResourceMemoryTest, TenThousandImagesAndMenusLeaveNothingBehind) {
    // The first ones load what GTK keeps for good (styles, type classes).
    for (int i = 0; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(round());
    spin_for(std::chrono::milliseconds(50));
    const long before = resident_kib();
    // An ASSERT inside round leaves only round; the wrapper stops the test as well.
    for (int i = 0; i < 10000; ++i) ASSERT_NO_FATAL_FAILURE(round());
    spin_for(std::chrono::milliseconds(50));
    const long after = resident_kib();
    EXPECT_EQ(table_->size(), 0u);
    // 4 MiB over 10,000 rounds is about 0.4 KiB each. Losing just the 4 KiB of pixels per round
    // would add some 40,000 KiB.
    EXPECT_LT(after - before, 4 * 1024) << "KiB grown over 10,000 images and menus (" << before << " -> " << after
                                        << ")";
}

}  // namespace
}  // namespace telvar::test
