#pragma once
// Messages between the web-process extension and the UI-side transport.
// Both sides include this header; nothing here links WebKit.
//
// Page -> UI (webkit_web_page_send_message_to_view, no reply):
//   kDocumentMessage "(t)"           a new main-frame document with its id
//   kCallMessage     kCallSignature  one page call
// UI -> page (webkit_web_view_send_message_to_page, no reply):
//   kDeliverMessage  "(ts)"          document id, JSON array of entries
//                                    [kind, id, value] (Delivery), in order
//   kBytesMessage    "(tday)"        document id, call id, a raw answer
//
// Answers travel as messages of their own rather than as replies to the
// call's message, so that many answers and channel messages share one IPC
// message when the page keeps the bridge busy.
//
// Document ids are unique per UI process: the high 32 bits are the web
// process's serial (handed over in the extension's initialisation data,
// kInitSignature), the low 32 bits count main-frame documents in it.

#include <cstdint>

namespace telvar::shell::wire {

inline constexpr const char* kDocumentMessage = "telvar:document";
inline constexpr const char* kDocumentSignature = "(t)";

inline constexpr const char* kCallMessage = "telvar:call";
// document id, call id (per document), main frame, document address,
// invoke key, command, JSON arguments, has body, body bytes
inline constexpr const char* kCallSignature = "(tdbssssbay)";

inline constexpr const char* kDeliverMessage = "telvar:deliver";
inline constexpr const char* kDeliverSignature = "(ts)";

inline constexpr const char* kBytesMessage = "telvar:bytes";
inline constexpr const char* kBytesSignature = "(tday)";

inline constexpr const char* kInitSignature = "(t)";

// The kinds of kDeliverMessage entries; `id` is a call id, or a channel id
// for Channel.
enum class Delivery : std::uint32_t {
    Resolve = 0,  // value: the answer
    Reject = 2,   // value: the rejection text
    Forget = 3,   // the call will never be answered; value: null
    Channel = 4,  // value: the channel message
};

inline constexpr std::uint64_t document_id(std::uint32_t process_serial, std::uint32_t counter) {
    return (static_cast<std::uint64_t>(process_serial) << 32) | counter;
}

}  // namespace telvar::shell::wire
