// The page bridge end to end: a real web view under Xvfb, pages from a local
// HTTPS server, the web-process extension from the build tree, the bridge
// script and page API from scripts/, and the real gate in front of a small
// command table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/args.hpp"
#include "bridge/path_commands.hpp"
#include "bridge/permission_set.hpp"
#include "page_fixture.hpp"

namespace telvar::test {
namespace {

using nlohmann::json;
using shell::CallReply;
using shell::IncomingCall;
using ::testing::HasSubstr;
using ::testing::Not;

// settle(promise, ms): what became of a promise within ms milliseconds. The
// default is for promises that do settle, sized for a loaded machine; a
// test that shows one stays pending gives a short time of its own.
constexpr const char* kHelpers = R"JS(
const settle = (p, ms = 45000) => Promise.race([
  Promise.resolve(p).then(
    v => ({state: 'resolved', value: v === undefined ? null : v}),
    e => ({state: 'rejected', type: typeof e, error: String(e)})),
  new Promise(r => setTimeout(() => r({state: 'pending'}), ms))]);
const invoke = (...a) => __TELVAR__.core.invoke(...a);
)JS";

// These three build the objects that settle() returns, so a test can compare a whole outcome in
// one step. settle() turns undefined into null.
json resolved(const json& value) { return {{"state", "resolved"}, {"value", value}}; }
// The type is part of the comparison: a promise must reject with a plain string, and an Error
// object with the same words would fail.
json rejected(const std::string& text) { return {{"state", "rejected"}, {"type", "string"}, {"error", text}}; }
const json kPending = {{"state", "pending"}};

// Gives each test a local HTTPS server over a temporary directory and one page labelled main with
// the test commands. Handlers may answer from threads, which are collected in threads_ and joined
// before the page is taken down.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from this function only, so page_ stays null without a display. Derived
        // fixtures therefore check IsSkipped() before they touch it.
        TELVAR_SKIP_WITHOUT_DISPLAY();
        www_ = std::make_unique<TempDir>();
        www_->write("index.html", "<!doctype html><title>service</title><p>service page</p>");
        auto server = HttpsServer::serve_directory(www_->path(), true);
        ASSERT_TRUE(server.ok()) << server.error();
        server_ = std::move(server).value();
        page_ = make_page("main");
    }

    void TearDown() override {
        // The threads use the page's transport and hold replies, so they have to finish before the
        // page is destroyed.
        for (auto& thread : threads_) {
            thread.join();
        }
        page_.reset();
    }

    // Makes a page with the commands the tests call. Further pages made with another label get the
    // same commands and share threads_ and last_body_ with the first.
    std::unique_ptr<BridgePage> make_page(const std::string& label) {
        auto page = std::make_unique<BridgePage>(service("/"), label);
        page->add_command("echo", [](const IncomingCall& call, CallReply& reply) { reply.resolve(call.args); });
        page->add_command("fail", [](const IncomingCall& call, CallReply& reply) {
            reply.reject(call.args.value("text", std::string()));
        });
        // Returns without answering, so the reply is destroyed unused.
        page->add_command("never", [](const IncomingCall&, CallReply&) {});
        page->add_command("later", [this](const IncomingCall& call, CallReply& reply) {
            // The reply is moved out of the handler's reference into the thread, and the arguments
            // are copied, since the call itself belongs to the caller. The lambda is mutable so
            // that the moved reply can be used.
            threads_.emplace_back([args = call.args, reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply.resolve(args);
            });
        });
        page->add_command("bytes_in", [this](const IncomingCall& call, CallReply& reply) {
            // Keeps the difference between no body and an empty one: the first is answered with
            // null, the second with 0.
            last_body_ = call.body;
            reply.resolve(call.body ? json(call.body->size()) : json(nullptr));
        });
        page->add_command("bytes_out", [](const IncomingCall& call, CallReply& reply) {
            std::vector<std::uint8_t> bytes(call.args.value("size", 0u));
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // A pattern the page can compute again: byte 0 is 3, byte 36 is 255, and byte 37
                // is 262 cut to 6. As 7 is odd, 256 bytes in a row hold each value once, so lost
                // or shifted bytes show up.
                bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
            }
            reply.resolve_bytes(std::move(bytes));
        });
        // The command is stored in the page it uses, so it holds a raw pointer; a shared owner
        // would keep the page alive through itself.
        page->add_command("stream", [this, raw = page.get()](const IncomingCall& call, CallReply& reply) {
            stream(*raw, call, reply);
        });
        return page;
    }

    // {handler: channel, count, from_thread, pad}: count messages {seq, pad:
    // pad characters}, then the answer count.
    void stream(BridgePage& page, const IncomingCall& call, CallReply& reply) {
        const auto channel = bridge::parse_channel_ref(call.args.value("handler", json()));
        const int count = call.args.value("count", 0);
        const std::string pad(call.args.value("pad", 0u), '-');
        if (!channel) {
            reply.reject("no channel");
            return;
        }
        // Values are copied, but the transport is held by reference, so the page must live until
        // the thread ends. TearDown joins first for this reason.
        auto send = [&transport = page.transport(), document = call.document_id, channel = *channel, count,
                     pad](CallReply answer) {
            for (int i = 0; i < count; ++i) {
                transport.send_channel_message(document, channel,
                                               pad.empty() ? json{{"seq", i}} : json{{"seq", i}, {"pad", pad}});
            }
            // Sent after the last message, on the same thread, so the order test can ask for the
            // whole stream to be there when the answer arrives.
            answer.resolve(count);
        };
        // In the else branch the sends run inside the handler, which does not return until the
        // last one is made. The queue bound test depends on that.
        if (call.args.value("from_thread", false)) {
            threads_.emplace_back(send, std::move(reply));
        } else {
            send(std::move(reply));
        }
    }

    // This function and the two below address the same server and files under three origins: the
    // service's own, another host, and another port. The gate lets own commands through for the
    // first only.
    std::string service(const std::string& path) const { return server_->url(path); }
    std::string other_site(const std::string& path) const { return server_->url(path, false, "localhost"); }
    std::string other_port(const std::string& path) const { return server_->url(path, true); }

    void load(BridgePage& page, const std::string& url) {
        auto loaded = page.harness().load(url);
        // An ASSERT in a helper leaves just the helper. The test goes on after a failed load, but
        // is marked as failed.
        ASSERT_TRUE(loaded.ok()) << loaded.error();
    }

    // Puts the helpers in front of the body and runs both as one script. If the script fails, the
    // text of the body is printed and null is returned, so the test can go on to its own
    // comparison.
    json js(BridgePage& page, const std::string& body) {
        auto result = page.harness().run_js(std::string(kHelpers) + body);
        EXPECT_TRUE(result.ok()) << result.error() << "\nin:\n" << body;
        return result.ok() ? result.value() : json();
    }
    json js(const std::string& body) { return js(*page_, body); }

    std::unique_ptr<TempDir> www_;
    std::unique_ptr<HttpsServer> server_;
    std::unique_ptr<BridgePage> page_;
    std::vector<std::thread> threads_;
    std::optional<std::vector<std::uint8_t>> last_body_;
};

