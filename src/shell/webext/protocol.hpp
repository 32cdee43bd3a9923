#pragma once
// Messages between the web-process extension and the UI-side transport.
// Both sides include this header; nothing here links WebKit.
//
// Page -> UI (WebKitUserMessage sent with webkit_web_page_send_message_to_view):
//   kDocumentMessage  "(t)"          a new main-frame document with its id
//   kCallMessage      kCallSignature one page call; the UI answers it with
//                                    webkit_user_message_send_reply and a
//                                    kReplyMessage, or never (a dropped call)
// UI -> page (webkit_web_view_send_message_to_page):
//   kChannelMessage   "(ts)"         document id, JSON array [[channel, message], ...]
//
// Document ids are unique per UI process: the high 32 bits are the web
// process's serial (handed over in the extension's initialisation data,
// kInitSignature), the low 32 bits count main-frame documents in it.

#include <cstdint>

namespace telvar::shell::wire {

inline constexpr const char* kDocumentMessage = "telvar:document";
inline constexpr const char* kDocumentSignature = "(t)";

inline constexpr const char* kCallMessage = "telvar:call";
// document id, main frame, frame URI, invoke key, command, JSON arguments,
// has body, body bytes
inline constexpr const char* kCallSignature = "(tbssssbay)";

inline constexpr const char* kReplyMessage = "telvar:reply";
// kind (ReplyKind), text (JSON text or error text), bytes
inline constexpr const char* kReplySignature = "(usay)";

inline constexpr const char* kChannelMessage = "telvar:channel";
inline constexpr const char* kChannelSignature = "(ts)";

inline constexpr const char* kInitSignature = "(t)";

enum class ReplyKind : std::uint32_t {
    Json = 0,   // text holds the JSON answer
    Bytes = 1,  // bytes hold the raw answer
    Error = 2,  // text holds the rejection text
};

// The name under which the extension defines the transport in every frame.
inline constexpr const char* kGlobalName = "__telvar_ipc__";

inline constexpr std::uint64_t document_id(std::uint32_t process_serial, std::uint32_t counter) {
    return (static_cast<std::uint64_t>(process_serial) << 32) | counter;
}

}  // namespace telvar::shell::wire
