// The deep-link page script run by JavaScriptCore, the engine of the web
// view, against a stand-in of the shell's page API that records each call.
#include <gtest/gtest.h>
#include <jsc/jsc.h>


#include "harness.hpp"

namespace {

std::string read_script() {
    return telvar::desktop::test::read_file(std::string(TELVAR_SOURCE_DIR) + "/scripts/deep-link.js");
}

// Defines window as the global object, because a bare context has none, and records instead of
// acting: each invoke is stored as a [command, arguments] pair and each listen as a name and
// handler. Both return resolved promises.
constexpr const char* kPageApi = R"JS(
var window = this;
var calls = [];
var listeners = [];
window.__TELVAR__ = {
  core: { invoke: function (cmd, args) { calls.push([cmd, args]); return Promise.resolve(cmd); } },
  event: {
    listen: function (name, handler) {
      listeners.push({ name: name, handler: handler });
      return Promise.resolve(function () {});
    }
  }
};
)JS";

// Gives each test a new JavaScript context, so globals from one test do not reach the next. The
// script is loaded but not run, which lets a test choose whether the page API exists first.
class DeepLinkScript : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = read_script();
        ASSERT_FALSE(script_.empty());
        context_ = jsc_context_new();
    }
    void TearDown() override { g_object_unref(context_); }

    // Runs `code` and returns JSON.stringify of its value; fails on an exception.
    std::string eval(const std::string& code) {
        // The returned value belongs to the caller and is released below. The exception belongs to
        // the context and must not be released here.
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        JSCException* exception = jsc_context_get_exception(context_);
        if (exception != nullptr) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception);
            // Clearing it keeps the next eval on this context from reporting the same exception
            // again.
            jsc_context_clear_exception(context_);
        }
        std::string text;
        if (value != nullptr) {
            gchar* json = jsc_value_to_json(value, 0);
            // A null result means the value has no JSON form, as with undefined, and is shown by
            // that word. A JavaScript string keeps its JSON quotes, hence the escaped quotes in
            // some expectations.
            text = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
        }
        return text;
    }

    std::string script_;
    JSCContext* context_ = nullptr;
};

TEST_F(DeepLinkScript, DoesNothingWithoutThePageApi) {
    eval("var window = this;");
    eval(script_);
    EXPECT_EQ(eval("typeof window.__TELVAR__"), "\"undefined\"");
}

TEST_F(DeepLinkScript, EachCallSendsItsCommand) {
    eval(kPageApi);
    eval(script_);
    // Sorting makes the check independent of the order in which the script defines its functions.
    EXPECT_EQ(eval("Object.keys(window.__TELVAR__.deepLink).sort()"),
              R"(["getCurrent","isRegistered","onOpenUrl","register","unregister"])");
    // The variable d is a global of the context, so later evals can still use it.
    eval("var d = window.__TELVAR__.deepLink;"
         "d.getCurrent(); d.isRegistered('telvar'); d.register('telvar'); d.unregister('x');");
    EXPECT_EQ(eval("calls"),
              R"([["plugin:deep-link|get_current",{}],)"
              R"(["plugin:deep-link|is_registered",{"protocol":"telvar"}],)"
              R"(["plugin:deep-link|register",{"protocol":"telvar"}],)"
              R"(["plugin:deep-link|unregister",{"protocol":"x"}]])");
    EXPECT_EQ(eval("d.getCurrent() instanceof Promise"), "true");
}

TEST_F(DeepLinkScript, OnOpenUrlHandsTheHandlerTheAnnouncementPayload) {
    eval(kPageApi);
    eval(script_);
    eval("var got = []; var r = window.__TELVAR__.deepLink.onOpenUrl(function (p) { got.push(p); });");
    EXPECT_EQ(eval("r instanceof Promise"), "true");
    EXPECT_EQ(eval("listeners.map(function (l) { return l.name; })"), R"(["deep-link://new-url"])");
    // Calls the recorded handler by hand with a whole event object. The page's handler must
    // receive only the payload, so got becomes an array holding that one array.
    eval("listeners[0].handler({ event: 'deep-link://new-url', id: 4, payload: ['telvar://x'] });");
    EXPECT_EQ(eval("got"), R"([["telvar://x"]])");
    // Subscribing goes through the event API alone and sends no command.
    EXPECT_EQ(eval("calls.length"), "0");
}

}  // namespace
