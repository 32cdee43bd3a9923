// The built-in record: identity, settings, icon, page scripts, package kind.
#include <gtest/gtest.h>

#include <string>

#include "app/app_context.hpp"
#include "app/default_icon.hpp"
#include "app/package_type.hpp"

namespace telvar::app {
namespace {

// Checks the built-in context field by field, together with the package marker decoder and the
// default icon's pixels. The AppContextTest cases share one context, built before the first of
// them and freed after the last, so a case must only read it: a change would leak into later
// cases. The PackageType and DefaultIcon cases need no context and work on free functions and
// constants.
class AppContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto built = build_app_context();
        // On a failed build this returns before the next line, so value() is never taken from a
        // result that holds an error.
        ASSERT_TRUE(built.ok()) << built.error();
        context_ = new AppContext(std::move(built.value()));
    }
    static void TearDownTestSuite() { delete context_; }
    static AppContext* context_;
};
AppContext* AppContextTest::context_ = nullptr;

TEST_F(AppContextTest, IdentityHasTheProgramsValues) {
    EXPECT_EQ(context_->identity.product_name, "TELVAR");
    // The project's version, as the build passes it to this test.
    EXPECT_EQ(context_->identity.version.to_string(), TELVAR_PROJECT_VERSION);
    EXPECT_EQ(context_->identity.identifier, "com.telvar.app");
    EXPECT_EQ(context_->settings.frontend_address.scheme(), "https");
    EXPECT_EQ(context_->settings.frontend_address.pathname(), "/");
    // Comparing the whole href catches a difference in any part, port and query included.
    EXPECT_EQ(context_->settings.frontend_address.href(), context_->settings.dev_frontend_address.href());
}

TEST_F(AppContextTest, FacilitySettingsByExactName) {
    struct Case {
        const char* name;
        nlohmann::json expected;  // null: no entry
    };
    // The near misses of "deep-link", one in other case and one with a trailing space, must give
    // null, so the lookup may neither fold case nor trim.
    const Case cases[] = {
        {"deep-link", {{"desktop", {{"schemes", {"telvar"}}}}}},
        {"notification", nullptr},
        {"opener", nullptr},
        {"window-state", nullptr},
        {"single-instance", nullptr},
        {"Deep-Link", nullptr},
        {"deep-link ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(facility_settings_for(*context_, c.name), c.expected) << c.name;

    const auto updater = facility_settings_for(*context_, "updater");
    ASSERT_TRUE(updater.is_object());
    ASSERT_TRUE(updater["endpoints"].is_array());
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_EQ(updater["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
    ASSERT_TRUE(updater["pubkey"].is_string());
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(PackageType, DecodesOnlyWholeMarkersWithAKnownCode) {
    using update::PackageType;
    const std::string prefix(kPackageMarkerPrefix);
    struct Case {
        std::string marker;
        PackageType expected;
    };
    // The wrong rows differ from a good marker in one respect each: an unknown code, lower case, a
    // letter too few or too many, or a changed first byte at the right length.
    const Case cases[] = {
        {prefix + "DEB", PackageType::Deb},
        {prefix + "RPM", PackageType::Rpm},
        {prefix + "APP", PackageType::AppImage},
        {prefix + "MSI", PackageType::Msi},
        {prefix + "NSS", PackageType::Nsis},
        {prefix + "XYZ", PackageType::Unknown},
        {prefix + "app", PackageType::Unknown},
        {prefix + "AP", PackageType::Unknown},     // 26 bytes
        {prefix + "APPX", PackageType::Unknown},   // 28 bytes
        {"X" + prefix.substr(1) + "APP", PackageType::Unknown},
        {"", PackageType::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(package_type_from_marker(c.marker), c.expected) << c.marker;
}

TEST(PackageType, ThisBuildIsAnAppImage) {
    EXPECT_EQ(package_type_marker().size(), kPackageMarkerLength);
    // Holds for the marker as built; BridgeTest rewrites it in a copy of the program, which then
    // reports "deb".
    EXPECT_EQ(package_type(), update::PackageType::AppImage);
}

TEST(DefaultIcon, IsOpaque32By32Rgba) {
    // 32 * 32 pixels of 4 bytes make 4096. Stopping on another size keeps the indexes below in
    // range.
    ASSERT_EQ(kDefaultIconPixels.size(), 4096u);
    int violet = 0;
    for (std::size_t i = 0; i < kDefaultIconPixels.size(); i += 4) {
        EXPECT_EQ(kDefaultIconPixels[i + 3], 255) << "pixel " << i / 4;
        const int r = kDefaultIconPixels[i], g = kDefaultIconPixels[i + 1], b = kDefaultIconPixels[i + 2];
        // A pixel of (139, 92, 246) counts; white fails on green and near-black on blue.
        if (b > 200 && r > 100 && g < 140) ++violet;
    }
    // The corners are the near-black square, the middle holds the bolt.
    for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
        EXPECT_LT(kDefaultIconPixels[corner * 4] + kDefaultIconPixels[corner * 4 + 1] + kDefaultIconPixels[corner * 4 + 2], 60);
    // More than 60 of the 1024 pixels, counted wherever they lie.
    EXPECT_GT(violet, 60);
}

TEST_F(AppContextTest, SevenPageScriptsInOrderAndGuarded) {
    // Must stop the test on a wrong count, since the loop below indexes up to 6.
    ASSERT_EQ(context_->page_scripts.size(), 7u);
    EXPECT_NE(context_->page_scripts[0].find("__TELVAR__"), std::string_view::npos);
    // Scripts 2 to 7 attach to the global page API only when it exists.
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_FALSE(context_->page_scripts[i].empty()) << kPageScriptNames[i];
        EXPECT_NE(context_->page_scripts[i].find("window.__TELVAR__"), std::string_view::npos) << kPageScriptNames[i];
    }
}

TEST_F(AppContextTest, PermissionSetIsPartOfTheContext) {
    EXPECT_FALSE(context_->permissions.allowed.empty());
    EXPECT_FALSE(context_->permissions.app_commands_checked);
}

}  // namespace
}  // namespace telvar::app
