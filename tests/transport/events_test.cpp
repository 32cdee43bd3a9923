// The event bus without a web view: senders record what pages would receive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/events.hpp"

namespace telvar::shell {
namespace {

using nlohmann::json;
using K = EventTargetKind;

// Runs target_matches over pairs of a listener and a sent target. The rows fix these rules: Any on
// either side matches; App pairs with App or Any but not with a labelled target; AnyLabel compares
// the label alone; WebviewWindow pairs with a Window or Webview of the same label; Window and
// Webview do not pair, even when both say main. Labels are compared with case, so main and Main
// differ.
TEST(EventTarget, Matching) {
    struct Case {
        EventTarget listener;
        EventTarget sent;
        bool matches;
    };
    const Case cases[] = {
        {{K::Any, ""}, {K::Window, "main"}, true},
        {{K::Window, "main"}, {K::Any, ""}, true},
        {{K::Any, ""}, {K::App, ""}, true},
        {{K::App, ""}, {K::App, ""}, true},
        {{K::App, ""}, {K::AnyLabel, "main"}, false},
        {{K::Window, "main"}, {K::App, ""}, false},
        {{K::AnyLabel, "main"}, {K::Window, "main"}, true},
        {{K::AnyLabel, "main"}, {K::Webview, "main"}, true},
        {{K::AnyLabel, "main"}, {K::Window, "other"}, false},
        {{K::Window, "main"}, {K::AnyLabel, "main"}, true},
        {{K::Window, "main"}, {K::Window, "main"}, true},
        {{K::Window, "main"}, {K::Webview, "main"}, false},
        {{K::Window, "main"}, {K::Window, "Main"}, false},
        {{K::WebviewWindow, "main"}, {K::Window, "main"}, true},
        {{K::Webview, "main"}, {K::WebviewWindow, "main"}, true},
        {{K::WebviewWindow, "main"}, {K::Webview, "other"}, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure prints both targets as JSON to tell which row it
        // was.
        EXPECT_EQ(target_matches(c.listener, c.sent), c.matches)
            << to_json(c.listener).dump() << " <- " << to_json(c.sent).dump();
    }
}

// Feeds parse_event_target with inputs that must parse, next to the target they give, and then
// with inputs that must fail, next to the exact error text.
TEST(EventTarget, ParsingAndItsTexts) {
    struct Good {
        json input;
        EventTarget expected;
    };
    // A bare text is short for an AnyLabel target. App takes no label: the one given in its row is
    // dropped and the parsed label is empty.
    const Good good[] = {
        {{{"kind", "Any"}}, {K::Any, ""}},
        {{{"kind", "App"}, {"label", "ignored"}}, {K::App, ""}},
        {{{"kind", "AnyLabel"}, {"label", "main"}}, {K::AnyLabel, "main"}},
        {{{"kind", "Window"}, {"label", "main"}}, {K::Window, "main"}},
        {{{"kind", "Webview"}, {"label", "x"}}, {K::Webview, "x"}},
        {{{"kind", "WebviewWindow"}, {"label", "x"}}, {K::WebviewWindow, "x"}},
        {"main", {K::AnyLabel, "main"}},
    };
    for (const auto& c : good) {
        auto parsed = parse_event_target(c.input);
        ASSERT_TRUE(parsed.ok()) << c.input.dump() << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), c.expected) << c.input.dump();
        // The way back through to_json is compared only where it can give the input again. The
        // bare text main would come back as an object, and the App row has lost its label on the
        // way in.
        if (c.input.is_object() && c.expected.kind != K::App) {
            EXPECT_EQ(to_json(parsed.value()), c.input);
        }
    }
    struct Bad {
        json input;
        std::string error;
    };
    // Kind names are matched with case, so window is unknown although Window is a kind. A missing
    // label and a label that is a number get the same text.
    const Bad bad[] = {
        {42, "an event target is an object with a `kind`, or a label text"},
        {json::object(), "an event target needs a `kind` text"},
        {{{"kind", "window"}}, "unknown event target kind `window`"},
        {{{"kind", "Window"}}, "an event target of kind Window needs a `label` text"},
        {{{"kind", "Webview"}, {"label", 3}}, "an event target of kind Webview needs a `label` text"},
    };
    for (const auto& c : bad) {
        auto parsed = parse_event_target(c.input);
        ASSERT_FALSE(parsed.ok()) << c.input.dump();
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(EventName, Alphabet) {
    // Between them these names cover both letter cases, a digit and the four signs that the error
    // text for bad names lists.
    for (const char* name : {"update-available", "deep-link", "deep-link://new-url", "a_b:C/9"}) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
    // The letter é fails, so alphanumeric means ASCII letters and digits here.
    for (const char* name : {"", "with space", "dot.ted", "é", "semi;colon", "new\nline"}) {
        EXPECT_FALSE(is_valid_event_name(name)) << name;
    }
}

// A web view as the bus sees it: what each (document, channel) received.
struct Recorder {
    // Guards received and sends, because the load test emits from several threads at once and the
    // bus may call the sender on any of them.
    std::mutex mutex;
    // One entry per recipient, in the order document, channel, message. Tests pick the parts by
    // position with std::get.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, json>> received;

    std::size_t sends = 0;  // deliveries: one per document and emit

    // The returned function holds a pointer to this Recorder, so the Recorder must neither move
    // nor go away while the bus can still emit to it.
    EventBus::ChannelSender sender() {
        return [this](std::uint64_t document, std::string_view event, const std::string& payload_json,
                      const std::vector<EventRecipient>& recipients) {
            std::lock_guard lock(mutex);
            // Counted outside the loop over recipients, so one call with 2000 recipients adds 1
            // here and 2000 entries to received.
            ++sends;
            for (const auto& r : recipients) {
                // The payload arrives as JSON text and is parsed back, so tests compare values and
                // do not depend on spacing or key order.
                received.emplace_back(document, r.channel,
                                      json{{"event", event}, {"id", r.id}, {"payload", json::parse(payload_json)}});
            }
        };
    }
    // Filters by channel alone and ignores the document. Two documents of one view that use the
    // same channel number would be mixed, so tests that tell documents apart this way give them
    // different channels.
    std::vector<json> payloads(std::uint64_t channel) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& [document, ch, message] : received) {
            if (ch == channel) out.push_back(message["payload"]);
        }
        return out;
    }
};

class EventBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus.attach_webview("main", main.sender());
        bus.attach_webview("second", second.sender());
    }
    // Subscribes through the bus and unwraps the id at once, so it suits names and counts the bus
    // accepts. Without a target the subscription is for Any.
    std::uint32_t listen(const PageRef& page, const std::string& name, std::uint64_t channel, EventTarget target = {}) {
        return bus.listen_page(page, name, std::move(target), channel).value();
    }

    EventBus bus;
    Recorder main;
    Recorder second;
    // A page is named by its view's label and a document number. Tests write {"main", 8} for a
    // second document in the same view.
    const PageRef main_doc{"main", 7};
    const PageRef second_doc{"second", 9};
};

