// The decisions of the main window's keys, zoom steps, context menu, tray
// tooltip and the answers to camera and microphone requests, as tables.
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <cmath>

#include "app/context_menu.hpp"
#include "app/media_permissions.hpp"
#include "app/shortcuts.hpp"
#include "app/tray.hpp"
#include "app/zoom.hpp"

namespace telvar::app {
namespace {

// These bits are combined with | into the state of a table row. Each row gives the whole state, so
// a bit left out means that modifier is up.
constexpr std::uint32_t kCtrl = GDK_CONTROL_MASK;
constexpr std::uint32_t kShift = GDK_SHIFT_MASK;
constexpr std::uint32_t kAlt = GDK_MOD1_MASK;
constexpr std::uint32_t kSuper = GDK_SUPER_MASK;
// Kept beside kSuper because the two are different bits: a state can carry Mod4 without
// GDK_SUPER_MASK. If only the Super bit were checked, Ctrl+Super+W from X would pass for Ctrl+W
// and close the window.
constexpr std::uint32_t kMod4 = GDK_MOD4_MASK;  // Super as the X server reports it
// Lock keys and pointer buttons play no part.
constexpr std::uint32_t kNoise = GDK_LOCK_MASK | GDK_MOD2_MASK | GDK_BUTTON1_MASK;

// Shift and Caps Lock both turn a letter's keyval into upper case, so the keyval alone cannot tell
// them apart; the Shift bit must decide. GDK_KEY_Q with kCtrl | kNoise is still Quit, while the
// same keyval with kCtrl | kShift is None. Alt, Super and Mod4 rule a shortcut out, but Mod5
// (AltGr) does not, although it is not part of kNoise.
TEST(Shortcuts, KeysAndModifiers) {
    const struct {
        const char* name;
        std::uint32_t keyval;
        std::uint32_t state;
        // None marks a key the window does not claim, such as Ctrl+C, which the page needs for
        // itself.
        Shortcut expected;
    } cases[] = {
        {"Ctrl+Q", GDK_KEY_q, kCtrl, Shortcut::Quit},
        {"Ctrl+Q with Caps Lock", GDK_KEY_Q, kCtrl | kNoise, Shortcut::Quit},
        {"Ctrl+W", GDK_KEY_w, kCtrl, Shortcut::Close},
        {"Ctrl+R", GDK_KEY_r, kCtrl, Shortcut::Reload},
        {"Ctrl+Shift+R", GDK_KEY_R, kCtrl | kShift, Shortcut::ReloadBypassingCache},
        {"F5", GDK_KEY_F5, 0, Shortcut::Reload},
        {"F5 with Num Lock", GDK_KEY_F5, kNoise, Shortcut::Reload},
        {"Shift+F5", GDK_KEY_F5, kShift, Shortcut::ReloadBypassingCache},
        {"Q alone", GDK_KEY_q, 0, Shortcut::None},
        {"Ctrl+Shift+Q", GDK_KEY_Q, kCtrl | kShift, Shortcut::None},
        {"Ctrl+Shift+W", GDK_KEY_W, kCtrl | kShift, Shortcut::None},
        {"Ctrl+Alt+Q", GDK_KEY_q, kCtrl | kAlt, Shortcut::None},
        {"Super+Q", GDK_KEY_q, kSuper, Shortcut::None},
        {"Ctrl+Super+W", GDK_KEY_w, kCtrl | kSuper, Shortcut::None},
        {"Ctrl+Super+W from X", GDK_KEY_w, kCtrl | kMod4, Shortcut::None},
        {"Ctrl+W with AltGr latched", GDK_KEY_w, kCtrl | GDK_MOD5_MASK, Shortcut::Close},
        {"Alt+F5", GDK_KEY_F5, kAlt, Shortcut::None},
        {"Ctrl+F5", GDK_KEY_F5, kCtrl, Shortcut::None},
        {"Ctrl+C is the page's", GDK_KEY_c, kCtrl, Shortcut::None},
        {"Ctrl+V is the page's", GDK_KEY_v, kCtrl, Shortcut::None},
    };
    // The check is an EXPECT, so a wrong row does not stop the loop: one run reports every wrong
    // row, each under its name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shortcut_for(c.keyval, c.state), c.expected);
    }
}

// Unlike the letter shortcuts, zoom keys accept Shift, since on many layouts plus is typed as
// Shift+equals; plain equals counts too, so Ctrl with that key zooms in either way. The keypad
// sends keyvals of its own and needs its own rows. Ctrl is required, and Alt, Super or Mod4 beside
// it rule the change out.
TEST(Zoom, KeysAndModifiers) {
    const struct {
        const char* name;
        std::uint32_t keyval;
        std::uint32_t state;
        // Empty means the key is no zoom key at all, which differs from Reset, a real change back
        // to 100 %.
        std::optional<ZoomChange> expected;
    } cases[] = {
        {"Ctrl+plus (Shift+equals)", GDK_KEY_plus, kCtrl | kShift, ZoomChange::In},
        {"Ctrl+equals", GDK_KEY_equal, kCtrl, ZoomChange::In},
        {"Ctrl+keypad plus", GDK_KEY_KP_Add, kCtrl | kNoise, ZoomChange::In},
        {"Ctrl+minus", GDK_KEY_minus, kCtrl, ZoomChange::Out},
        {"Ctrl+keypad minus", GDK_KEY_KP_Subtract, kCtrl, ZoomChange::Out},
        {"Ctrl+0", GDK_KEY_0, kCtrl, ZoomChange::Reset},
        {"Ctrl+keypad 0", GDK_KEY_KP_0, kCtrl, ZoomChange::Reset},
        {"plus alone", GDK_KEY_plus, kShift, std::nullopt},
        {"Ctrl+Alt+plus", GDK_KEY_plus, kCtrl | kAlt, std::nullopt},
        {"Super+minus", GDK_KEY_minus, kSuper, std::nullopt},
        {"Ctrl+Super+minus from X", GDK_KEY_minus, kCtrl | kMod4, std::nullopt},
        {"Ctrl+1", GDK_KEY_1, kCtrl, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zoom_change_for_key(c.keyval, c.state), c.expected);
    }
}

// A change goes to the neighbouring entry of a fixed list of levels instead of adding an amount:
// 2.2 lies between two entries and goes to 2.5 or 2.0. A level a hair off an entry counts as that
// entry, so 1.0999 is taken as 1.1 and moves on to 1.25, not to 1.1. Levels outside the range come
// back to the nearer bound (7.0 gives 3.0, 0.1 gives 0.5), and NaN or infinity falls back to 1.0.
TEST(Zoom, StepsAndBounds) {
    const struct {
        double from;
        ZoomChange change;
        double to;
    } cases[] = {
        {1.0, ZoomChange::In, 1.1},    {1.1, ZoomChange::In, 1.25},   {1.0, ZoomChange::Out, 0.9},
        {0.9, ZoomChange::Out, 0.8},   {3.0, ZoomChange::In, 3.0},    {0.5, ZoomChange::Out, 0.5},
        {2.2, ZoomChange::In, 2.5},    {2.2, ZoomChange::Out, 2.0},   {1.0999, ZoomChange::In, 1.25},
        {7.0, ZoomChange::Out, 3.0},   {0.1, ZoomChange::In, 0.5},    {2.5, ZoomChange::Reset, 1.0},
        {NAN, ZoomChange::In, 1.0},    {INFINITY, ZoomChange::Out, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        EXPECT_DOUBLE_EQ(next_zoom_level(c.from, c.change), c.to);
    }
    // From 100 %, ten steps in either direction end at the bounds and stay.
    double level = 1.0;
    for (int i = 0; i < 20; ++i) level = next_zoom_level(level, ZoomChange::In);
    EXPECT_DOUBLE_EQ(level, kMaxZoom);
    // Starts from the upper bound the first loop reached, so these steps have to cross the whole
    // range. A list with more than 20 steps between the bounds would need a higher count here.
    for (int i = 0; i < 20; ++i) level = next_zoom_level(level, ZoomChange::Out);
    EXPECT_DOUBLE_EQ(level, kMinZoom);
}

// A number is accepted as an integer or a fraction and clamped to the bounds, so 9 gives kMaxZoom
// and -3 gives kMinZoom. Anything else gives 1.0: a missing key, null, a file that is no object,
// and also the string "1.5", which is not converted.
TEST(Zoom, StoredLevel) {
    using nlohmann::json;
    const struct {
        // Nested braces such as {{"level", 2}} build an object, because nlohmann::json reads a
        // list of pairs that begin with a string as keys and values. An array therefore has to be
        // spelled out with json::array.
        json file;
        double level;
    } cases[] = {
        {{{"level", 1.25}}, 1.25}, {{{"level", 2}}, 2.0},       {{{"level", 9}}, kMaxZoom},
        {{{"level", 0}}, kMinZoom}, {{{"level", -3}}, kMinZoom}, {{{"level", "1.5"}}, 1.0},
        {{{"level", nullptr}}, 1.0}, {json::object(), 1.0},      {json::array({1.5}), 1.0},
        {{{"zoom", 1.5}}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.dump());
        EXPECT_DOUBLE_EQ(stored_zoom_level(c.file), c.level);
    }
}

// Of the entries that open something in a new window, only the link's survives, redirected to the
// browser; those for images, frames, video and audio go, as do the downloads and the inspector.
// Copying, pasting, spelling guesses, reload and custom entries stay.
TEST(ContextMenu, OnlyEntriesThatWorkHere) {
    const struct {
        WebKitContextMenuAction action;
        MenuEntryFate fate;
    } cases[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, MenuEntryFate::OpenInBrowser},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, MenuEntryFate::Remove},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, MenuEntryFate::Keep},
        {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, MenuEntryFate::Keep},
    };
    for (const auto& c : cases) {
        // The trace shows the action's number, to be looked up in WebKitContextMenuAction.
        SCOPED_TRACE(static_cast<int>(c.action));
        EXPECT_EQ(menu_entry_fate(c.action), c.fate);
    }
}