// ---- answers -------------------------------------------------------------------

TEST_F(TransportTest, CallsSettleWithWhatTheHandlerGives) {
    // One document serves all the rows, so state carries over from row to row. The last row
    // expects channel 1 because no earlier row creates a channel.
    load(*page_, service("/"));
    struct Case {
        const char* call;
        json expected;
    };
    // Leaving the arguments out gives an empty object, while an explicit null stays null. An
    // unknown bare command is reported as not found, but a plugin command without a grant is
    // refused by the gate. An empty error text still rejects.
    const Case cases[] = {
        {"invoke('echo', {a: 1, s: 'é ✓ 😀', list: [1, {b: null}], big: 1e300})",
         resolved({{"a", 1}, {"s", "é ✓ 😀"}, {"list", {1, {{"b", nullptr}}}}, {"big", 1e300}})},
        {"invoke('echo')", resolved(json::object())},
        {"invoke('echo', [1, 'two'])", resolved({1, "two"})},
        {"invoke('echo', 'text')", resolved("text")},
        {"invoke('echo', null)", resolved(nullptr)},
        {"invoke('fail', {text: 'the handler says no'})", rejected("the handler says no")},
        {"invoke('fail', {text: 'ümlaut ✗'})", rejected("ümlaut ✗")},
        {"invoke('fail', {text: ''})", rejected("")},
        {"invoke('later', {from: 'another thread'})", resolved({{"from", "another thread"}})},
        {"invoke('no_such_command')", rejected("Command no_such_command not found")},
        {"invoke('plugin:window|set_title', {label: 'main'})",
         rejected("Command plugin:window|set_title not allowed by ACL")},
        {"invoke('echo', {c: new __TELVAR__.core.Channel()})", resolved({{"c", "__CHANNEL__:1"}})},
    };
    for (const auto& c : cases) {
        // Each row runs as its own script, and the call is settled there, so a pending promise
        // shows up as a state and does not hang the test.
        EXPECT_EQ(js(std::string("return await settle(") + c.call + ");"), c.expected) << c.call;
    }
}

TEST_F(TransportTest, ValuesThatCannotBecomeJsonRejectInThePage) {
    // JSON.stringify throws on a cycle and on a BigInt. Only the states are compared, because the
    // wording of those errors belongs to the JavaScript engine.
    load(*page_, service("/"));
    const json result = js(R"JS(
        const cyclic = {}; cyclic.self = cyclic;
        return [await settle(invoke('echo', cyclic)), await settle(invoke('echo', {n: 10n}))].map(r => r.state);
    )JS");
    EXPECT_EQ(result, json({"rejected", "rejected"}));
    // The promise must fail before anything is posted, so the native side may not have recorded an
    // echo call.
    for (const auto& call : page_->calls()) {
        EXPECT_NE(call.command, "echo") << "a value that is not JSON reached the native side";
    }
}