TEST_F(EventBusTest, AnEventReachesEachSubscriptionAsAChannelMessage) {
    // The id given at subscription time comes back in the message, which is how a page tells its
    // subscriptions apart.
    const auto id = listen(main_doc, "ping", 3);
    listen(second_doc, "pong", 1);
    bus.emit("ping", {{"n", 1}});
    ASSERT_EQ(main.received.size(), 1u);
    EXPECT_EQ(main.received[0], std::make_tuple(std::uint64_t{7}, std::uint64_t{3},
                                                json{{"event", "ping"}, {"id", id}, {"payload", {{"n", 1}}}}));
    EXPECT_TRUE(second.received.empty());
}

// An emit reaches each document once, with its subscriptions in order, so
// the payload is written once however many subscriptions take it.
TEST_F(EventBusTest, AnEmitReachesEachDocumentOnceWithItsSubscriptionsInOrder) {
    std::vector<std::uint32_t> ids;
    // Channels run from 1 to 2000 in subscription order, so entry i of the recorder must carry
    // channel i + 1.
    for (std::uint64_t channel = 1; channel <= 2000; ++channel) ids.push_back(listen(main_doc, "many", channel));
    listen({"main", 8}, "many", 1);
    listen(second_doc, "other", 1);
    bus.emit("many", "payload");
    EXPECT_EQ(main.sends, 2u);  // documents 7 and 8
    EXPECT_EQ(second.sends, 0u);
    // 2000 entries for document 7 and one for document 8. The loop below checks the first 2000, so
    // it also relies on document 7 being served first.
    ASSERT_EQ(main.received.size(), 2001u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(std::get<1>(main.received[i]), i + 1);
        EXPECT_EQ(std::get<2>(main.received[i])["id"], ids[i]);
    }
}