// No count and a count of zero read the same, and a large count is neither capped nor grouped by
// thousands.
TEST(TrayTooltip, NameAloneOrWithTheCount) {
    EXPECT_EQ(tray_tooltip(std::nullopt), "TELVAR");
    EXPECT_EQ(tray_tooltip(0), "TELVAR");
    EXPECT_EQ(tray_tooltip(3), "TELVAR (3)");
    EXPECT_EQ(tray_tooltip(1200), "TELVAR (1200)");
}

}  // namespace
}  // namespace telvar::app

namespace telvar::app {
namespace {

// Two kinds are joined by "and", three by a comma and then "and". The lists here all run
// microphone, camera, screen, so no row settles what another order would give.
TEST(MediaAnswers, PromptTextNamesWhatIsAsked) {
    using K = MediaKind;
    EXPECT_EQ(media_prompt_text({K::Microphone, K::Camera}), "TELVAR wants to use your microphone and camera");
    EXPECT_EQ(media_prompt_text({K::Microphone}), "TELVAR wants to use your microphone");
    EXPECT_EQ(media_prompt_text({K::Camera}), "TELVAR wants to use your camera");
    EXPECT_EQ(media_prompt_text({K::Screen}), "TELVAR wants to use your screen");
    EXPECT_EQ(media_prompt_text({K::Microphone, K::Camera, K::Screen}),
              "TELVAR wants to use your microphone, camera and screen");
}

// A denied kind outweighs the rest: microphone allowed and camera denied gives Deny for the pair.
// Otherwise a kind without a usable answer gives Ask, and Allow needs a stored "allow" for each
// kind. An empty request is denied, not allowed for want of an objection.
TEST(MediaAnswers, DecisionsPerOriginAndKind) {
    using K = MediaKind;
    using O = MediaDecision::Outcome;
    const std::string own = "https://chat.example";
    // The file maps an origin to an object of kind and answer. "maybe" and the bare string under
    // broken.example are malformed on purpose: they must lead to a question, not to a grant or an
    // error.
    const nlohmann::json file = {
        {own, {{"microphone", "allow"}, {"camera", "deny"}, {"screen", "maybe"}}},
        {"https://other.example", {{"camera", "allow"}}},
        {"https://broken.example", "allow"},
    };
    const MediaAnswers answers(file);
    const struct {
        const char* name;
        std::string origin;
        std::vector<K> kinds;
        O outcome;
        // Holds only the kinds still unanswered, and is empty unless the outcome is Ask. For
        // other.example the camera is already allowed, so of the two kinds requested only the
        // microphone is left to ask about.
        std::vector<K> ask;
    } cases[] = {
        {"allowed kind", own, {K::Microphone}, O::Allow, {}},
        {"denied kind", own, {K::Camera}, O::Deny, {}},
        {"one denied denies all", own, {K::Microphone, K::Camera}, O::Deny, {}},
        {"unknown value asks", own, {K::Screen}, O::Ask, {K::Screen}},
        {"answers are per origin", "https://other.example", {K::Microphone, K::Camera}, O::Ask, {K::Microphone}},
        {"an entry that is no object asks", "https://broken.example", {K::Camera}, O::Ask, {K::Camera}},
        {"unknown origin asks for all", "https://new.example", {K::Microphone, K::Camera}, O::Ask,
         {K::Microphone, K::Camera}},
        {"no kinds", own, {}, O::Deny, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decision = answers.decide(c.origin, c.kinds);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.ask, c.ask);
    }
}

// A new answer is merged into the origin's object, so the camera's "deny" survives when the
// microphone is added. The 3 stored for b.example is no object and gives way to a new one. The
// flag is written as "allow" for true and "deny" for false.
TEST(MediaAnswers, RememberAddsToTheOriginAndKeepsTheRest) {
    using K = MediaKind;
    MediaAnswers answers(nlohmann::json{{"https://a.example", {{"camera", "deny"}}}, {"https://b.example", 3}});
    answers.remember("https://a.example", {K::Microphone}, true);
    answers.remember("https://b.example", {K::Screen}, false);
    EXPECT_EQ(answers.file(), nlohmann::json({{"https://a.example", {{"camera", "deny"}, {"microphone", "allow"}}},
                                              {"https://b.example", {{"screen", "deny"}}}}));
    // One allowed kind is enough here, unlike in decide(), where the denied camera would turn the
    // same pair into Deny.
    EXPECT_TRUE(answers.any_allowed("https://a.example", {K::Camera, K::Microphone}));
    EXPECT_FALSE(answers.any_allowed("https://a.example", {K::Camera}));
    // A file that is not an object starts empty.
    EXPECT_EQ(MediaAnswers(nlohmann::json::array()).file(), nlohmann::json::object());
}

}  // namespace
}  // namespace telvar::app