// A dropped call is never answered: neither resolved nor rejected.
TEST_F(TransportTest, CallsWithAWrongOrMissingKeyGetNoAnswer) {
    // The six posts go around the page API to give keys of their own. They are awaited together,
    // so the short wait of 800 ms is spent once and not six times.
    load(*page_, service("/"));
    ::testing::internal::CaptureStderr();
    // The right key with a NUL character after it is another key.
    const json result = js("const key = '" + page_->key() + "';" + R"JS(
        const post = window.__telvar_ipc__.post;
        const calls = [
          post('0123456789abcdef0123456789abcdef', 'echo', '{}'),
          post('', 'echo', '{}'),
          post(undefined, 'echo', '{}'),
          post({toString() { return 'sneaky'; }}, 'echo', '{}'),
          post(key + '\u0000', 'echo', '{}'),
          post(key + '\u0000x', 'echo', '{}'),
        ];
        const states = await Promise.all(calls.map(p => settle(p, 800)));
        return {states: states.map(s => s.state), after: await settle(invoke('echo', {still: 'answering'}))};
    )JS");
    // The fixture writes one report line to stderr for each drop, which is why stderr is captured
    // around the script.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["states"], json({"pending", "pending", "pending", "pending", "pending", "pending"}));
    // The valid call after the six shows that drops do not stop later calls of the same document.
    EXPECT_EQ(result["after"], resolved({{"still", "answering"}}));
    EXPECT_EQ(page_->drops(), 6u);
    int lines = 0;
    for (std::size_t at = err.find("wrong invoke key"); at != std::string::npos;
         at = err.find("wrong invoke key", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 6) << err;
    // The two keys with a NUL begin with the right key, so a report line that printed the received
    // key would give it away here.
    EXPECT_THAT(err, Not(HasSubstr(page_->key())));
    // The web process dropped them itself: neither key nor argument text
    // travelled.
    int unread = 0;
    // Taken by value because read_arguments() changes the call. The key is empty and the argument
    // text is absent even for posts that had both.
    for (IncomingCall call : page_->calls()) {
        call.read_arguments();
        if (call.invoke_key.empty() && call.args_error == "invalid arguments: the call carries no argument text") {
            ++unread;
        }
    }
    EXPECT_EQ(unread, 6);
}

TEST_F(TransportTest, AReplyDroppedByItsHandlerLeavesThePromisePending) {
    load(*page_, service("/"));
    // Nothing answers this call, so the test can only show that the promise is still pending after
    // 800 ms. The echo after it shows that the bridge goes on.
    EXPECT_EQ(js("return await settle(invoke('never'), 800);"), kPending);
    EXPECT_EQ(js("return await settle(invoke('echo', 1));"), resolved(1));
}

// ---- where a call comes from ---------------------------------------------------

TEST_F(TransportTest, CallsFromIframesAreDroppedUnreadAndNeverRun) {
    // Sub-frames get no bridge script, so they can only guess a key.
    const std::string frame = R"(<!doctype html><script>
        const report = (what) => parent.postMessage({what, from: location.href}, '*');
        report(typeof window.__TELVAR__ === 'undefined' ? 'no page api' : 'page api!');
        window.__telvar_ipc__.post('guessed', 'echo', JSON.stringify({from: location.href}))
          .then(() => report('answered'), () => report('answered'));
        </script>)";
    www_->write("frame.html", frame);
    // One frame is from the service's own origin and one from another host. Both must be dropped,
    // so sharing the origin does not help a sub-frame.
    www_->write("frames.html", "<!doctype html><iframe src='/frame.html?same'></iframe><iframe src='" +
                                   other_site("/frame.html?cross") + "'></iframe>");
    load(*page_, service("/frames.html"));
    // Waits for the notices of both frames, so the checks below do not run on an empty list.
    ASSERT_TRUE(spin_until([&] { return page_->calls().size() >= 2; }, kPageDeadline));
    const json reports = js(R"JS(
        const got = [];
        addEventListener('message', e => got.push(e.data.what));
        await new Promise(r => setTimeout(r, 800));
        return got;
    )JS");
    // Looks for "answered" alone. The frame sends that for a resolved and for a rejected promise,
    // so either outcome would be caught.
    EXPECT_THAT(reports.get<std::vector<std::string>>(), Not(::testing::Contains("answered")));

    for (const auto& call : page_->calls()) {
        EXPECT_FALSE(call.main_frame);
        // A sub-frame's call carries the id of the main frame's document; main_frame is what tells
        // the two apart.
        EXPECT_EQ(call.document_id, page_->transport().current_document());
        EXPECT_EQ(call.command, "echo");
        // Dropped in the web process: only a notice for the report line
        // travelled, without the key, the address or the argument text.
        EXPECT_EQ(call.invoke_key, "");
        EXPECT_EQ(call.frame_url, "");
        // calls() hands out copies and the loop variable is const, so another copy is made for
        // reading the arguments.
        IncomingCall read = call;
        read.read_arguments();
        EXPECT_EQ(read.args_error, "invalid arguments: the call carries no argument text");
    }
    EXPECT_EQ(page_->drops(), 2u);
}

TEST_F(TransportTest, APageCannotMakeItsCallsLookLikeTheServices) {
    // The page comes from another host and replaces the getters and built-ins that a script could
    // use to find or clean its address. The recorded address must still be the real one, and the
    // gate must refuse on it.
    load(*page_, other_site("/"));
    const std::string spoof = service("/");
    const json result = js("const spoof = '" + spoof + "';" + R"JS(
        Object.defineProperty(Document.prototype, 'URL', {get: () => spoof});
        Object.defineProperty(document, 'URL', {get: () => spoof});
        Object.defineProperty(Document.prototype, 'documentURI', {get: () => spoof});
        String.prototype.toWellFormed = function () { return spoof; };
        Reflect.apply = () => spoof;
        return await settle(invoke('echo', {spoofed: true}));
    )JS");
    EXPECT_EQ(result, rejected("Command echo not allowed by ACL"));
    // back() on an empty vector is undefined, so the test has to stop here if no call arrived.
    ASSERT_FALSE(page_->calls().empty());
    EXPECT_EQ(page_->calls().back().frame_url, other_site("/"));
}

TEST_F(TransportTest, TheAddressIsTheDocumentsAtTheMomentOfTheCall) {
    load(*page_, service("/"));
    // pushState changes the address without a load. The call made right after it must show the new
    // path, query and fragment, not the address that was loaded.
    js("history.pushState(null, '', '/moved?q=1#h'); await invoke('echo', {n: 1}); return null;");
    ASSERT_FALSE(page_->calls().empty());
    EXPECT_EQ(page_->calls().back().frame_url, service("/moved?q=1#h"));
}

TEST_F(TransportTest, AnEndedWebProcessEndsItsDocument) {
    load(*page_, service("/"));
    // Document number 0 stands for no document, so a loaded page must have another number.
    const std::uint64_t document = page_->transport().current_document();
    ASSERT_NE(document, 0u);
    webkit_web_view_terminate_web_process(page_->harness().view());
    // The end of the process is noticed asynchronously, so the test runs the main loop until the
    // transport reports no document.
    ASSERT_TRUE(spin_until([&] { return page_->transport().current_document() == 0; }, kPageDeadline));
    EXPECT_THAT(page_->gone_documents(), ::testing::Contains(document));
    load(*page_, service("/"));
    EXPECT_EQ(js("return await invoke('echo', 'back');"), "back");
    // The same address is loaded again but gets a new number, so messages meant for the ended
    // document cannot reach this one.
    EXPECT_NE(page_->transport().current_document(), document);
}