// A document holds at most kMaxPageSubscriptions; others are not affected,
// and an ended subscription makes room again.
TEST_F(EventBusTest, ADocumentHasALimitOnItsSubscriptions) {
    // The same arguments are used again and again: equal event and channel do not merge, and each
    // accepted call takes up one place of the limit.
    const json args = {{"event", "tick"}, {"handler", "__CHANNEL__:1"}};
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < kMaxPageSubscriptions; ++i) {
        auto id = bus.command_listen(main_doc, args);
        ASSERT_TRUE(id.ok()) << i << ": " << id.error();
        last = id.value().get<std::uint32_t>();
    }
    // Another event name and another channel are refused too, so the limit counts the document's
    // subscriptions together and not per event.
    auto refused = bus.command_listen(main_doc, {{"event", "other"}, {"handler", "__CHANNEL__:2"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "too many event listeners: a page may have 10000 at a time");
    EXPECT_TRUE(bus.command_listen({"main", 8}, args).ok()) << "another document of the same view";
    EXPECT_TRUE(bus.command_listen(second_doc, args).ok());
    ASSERT_TRUE(bus.command_unlisten(main_doc, {{"event", "tick"}, {"eventId", last}}).ok());
    EXPECT_TRUE(bus.command_listen(main_doc, args).ok()) << "room after an unlisten";
    // The unlisten freed one place and the line above took it, so the document is full again.
    EXPECT_FALSE(bus.command_listen(main_doc, args).ok());
    bus.document_gone("main", 7);
    // What remains is the one subscription of document 8 and the one of the second view; the whole
    // load of document 7 is gone.
    EXPECT_EQ(bus.page_subscription_count(), 2u);
    EXPECT_TRUE(bus.command_listen(main_doc, args).ok()) << "room after the document went";
}

TEST_F(EventBusTest, SubscriptionsEndWithTheirDocumentOrWebView) {
    listen(main_doc, "ping", 1);
    listen({"main", 8}, "ping", 2);
    listen(second_doc, "ping", 1);
    // Ends document 7 only. Document 8 lives in the same view and still gets the event on channel
    // 2.
    bus.document_gone("main", 7);
    bus.emit("ping", 1);
    EXPECT_EQ(main.payloads(1), std::vector<json>{});
    EXPECT_EQ(main.payloads(2), std::vector<json>{1});
    EXPECT_EQ(second.payloads(1), std::vector<json>{1});

    bus.detach_webview("second");
    bus.emit("ping", 2);
    // Still just the payload from before the detach. The one subscription left in the count
    // belongs to document 8 of the main view.
    EXPECT_EQ(second.payloads(1), std::vector<json>{1});
    EXPECT_EQ(bus.page_subscription_count(), 1u);
}

TEST_F(EventBusTest, APageEndsOnlyItsOwnSubscriptions) {
    const auto mine = listen(main_doc, "ping", 1);
    const auto theirs = listen(second_doc, "ping", 1);
    // This call and the two after it are each wrong in one point: the id belongs to another page,
    // the document differs, or the event name differs. None of them ends anything, so the count
    // stays at 2.
    bus.unlisten_page(main_doc, "ping", theirs);
    bus.unlisten_page({"main", 8}, "ping", mine);  // another document of the same view
    bus.unlisten_page(main_doc, "pong", mine);     // another event name
    EXPECT_EQ(bus.page_subscription_count(), 2u);
    bus.unlisten_page(main_doc, "ping", mine);
    EXPECT_EQ(bus.page_subscription_count(), 1u);
}

TEST_F(EventBusTest, EmitToReachesMatchingTargetsAndNativeListenersOnlyForAnyOrApp) {
    listen(main_doc, "t", 1);                                  // Any
    listen(main_doc, "t", 2, EventTarget::any_label("main"));  // AnyLabel main
    listen(second_doc, "t", 3, {K::Webview, "second"});
    std::vector<json> native;
    // The listener writes to a local vector by reference, and the bus outlives this test body; it
    // is unlistened before the end.
    const auto native_id = bus.listen_native("t", [&](const json& payload) { native.push_back(payload); });

    // A plain text target works as a label: it reaches the Any and AnyLabel main listeners, but
    // not the one for Webview second.
    bus.emit_to("main", "t", "to main");
    bus.emit_to({K::Webview, "second"}, "t", "to second");
    bus.emit_to({K::App, ""}, "t", "to app");
    bus.emit_to(EventTarget::any(), "t", "to any");
    bus.emit("t", "everyone");

    // The Any listener takes every one of the five sends, whatever their target. For the AnyLabel
    // main listener, "to second" fails on the label and "to app" on the kind.
    EXPECT_EQ(main.payloads(1), (std::vector<json>{"to main", "to second", "to app", "to any", "everyone"}));
    EXPECT_EQ(main.payloads(2), (std::vector<json>{"to main", "to any", "everyone"}));
    EXPECT_EQ(second.payloads(3), (std::vector<json>{"to second", "to any", "everyone"}));
    // The native listener misses the two sends with a label, although a page listener for Any
    // receives them.
    EXPECT_EQ(native, (std::vector<json>{"to app", "to any", "everyone"}));

    bus.unlisten_native(native_id);
    bus.emit("t", "later");
    EXPECT_EQ(native.size(), 3u);
}

TEST_F(EventBusTest, ListenersMayCallBackIntoTheBus) {
    std::vector<std::string> seen;
    // Declared before the listener because the lambda needs its own id, which is known only once
    // listen_native has returned. No event is emitted in between.
    std::uint32_t self = 0;
    self = bus.listen_native("first", [&](const json&) {
        seen.push_back("first");
        // The listener removes itself and emits another event while the bus is still calling it. A
        // bus that held a plain mutex during the call would lock up here.
        bus.unlisten_native(self);
        bus.emit("second", nullptr);
    });
    bus.listen_native("second", [&](const json&) { seen.push_back("second"); });
    bus.emit("first", nullptr);
    // The second emit finds no listener for "first" any more, so seen ends with one "first" and
    // one "second".
    bus.emit("first", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EventBusTest, EventsOfOneThreadArriveInOrderWhileOthersEmitAndSubscribe) {
    listen(main_doc, "load", 1);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each payload carries its thread and a running number, since order is promised within
            // one thread and not between threads.
            for (int i = 0; i < kEach; ++i) bus.emit("load", {{"thread", t}, {"seq", i}});
        });
    }
    threads.emplace_back([&] {
        // Keeps adding and ending a subscription to the same event on the other view, so the set
        // of listeners changes while the emits run.
        for (int i = 0; i < 500; ++i) bus.unlisten_page(second_doc, "load", listen(second_doc, "load", 5));
    });
    for (auto& thread : threads) thread.join();

    // next[t] is the number expected next from thread t. A lost, doubled or swapped event breaks
    // the comparison, and the final check wants 2000 from each of the four threads.
    std::vector<int> next(kThreads, 0);
    for (const auto& payload : main.payloads(1)) {
        const int t = payload["thread"];
        EXPECT_EQ(payload["seq"], next[static_cast<std::size_t>(t)]) << "thread " << t;
        ++next[static_cast<std::size_t>(t)];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// ---- the page commands ------------------------------------------------------------

TEST_F(EventBusTest, CommandsTakeTheShapesThePageApiSends) {
    auto id =
        bus.command_listen(main_doc, {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", "__CHANNEL__:4"}});
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_TRUE(id.value().is_number_unsigned());
    auto label_target =
        bus.command_listen(main_doc, {{"event", "x"}, {"target", "main"}, {"handler", "__CHANNEL__:5"}});
    ASSERT_TRUE(label_target.ok()) << label_target.error();

    // The payload is the array [1, 2]. The next emit leaves the payload out, and listeners then
    // receive null.
    ASSERT_TRUE(bus.command_emit(main_doc, {{"event", "x"}, {"payload", {1, 2}}}).ok());
    ASSERT_TRUE(bus.command_emit(main_doc, {{"event", "x"}}).ok());
    ASSERT_TRUE(
        bus.command_emit_to(main_doc, {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "x"}}).ok());
    // Channel 4 listens for Any and so also gets the emit to Window other. Channel 5 listens for
    // the label main and gets the first two only.
    EXPECT_EQ(main.payloads(4), (std::vector<json>{{1, 2}, nullptr, nullptr}));
    EXPECT_EQ(main.payloads(5), (std::vector<json>{{1, 2}, nullptr}));

    auto stopped = bus.command_unlisten(main_doc, {{"event", "x"}, {"eventId", id.value()}});
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped.value(), nullptr);
    // Only the subscription of channel 4 was ended; the one of channel 5 remains.
    EXPECT_EQ(bus.page_subscription_count(), 1u);
    // Ending an unknown subscription is not an error.
    EXPECT_TRUE(bus.command_unlisten(main_doc, {{"event", "x"}, {"eventId", 999999}}).ok());
}

TEST_F(EventBusTest, CommandsRefuseBadArgumentsWithClearTexts) {
    using Command = Result<json> (EventBus::*)(const PageRef&, const json&);
    struct Case {
        // A pointer to the bus method, so one table and one loop can cover the different commands.
        Command command;
        json args;
        std::string error;
    };
    const std::string bad_name =
        "event names must be non-empty and contain only alphanumeric characters, `-`, `/`, `:` and `_`";
    // A refusal names the argument and the command. A missing key and a bad value have different
    // texts, and an empty name counts as a bad value, not as a missing one.
    const Case cases[] = {
        {&EventBus::command_listen, json::array(),
         "invalid args for command `listen`: expected a JSON object of arguments, found an array"},
        {&EventBus::command_listen,
         {{"handler", "__CHANNEL__:1"}},
         "invalid args `event` for command `listen`: command listen missing required key event"},
        {&EventBus::command_listen,
         {{"event", "has space"}, {"handler", "__CHANNEL__:1"}},
         "invalid args `event` for command `listen`: " + bad_name},
        {&EventBus::command_listen,
         {{"event", ""}, {"handler", "__CHANNEL__:1"}},
         "invalid args `event` for command `listen`: " + bad_name},
        {&EventBus::command_listen,
         {{"event", "x"}},
         "invalid args `handler` for command `listen`: command listen missing required key handler"},
        {&EventBus::command_listen,
         {{"event", "x"}, {"target", {{"kind", "Nowhere"}}}, {"handler", "__CHANNEL__:1"}},
         "invalid args `target` for command `listen`: unknown event target kind `Nowhere`"},
        {&EventBus::command_unlisten,
         {{"event", "x"}},
         "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
        {&EventBus::command_emit,
         {{"payload", 1}},
         "invalid args `event` for command `emit`: command emit missing required key event"},
        {&EventBus::command_emit_to,
         {{"event", "x"}},
         "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
        {&EventBus::command_emit_to,
         {{"event", "x"}, {"target", 5}},
         "invalid args `target` for command `emit_to`: an event target is an object with a `kind`, or a label text"},
    };
    for (const auto& c : cases) {
        auto result = (bus.*c.command)(main_doc, c.args);
        ASSERT_FALSE(result.ok()) << c.args.dump();
        EXPECT_EQ(result.error(), c.error) << c.args.dump();
    }
    // A handler that is not a channel reference.
    auto result = bus.command_listen(main_doc, {{"event", "x"}, {"handler", "__CHANNEL__:-1"}});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), ::testing::StartsWith("invalid args `handler` for command `listen`: "));
    // None of the refused listen calls, in the table or after it, left a subscription behind.
    EXPECT_EQ(bus.page_subscription_count(), 0u);
}

}  // namespace
}  // namespace telvar::shell
