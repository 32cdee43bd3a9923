// What pages hand the desktop facilities: notification options and
// addresses to open. Never crashes; an accepted options record has only
// texts where the Notify call takes them; an address passes the program's
// scope only when it is a web, mail or telephone address asked for without
// a program.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "bridge/permission_set.hpp"
#include "desktop/notifications.hpp"
#include "desktop/opener.hpp"

namespace {

bool starts_with_allowed_scheme(const std::string& url) {
    for (const char* prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const auto set = telvar::bridge::build_permission_set();
    static const std::vector<const telvar::bridge::Scope*> scopes{&set.facility_scopes.at("opener")};

    const std::string url = in.ConsumeRandomLengthString(256);
    std::optional<std::string> with;
    if (in.ConsumeBool()) with = in.ConsumeRandomLengthString(32);
    const bool allowed = telvar::desktop::url_allowed(scopes, url, with);
    if (allowed && (with || !starts_with_allowed_scheme(url))) std::abort();

    const auto options = nlohmann::json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
    if (options.is_discarded()) return 0;
    auto read = telvar::desktop::read_notification_options(options);
    if (!read) return 0;
    if (!options.is_object()) std::abort();
    auto call = telvar::desktop::build_notify_call(read.value(), "TELVAR", "telvar", "com.telvar.app");
    const auto title = options.find("title");
    if (title != options.end() && title->is_string() && call.summary != title->get<std::string>()) std::abort();
    return 0;
}