// Call ids are counted per document, so an iframe's first call has the same
// id as the main frame's; an answer to it must not reach the main frame.
TEST_F(TransportTest, AnswersToSubFrameCallsReachNobody) {
    std::vector<CallReply> kept;  // the main frame's call stays unanswered, not dropped
    // The gate would drop the iframe's call because of its key, so it is bypassed to let a handler
    // answer that call.
    page_->bypass_gate([&kept](const IncomingCall& call, CallReply& reply) {
        if (call.main_frame) {
            kept.push_back(std::move(reply));
        } else {
            reply.resolve("answer to the iframe");
        }
    });
    www_->write("frame.html", R"(<!doctype html><script>
        window.__telvar_ipc__.post('k', 'any', '{}').then(v => parent.postMessage('iframe got ' + v, '*'));
        </script>)");
    www_->write("host.html", R"(<!doctype html><script>
        window.first = __TELVAR__.core.invoke('unanswered');
        </script><iframe src='/frame.html'></iframe>)");
    load(*page_, service("/host.html"));
    // Both calls have to be there first: the iframe's has then been answered, and the main frame's
    // is held in kept.
    ASSERT_TRUE(spin_until([&] { return page_->calls().size() >= 2; }, kPageDeadline));
    const json result = js(R"JS(
        const got = [];
        addEventListener('message', e => got.push(e.data));
        return {first: await settle(first, 800), got};
    )JS");
    // If the answer were matched by call id alone, first would be resolved with the iframe's text.
    // It stays pending, and the iframe reports nothing either.
    EXPECT_EQ(result, json({{"first", kPending}, {"got", json::array()}}));
}

// A page of another origin calls and navigates to the service at once: its
// calls carry its own address, so the gate refuses them, however late they
// are handled.
struct RaceCase {
    const char* name;
    bool cross_site;  // another host (another web process) or another port
};

class NavigationRace : public TransportTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(NavigationRace, CallsCarryTheAddressOfTheDocumentThatMadeThem) {
    const std::string race = GetParam().cross_site ? other_site("/race.html") : other_port("/race.html");
    // The landing page marks its call with landed, so the test can tell it from the calls of the
    // page that navigated away.
    www_->write("landing.html", "<!doctype html><script>__TELVAR__.core.invoke('echo', {landed: true});</script>");
    // Posts 20 calls, starts the navigation, posts 20 more and one on pagehide. Setting
    // location.href does not stop the running script, so the second half is made while the
    // navigation is already under way.
    www_->write("race.html",
                "<!doctype html><script>"
                "for (let i = 0; i < 20; ++i) __TELVAR__.core.invoke('echo', {i});"
                "addEventListener('pagehide', () => __TELVAR__.core.invoke('echo', {phase: 'pagehide'}));"
                "location.href = '" +
                    service("/landing.html") +
                    "';"
                    "for (let i = 20; i < 40; ++i) __TELVAR__.core.invoke('echo', {i});"
                    "</script>");
    // Loaded directly and not through load(), because this page leaves by itself. The test waits
    // for the call of the landing page instead.
    webkit_web_view_load_uri(page_->harness().view(), race.c_str());
    auto landed = [&] {
        for (const auto& call : page_->calls()) {
            if (call.args.contains("landed")) return true;
        }
        return false;
    };
    ASSERT_TRUE(spin_until(landed, kPageDeadline));
    // Gives late calls of the old document time to arrive after the landing call, since those are
    // the ones most likely to carry a wrong address.
    spin_for(std::chrono::milliseconds(200));

    int race_calls = 0;
    std::uint64_t race_document = 0;
    std::uint64_t landing_document = 0;
    for (const auto& call : page_->calls()) {
        // Works for refused calls too, because the fixture reads the arguments of a call the gate
        // refuses and skips only dropped ones.
        if (call.args.contains("landed")) {
            EXPECT_EQ(call.frame_url, service("/landing.html"));
            landing_document = call.document_id;
        } else {
            EXPECT_EQ(call.frame_url, race) << call.args.dump();
            race_document = call.document_id;
            ++race_calls;
        }
        EXPECT_TRUE(call.main_frame);
    }
    // 40 calls come from the two loops. The pagehide call may or may not get out before the
    // document ends, so 41 is allowed but not required.
    EXPECT_GE(race_calls, 40);
    EXPECT_NE(race_document, landing_document);
    EXPECT_EQ(page_->transport().current_document(), landing_document);
    EXPECT_THAT(page_->gone_documents(), ::testing::Contains(race_document));
}

// The lambda names the cases after their name field, so a failure reads as AnotherSite or
// AnotherPort and not as an index.
INSTANTIATE_TEST_SUITE_P(Origins, NavigationRace,
                         ::testing::Values(RaceCase{"AnotherSite", true}, RaceCase{"AnotherPort", false}),
                         [](const ::testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.name); });

// ---- channels --------------------------------------------------------------------

