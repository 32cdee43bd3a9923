#pragma once
// Messages between the web-process extension and the UI-side transport.
// Both sides include this header; nothing here links WebKit.
//
// Page -> UI (webkit_web_page_send_message_to_view, no reply):
//   kDocumentMessage "(t)"           a new main-frame document with its id
//   kCallMessage     kCallSignature  one page call, or the notice of a call
//                                    dropped in the web process (a sub-frame's,
//                                    or one with a wrong key): no argument
//                                    text, no body, no key, the command cut
// UI -> page (webkit_web_view_send_message_to_page, no reply):
//   kDeliverMessage  "(ts)"          document id, JSON array of entries
//                                    [kind, id, value] (Delivery), in order
//   kBytesMessage    "(tday)"        document id, call id, a raw answer
//
// Answers travel as messages of their own rather than as replies to the
// call's message, so that many answers and channel messages share one IPC
// message when the page keeps the bridge busy.
//
// Texts travel as byte strings ("ay") with their length, never as "s":
// page text may hold NUL characters, and a name cut at the first one would
// be another name.
//
// Document ids are unique per UI process: the high 32 bits are the web
// process's serial (handed over in the extension's initialisation data,
// kInitSignature), the low 32 bits count main-frame documents in it.

#include <cstddef>
#include <cstdint>

namespace telvar::shell::wire {

inline constexpr const char* kDocumentMessage = "telvar:document";
inline constexpr const char* kDocumentSignature = "(t)";

inline constexpr const char* kCallMessage = "telvar:call";
// document id, call id (per document), main frame, document address,
// invoke key, command, JSON argument text, CallFlags, body bytes
inline constexpr const char* kCallSignature = "(tdbayayayayyay)";

enum CallFlags : std::uint8_t {
    kHasBody = 1,
    kBodyTooLarge = 2,  // the page sent a body over kMaxBodyBytes; none travels
    kArgsTooLarge = 4,  // the argument text is over kMaxArgsBytes; none travels
};

inline constexpr const char* kDeliverMessage = "telvar:deliver";
inline constexpr const char* kDeliverSignature = "(ts)";

inline constexpr const char* kBytesMessage = "telvar:bytes";
inline constexpr const char* kBytesSignature = "(tday)";

// web process serial, this run's invoke key (empty: the web process checks
// no keys and the UI drops what it must)
inline constexpr const char* kInitSignature = "(ts)";

// Limits on one call. Argument text and raw bodies over them are refused
// with these texts once the call has passed the gate.
inline constexpr std::size_t kMaxArgsBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
inline constexpr const char* kArgsTooLargeText = "invalid arguments: larger than 64 MiB";
inline constexpr const char* kBodyTooLargeText = "invalid body: larger than 64 MiB";
// No key is longer; a longer text is taken for a wrong key unread.
inline constexpr std::size_t kMaxKeyChars = 256;
// Dropped calls are reported by their command cut to this many characters.
inline constexpr std::size_t kMaxDroppedCommandChars = 256;
// Calls of one document that may wait for their answers at once. Past it
// a call is refused at once, in arrival order, so that a page flooding
// calls holds up other calls no longer than this many take.
inline constexpr std::size_t kMaxWaitingCalls = 4096;
inline constexpr const char* kTooManyCallsText =
    "too many calls at once: 4096 calls of this page are waiting for their answers";

// The kinds of kDeliverMessage entries; `id` is a call id, or a channel id
// for Channel.
enum class Delivery : std::uint32_t {
    Resolve = 0,  // value: the answer
    Reject = 2,   // value: the rejection text
    Forget = 3,   // the call will never be answered; value: null
    Channel = 4,  // value: the channel message
    // One event for several channels of the document; id: 0; value:
    // {"event": name, "payload": value, "to": [[channel, subscription id], ...]}.
    // Each channel gets {"event", "id", "payload"}, the payload parsed once.
    Event = 5,
};

inline constexpr std::uint64_t document_id(std::uint32_t process_serial, std::uint32_t counter) {
    return (static_cast<std::uint64_t>(process_serial) << 32) | counter;
}

}  // namespace telvar::shell::wire
