// The window-state page script run by JavaScriptCore against a stand-in of
// the shell's page API that records each call.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "harness.hpp"

namespace {

constexpr const char* kPageApi = R"JS(
var window = this;
var calls = [];
window.__TELVAR__ = {
  core: { invoke: function (cmd, args) { calls.push([cmd, args]); return Promise.resolve(null); } },
  window: { label: "main" }
};
)JS";

class WindowStateScript : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = telvar::desktop::test::read_file(std::string(TELVAR_SOURCE_DIR) + "/scripts/window-state.js");
        // Evaluating an empty script would leave the page API undefined too, so the first test
        // would pass without having run anything.
        ASSERT_FALSE(script_.empty());
        context_ = jsc_context_new();
    }
    void TearDown() override { g_object_unref(context_); }

    // Runs `code` and returns JSON.stringify of its value; fails on an exception.
    std::string eval(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception);
            // The exception stays set on the context, so without this the next eval would report
            // it again. It is cleared only after its message has been read.
            jsc_context_clear_exception(context_);
        }
        std::string text;
        if (value != nullptr) {
            // Indent 0 gives compact JSON, which the tests compare character for character. A
            // JavaScript string keeps its quotes, so the string "undefined" differs from the bare
            // word used when there is no JSON.
            gchar* json = jsc_value_to_json(value, 0);
            text = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
        }
        return text;
    }

    std::string script_;
    JSCContext* context_ = nullptr;
};

TEST_F(WindowStateScript, DoesNothingWithoutThePageApi) {
    eval("var window = this;");
    eval(script_);
    EXPECT_EQ(eval("typeof window.__TELVAR__"), "\"undefined\"");
}

TEST_F(WindowStateScript, OffersTheFlagsAndTheCommands) {
    eval(kPageApi);
    eval(script_);
    EXPECT_EQ(eval("window.__TELVAR__.windowState.StateFlags"),
              R"({"SIZE":1,"POSITION":2,"MAXIMIZED":4,"VISIBLE":8,"DECORATIONS":16,"FULLSCREEN":32,"ALL":63})");
    eval("var w = window.__TELVAR__.windowState;"
         "w.saveWindowState(); w.saveWindowState(w.StateFlags.SIZE | w.StateFlags.POSITION);"
         "w.restoreState('other', 4); w.restoreStateCurrent(); w.filename();");
    // Without flags a command sends ALL, 1+2+4+8+16+32 = 63, and SIZE | POSITION sends 1 | 2 = 3.
    // This must run before the next filename() call, which would add a sixth entry.
    EXPECT_EQ(eval("calls"),
              R"([["plugin:window-state|save_window_state",{"flags":63}],)"
              R"(["plugin:window-state|save_window_state",{"flags":3}],)"
              R"(["plugin:window-state|restore_state",{"label":"other","flags":4}],)"
              R"(["plugin:window-state|restore_state",{"label":"main","flags":63}],)"
              R"(["plugin:window-state|filename",{}]])");
    EXPECT_EQ(eval("w.filename() instanceof Promise"), "true");
}

}  // namespace