TEST_F(TransportTest, ChannelMessagesArriveInOrderBeforeTheAnswerThatFollowsThem) {
    load(*page_, service("/"));
    // Each run uses a channel of its own and notes how many messages had come when the answer
    // resolved. The four runs overlap, two on the GUI thread and two from threads, so their
    // messages may mix but must stay in order per channel.
    const json result = js(R"JS(
        const run = async (count, fromThread) => {
          const seen = [];
          const channel = new __TELVAR__.core.Channel(m => seen.push(m.seq));
          const answer = await invoke('stream', {handler: channel, count, from_thread: fromThread});
          const inOrder = seen.every((s, i) => s === i);
          return {answer, atAnswer: seen.length, inOrder};
        };
        return await Promise.all([run(10000, false), run(10000, true), run(3000, true), run(0, false)]);
    )JS");
    // atAnswer equals the count in each run, so no message came after the answer. The last run has
    // no messages and must still be answered.
    EXPECT_EQ(result, json::parse(R"([
        {"answer": 10000, "atAnswer": 10000, "inOrder": true},
        {"answer": 10000, "atAnswer": 10000, "inOrder": true},
        {"answer": 3000, "atAnswer": 3000, "inOrder": true},
        {"answer": 0, "atAnswer": 0, "inOrder": true}])"));
}

// Sent on the GUI thread in one go, nothing goes out until the handler
// returns: channel messages past the bound on what waits to go out are
// dropped, in order, while the answer still queues.
TEST_F(TransportTest, ChannelMessagesPastTheQueueBoundAreDroppedButAnswersAreNot) {
    if (!TELVAR_TEST_OVERRIDES_ON)
        GTEST_SKIP() << "needs a test build (-DTELVAR_TEST_OVERRIDES=ON, as tools/test configures) to make the "
                        "queue bound small";
    // The bound at 8 MiB instead of 128 MiB: 200 messages of 64 KiB
    // overflow it as 200 of 1 MiB overflow the real one, with a sixteenth
    // of the data (seconds instead of half a minute on a loaded machine).
    setenv("TELVAR_TEST_MAX_QUEUED_BYTES", std::to_string(8u << 20).c_str(), 1);
    // A new page is made while the variable is set, replacing the one from SetUp that was built
    // without it. The variable is removed right after, so later pages get the normal bound.
    page_ = make_page("main");
    unsetenv("TELVAR_TEST_MAX_QUEUED_BYTES");
    load(*page_, service("/"));
    const json result = js(R"JS(
        const run = async (count, pad) => {
          const seen = [];
          const channel = new __TELVAR__.core.Channel(m => seen.push(m.seq));
          const answer = await invoke('stream', {handler: channel, count, pad});
          return {answer, seen: seen.length, prefix: seen.every((s, i) => s === i)};
        };
        const flood = await run(200, 64 << 10);
        const after = await run(5, 0);
        return {flood, after};
    )JS");
    // The answer gives the number of messages the handler sent, not the number that arrived.
    EXPECT_EQ(result["flood"]["answer"], 200);
    // What arrives is 0, 1, 2 and so on without a gap: once one message is dropped, no later one
    // of the flood gets through.
    EXPECT_TRUE(result["flood"]["prefix"].get<bool>());
    const int seen = result["flood"]["seen"].get<int>();
    // 8 MiB divided by 64 KiB is 128, the most that can fit. The JSON around the padding takes
    // some room as well, so the lower limit leaves space for 8 messages less.
    EXPECT_GE(seen, 120) << result.dump();
    EXPECT_LE(seen, 128) << result.dump();
    // With the queue drained, a new stream passes in full, so the overflow leaves no lasting mark
    // on the document.
    EXPECT_EQ(result["after"], json::parse(R"({"answer": 5, "seen": 5, "prefix": true})"));
}

TEST_F(TransportTest, MessagesForADocumentThatIsGoneAreDropped) {
    load(*page_, service("/"));
    // Channel ids are counted per document and start at 1, which makes the clash of ids below
    // certain.
    ASSERT_EQ(js("return new __TELVAR__.core.Channel().id;"), 1);
    const std::uint64_t old_document = page_->transport().current_document();
    load(*page_, service("/"));
    const std::uint64_t new_document = page_->transport().current_document();
    ASSERT_NE(old_document, new_document);
    EXPECT_THAT(page_->gone_documents(), ::testing::Contains(old_document));

    // The new document's first channel has the same id as the old one's.
    ASSERT_EQ(js("window.seen = []; new __TELVAR__.core.Channel(m => seen.push(m)).id;"
                 "return null;"),
              nullptr);
    // Sent first, and to a channel id that also exists in the new document. Without the check on
    // the document it would be the first entry of seen.
    page_->transport().send_channel_message(old_document, 1, "for the old document");
    page_->transport().send_channel_message(new_document, 1, "for this document");
    // The wait gives a wrongly delivered message time to arrive before the list is read.
    const json seen = js("await new Promise(r => setTimeout(r, 300)); return seen;");
    EXPECT_EQ(seen, json({"for this document"}));
}

// ---- raw bytes ------------------------------------------------------------------

TEST_F(TransportTest, RawBytesTravelBothWaysUnchanged) {
    load(*page_, service("/"));
    std::vector<std::uint8_t> all(256);
    // Holds each byte value once, including 0 and the values above 127, which a detour through
    // text would damage.
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

    EXPECT_EQ(js("const a = new Uint8Array(256); for (let i = 0; i < 256; ++i) a[i] = i;"
                 "return await invoke('bytes_in', a);"),
              256);
    EXPECT_EQ(last_body_, all);

    // A view into a larger buffer sends only its own bytes.
    EXPECT_EQ(js("const a = new Uint8Array(256); for (let i = 0; i < 256; ++i) a[i] = i;"
                 "return await invoke('bytes_in', a.subarray(10, 20));"),
              10);
    // Bytes 10 to 19 of the buffer, since the end given to subarray is not included.
    EXPECT_EQ(last_body_, std::vector<std::uint8_t>(all.begin() + 10, all.begin() + 20));

    EXPECT_EQ(js("return await invoke('bytes_in', new Uint8Array([1, 2, 3]).buffer);"), 3);
    EXPECT_EQ(last_body_, (std::vector<std::uint8_t>{1, 2, 3}));

    EXPECT_EQ(js("return await invoke('bytes_in', new Uint8Array(0));"), 0);
    // An empty array arrives as a body without bytes. It is not the same as no body, for which the
    // command would have answered null.
    EXPECT_EQ(last_body_, std::vector<std::uint8_t>{});

    // 8 << 20 is 8388608 bytes. A single repeated value lets the count below check the content
    // without a second array of that size.
    EXPECT_EQ(js("return await invoke('bytes_in', new Uint8Array(8 << 20).fill(0xa5));"), 8 << 20);
    ASSERT_TRUE(last_body_);
    EXPECT_EQ(std::count(last_body_->begin(), last_body_->end(), 0xa5), 8 << 20);

    // A plain object is sent as JSON arguments, so the handler sees no body.
    EXPECT_EQ(js("return await invoke('bytes_in', {not: 'bytes'});"), nullptr);

    // Checks the type, the length and the byte pattern of the bytes_out command for an empty, a
    // small and a 4 MiB answer.
    const json out = js(R"JS(
        const check = async (size) => {
          const b = await invoke('bytes_out', {size});
          let ok = b instanceof Uint8Array && b.length === size;
          for (let i = 0; ok && i < size; ++i) ok = b[i] === ((i * 7 + 3) & 255);
          return ok;
        };
        return [await check(0), await check(1000), await check(4 << 20)];
    )JS");
    EXPECT_EQ(out, json({true, true, true}));
}

// ---- hostile pages ----------------------------------------------------------------

TEST_F(TransportTest, AHostilePageLeavesTheBridgeAnswering) {
    load(*page_, service("/"));
    const std::string key = page_->key();
    // The random numbers start from a fixed seed, so a failing run can be repeated with the same
    // calls. The right key fills two of six places in its list, so part of the calls pass the gate
    // and reach the handlers with odd arguments.
    const json result = js("const KEY = '" + key + "';" + R"JS(
        let seed = 12345;
        const rand = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
        const pick = (list) => list[rand(list.length)];
        const randomText = () => {
          let s = '';
          for (let i = rand(12); i > 0; --i) s += String.fromCharCode(rand(0x10000));
          return s;
        };
        const shapes = [
          () => '{}', () => '[]', () => '42', () => '"text"', () => 'null', () => '',
          () => '{"a":', () => '\u0000', () => '{"s": "\\ud800"}', () => '{"s": "' + randomText() + '"}',
          () => JSON.stringify({deep: JSON.parse('['.repeat(100) + ']'.repeat(100))}),
          () => randomText(), () => 7, () => ({}), () => undefined, () => Symbol('x'),
        ];
        const post = window.__telvar_ipc__.post;
        const calls = [];
        for (let i = 0; i < 3000; ++i) {
          const key = pick([KEY, KEY, 'wrong', '', undefined, 3]);
          const command = pick(['echo', 'fail', 'stream', 'bytes_in', randomText(), '\ud800', 'plugin:' + randomText()]);
          const body = pick([undefined, undefined, new Uint8Array(3), new DataView(new ArrayBuffer(4)), 5, 'str', {}]);
          calls.push(post(key, command, pick(shapes)(), body).catch(e => e));
        }
        // Arguments nested far deeper than any page needs, and very large ones.
        const deep = '['.repeat(200000) + ']'.repeat(200000);
        const deepAnswer = await settle(post(KEY, 'echo', deep));
        const hugeAnswer = await settle(post(KEY, 'echo', JSON.stringify({s: 'x'.repeat(20 << 20)})));
        const lone = await settle(invoke('echo', {s: '\ud800 lone'}));
        const badCommand = await settle(invoke('\udc00\ud800'));
        await Promise.all(calls.map(p => settle(p, 100)));
        const after = await settle(invoke('echo', {still: 'answering'}));
        return {deepAnswer, hugeLength: hugeAnswer.value && hugeAnswer.value.s.length, lone, badCommand, after};
    )JS");
    // 200000 levels must be refused with a text rather than exhaust the parser's stack. The nested
    // shape in the random calls has about 100 levels and stays under the limit of 128.
    EXPECT_EQ(result["deepAnswer"], rejected("invalid arguments: nested deeper than 128 levels"));
    // 20 << 20 is 20971520 characters, sent as arguments and returned as an answer, so the size is
    // tested in both directions.
    EXPECT_EQ(result["hugeLength"], 20 << 20);
    // JSON.stringify writes a lone surrogate as an escape that is not UTF-16
    // text; the parser refuses it with a clear text.
    EXPECT_EQ(result["lone"]["state"], "rejected");
    EXPECT_THAT(result["lone"]["error"].get<std::string>(), HasSubstr("invalid arguments: "));
    // The two surrogates are in the wrong order and form no pair, so each becomes U+FFFD, which is
    // EF BF BD in UTF-8.
    EXPECT_EQ(result["badCommand"], rejected("Command \xEF\xBF\xBD\xEF\xBF\xBD not found"));
    EXPECT_EQ(result["after"], resolved({{"still", "answering"}}));
}

// ---- events ----------------------------------------------------------------------

class EventsTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // A skip in the base SetUp does not end this one, and page_ would be null here.
        if (IsSkipped()) return;
        page_->attach_events(bus_);
    }
    void TearDown() override {
        // The pages detach from bus_ when they are destroyed. page_ belongs to the base class and
        // would otherwise outlive bus_, a member of this one, so it has to be reset here.
        TransportTest::TearDown();
        second_.reset();
    }
    shell::EventBus bus_;
    std::unique_ptr<BridgePage> second_;
};

TEST_F(EventsTest, EventsReachOnlySubscribedPagesInOrder) {
    second_ = make_page("second");
    second_->attach_events(bus_);
    load(*page_, service("/"));
    load(*second_, service("/"));
    // The listen call is awaited inside the script, so the subscription exists by the time js()
    // returns and the emits below begin.
    ASSERT_EQ(js(*page_, "window.got = []; await __TELVAR__.event.listen('ping', e => got.push(e)); return null;"),
              nullptr);
    ASSERT_EQ(js(*second_, "window.got = []; await __TELVAR__.event.listen('pong', e => got.push(e)); return null;"),
              nullptr);

    // The emits run without a pause, so the events pile up and have to keep their order on the way
    // to the page.
    for (int i = 0; i < 500; ++i) bus_.emit("ping", i);
    const json got = js(*page_, "await new Promise(r => setTimeout(r, 300)); return got;");
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)]["payload"], i);
        EXPECT_EQ(got[static_cast<std::size_t>(i)]["event"], "ping");
    }
    EXPECT_TRUE(got[0]["id"].is_number_unsigned());
    // The second page is subscribed to another event on the same bus and must have received
    // nothing from the 500.
    EXPECT_EQ(js(*second_, "await new Promise(r => setTimeout(r, 100)); return got;"), json::array());
}

TEST_F(EventsTest, UnlistenStopsEventsAndNothingIsReplayed) {
    load(*page_, service("/"));
    // No one listens yet. The event is not stored, and its text must not turn up after the page
    // subscribes.
    bus_.emit("early", "sent before anyone listened");
    js("window.got = [];"
       "window.stop = await __TELVAR__.event.listen('early', e => got.push(e.payload));"
       "await __TELVAR__.event.once('one', e => got.push('once:' + e.payload));"
       "return null;");
    bus_.emit("early", "first");
    bus_.emit("one", "a");
    bus_.emit("one", "b");
    // once() ends with its first event, so "b" is missing although it was emitted right after "a".
    // stop() then ends the other subscription.
    EXPECT_EQ(js("await new Promise(r => setTimeout(r, 200)); await stop(); return got;"), json({"first", "once:a"}));
    bus_.emit("early", "after unlisten");
    bus_.emit("one", "c");
    EXPECT_EQ(js("await new Promise(r => setTimeout(r, 200)); return got;"), json({"first", "once:a"}));
    // Both subscriptions are gone from the bus as well, not merely ignored by the page.
    EXPECT_EQ(bus_.page_subscription_count(), 0u);
}

TEST_F(EventsTest, TargetsAndPageEmits) {
    load(*page_, service("/"));
    std::vector<json> native;
    bus_.listen_native("from-page", [&](const json& payload) { native.push_back(payload); });
    // Three listeners on one event: for Any, for the label main and for Window main. The page's
    // own emits are made before the native ones below, which fixes the order of the expected list.
    js("window.got = [];"
       "await __TELVAR__.event.listen('t', e => got.push('any:' + e.payload));"
       "await __TELVAR__.event.listen('t', e => got.push('main:' + e.payload), {target: 'main'});"
       "await __TELVAR__.event.listen('t', e => got.push('win:' + e.payload), "
       "  {target: {kind: 'Window', label: 'main'}});"
       "await __TELVAR__.event.emit('from-page', {x: 1});"
       "await __TELVAR__.event.emitTo('other', 't', 'to-other');"
       "await __TELVAR__.event.emitTo({kind: 'Window', label: 'main'}, 't', 'to-window');"
       "return null;");
    bus_.emit_to("main", "t", "to-main");
    bus_.emit("t", "everyone");
    // An emit to another label reaches the Any listener alone; the other three reach all three
    // listeners. Within one emit they are called in the order they subscribed.
    EXPECT_EQ(js("await new Promise(r => setTimeout(r, 200)); return got;"),
              json({"any:to-other", "any:to-window", "main:to-window", "win:to-window", "any:to-main", "main:to-main",
                    "win:to-main", "any:everyone", "main:everyone", "win:everyone"}));
    // The page's emit reaches the native listener, because emit without a target is for everyone.
    EXPECT_EQ(native, std::vector<json>{json({{"x", 1}})});
    EXPECT_EQ(js("return await settle(__TELVAR__.event.listen('bad name!', () => {}));")["state"], "rejected");
}

TEST_F(EventsTest, APageReceivesWhatItEmitsItself) {
    load(*page_, service("/"));
    // Each emit is awaited before the next, and the events must come back to the same page in that
    // order and without a loss.
    const json got = js(R"JS(
        const got = [];
        await __TELVAR__.event.listen('tick', e => got.push(e.payload));
        for (let i = 0; i < 50; ++i) await __TELVAR__.event.emit('tick', i);
        await new Promise(r => setTimeout(r, 200));
        return got;
    )JS");
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST_F(EventsTest, ANewDocumentStartsWithNoSubscriptions) {
    load(*page_, service("/"));
    js("await __TELVAR__.event.listen('ping', () => {}); return null;");
    EXPECT_EQ(bus_.page_subscription_count(), 1u);
    www_->write("next.html", "<!doctype html><p>next</p>");
    load(*page_, service("/next.html"));
    // The load made a new document, and the end of the old one was passed to the bus through the
    // fixture's callback.
    EXPECT_EQ(bus_.page_subscription_count(), 0u);

    // Back to the first address is a new document too, not one restored
    // with its old subscriptions.
    js("window.got = []; await __TELVAR__.event.listen('ping', e => got.push(e.payload)); return null;");
    webkit_web_view_go_back(page_->harness().view());
    // go_back only starts the navigation, so the test waits for the load before it looks at the
    // address or the subscriptions.
    ASSERT_TRUE(page_->harness().wait_for_load().ok());
    EXPECT_EQ(page_->harness().uri(), service("/"));
    // The subscription made on next.html has ended, and the one the first document once had is not
    // brought back.
    EXPECT_EQ(bus_.page_subscription_count(), 0u);
    bus_.emit("ping", 1);
    EXPECT_EQ(js("await new Promise(r => setTimeout(r, 200)); return typeof window.got;"), "undefined");
}

TEST_F(EventsTest, PagesOfAnotherOriginCannotSubscribe) {
    load(*page_, other_site("/"));
    EXPECT_EQ(js("return await settle(__TELVAR__.event.listen('ping', () => {}));"),
              rejected("Command plugin:event|listen not allowed by ACL"));
    // The gate refuses the call before it reaches the bus, so nothing is subscribed.
    EXPECT_EQ(bus_.page_subscription_count(), 0u);
}

// ---- the page API's helpers -----------------------------------------------------------

class PageApiTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        if (IsSkipped()) return;
        // Records each command with its arguments and answers null without the gate. The tests see
        // what the page API sends even for commands the fixture's own table does not have.
        page_->bypass_gate([this](const IncomingCall& call, CallReply& reply) {
            seen_.push_back({call.command, call.args});
            reply.resolve(nullptr);
        });
    }
    std::vector<std::pair<std::string, json>> seen_;
};

TEST_F(PageApiTest, HelpersCallGrantedCommandsWithThePagesOwnLabel) {
    load(*page_, service("/"));
    // The window, app and webview helpers are found by their keys, so a new one is covered without
    // a change here. The path helpers need fitting arguments and are listed by hand.
    js(R"JS(
        const api = __TELVAR__;
        for (const name of Object.keys(api.window)) await api.window[name](1, 2);
        for (const name of Object.keys(api.app)) await api.app[name]();
        for (const name of Object.keys(api.webview)) await api.webview[name]();
        const p = api.path;
        await p.basename('/a/b.txt', '.txt'); await p.basename('/a/b.txt'); await p.dirname('/a/b');
        await p.extname('b.txt'); await p.isAbsolute('/a'); await p.join('a', 'b/../c');
        await p.normalize('a//b/.'); await p.resolve('/x', 'y'); await p.resolveDirectory('AppConfig', 'f.json');
        await p.resolveDirectory('Home');
        return null;
    )JS");
    // The loop below would pass on an empty list, so this makes sure that a good number of calls
    // came in.
    ASSERT_GE(seen_.size(), 40u);
    const auto permissions = bridge::build_permission_set();
    const auto env = bridge::path::PathEnvironment::from_process("com.telvar.app");
    for (const auto& [command, args] : seen_) {
        EXPECT_TRUE(permissions.allowed.find(command) != permissions.allowed.end())
            << command << " is not granted, so the helper could never work";
        const auto target = bridge::split_command(command);
        // std::get throws if the command is not of the facility kind, so a helper that sent a bare
        // command would fail the test here.
        const auto& [facility, name] = std::get<bridge::FacilityCommand>(target);
        // The two commands that list all windows or webviews concern no single one and are left
        // out of the label check.
        if ((facility == "window" && name != "get_all_windows") ||
            (facility == "webview" && name != "get_all_webviews")) {
            EXPECT_EQ(args.value("label", json()), "main") << command;
        }
        if (facility == "path") {
            // The shapes the path commands take.
            auto result = bridge::path::run_path_command(name, args, env);
            // The recorded arguments are run through the real path commands, so a wrong argument
            // name in the page API shows up as an error.
            EXPECT_TRUE(result.ok()) << command << " " << args.dump() << ": " << result.error();
        }
    }
}

TEST_F(PageApiTest, DragRegionsMoveTheWindowAndADoublePressToggles) {
    www_->write("drag.html", R"(<!doctype html>
        <div id=bar data-telvar-drag-region><span id=title>title</span><button id=button>x</button></div>
        <div id=deep data-telvar-drag-region=deep><span id=text>t</span><button id=deepbutton>x</button></div>
        <div id=plain>plain</div>)");
    load(*page_, service("/drag.html"));
    struct Case {
        const char* element;
        int button;
        int detail;
        std::vector<std::string> expected;
    };
    // A plain drag region works on the element itself, so its child title does nothing, while a
    // deep one includes its text. Buttons inside either are left alone. Mouse button 2 does
    // nothing, and detail 2, a double press, toggles instead of dragging.
    const Case cases[] = {
        {"bar", 0, 1, {"plugin:window|start_dragging"}},
        {"bar", 0, 2, {"plugin:window|internal_toggle_maximize"}},
        {"bar", 2, 1, {}},
        {"title", 0, 1, {}},
        {"button", 0, 1, {}},
        {"deep", 0, 1, {"plugin:window|start_dragging"}},
        {"text", 0, 1, {"plugin:window|start_dragging"}},
        {"text", 0, 2, {"plugin:window|internal_toggle_maximize"}},
        {"deepbutton", 0, 1, {}},
        {"plain", 0, 1, {}},
    };
    for (const auto& c : cases) {
        // Commands of the row before must not count for this one.
        seen_.clear();
        // The made event bubbles as a real press does, so a listener further up the tree can see
        // it. The 100 ms also cover the rows where no command may come.
        js("document.getElementById('" + std::string(c.element) + "').dispatchEvent(new MouseEvent('mousedown', " +
           "{button: " + std::to_string(c.button) + ", detail: " + std::to_string(c.detail) +
           ", bubbles: true, cancelable: true}));" + "await new Promise(r => setTimeout(r, 100)); return null;");
        std::vector<std::string> commands;
        for (const auto& [command, args] : seen_) {
            commands.push_back(command);
            EXPECT_EQ(args, json({{"label", "main"}}));
        }
        EXPECT_EQ(commands, c.expected) << c.element << " button " << c.button << " detail " << c.detail;
    }
}

}  // namespace
}  // namespace telvar::test
