#include "app/updater_facility.hpp"

#include <cmath>
#include <limits>

#include "app/package_type.hpp"
#include "app/program_installer.hpp"
#include "app/update_tasks.hpp"
#include "bridge/resource_table.hpp"
#include "bridge/texts.hpp"
#include "shell/app.hpp"
#include "update/date_time.hpp"
#include "update/installed_program.hpp"

namespace telvar::app {
namespace {

using nlohmann::json;
namespace texts = bridge::texts;

std::string json_kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a number";
    }
}

// A page's value in an error text: its JSON, cut short.
std::string shown(const json& value) {
    constexpr std::size_t kMax = 40;
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

bool given(const json& args, const char* key) { return args.contains(key) && !args.at(key).is_null(); }

// [[name, value], ...], each checked as an HTTP header.
Result<update::HeaderList> read_header_pairs(std::string_view command, const json& args) {
    update::HeaderList headers;
    if (!given(args, "headers")) return headers;
    const json& list = args.at("headers");
    constexpr std::string_view kExpected = "an array of [name, value] pairs of strings";
    if (!list.is_array()) return Failure{texts::wrong_argument_type(command, "headers", kExpected, json_kind(list))};
    for (const json& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return Failure{texts::wrong_argument_type(command, "headers", kExpected, "the element " + shown(pair))};
        const auto& name = pair[0].get_ref<const std::string&>();
        const auto& value = pair[1].get_ref<const std::string&>();
        if (auto error = update::header_error(name, value)) return Failure{std::move(*error)};
        headers.emplace_back(name, value);
    }
    return headers;
}

// Milliseconds, rounded up; 0 becomes 1 so that it still limits.
Result<std::optional<std::chrono::milliseconds>> read_timeout(std::string_view command, const json& args) {
    if (!given(args, "timeout")) return std::optional<std::chrono::milliseconds>();
    const json& value = args.at("timeout");
    const double ms = value.is_number() ? value.get<double>() : -1;
    if (!std::isfinite(ms) || ms < 0)
        return Failure{texts::wrong_argument_type(command, "timeout", "a number of milliseconds", json_kind(value))};
    constexpr double kMax = static_cast<double>(std::numeric_limits<long>::max() / 2);
    const auto whole = static_cast<std::int64_t>(std::ceil(std::min(ms, kMax)));
    return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(std::max<std::int64_t>(whole, 1)));
}

template <class T>
Result<std::shared_ptr<T>> lookup(const bridge::ResourceTable& table, const json& args, const char* key) {
    auto rid = bridge::resource_id_from_json(args.at(key));
    if (!rid) return Failure{rid.error()};
    return table.get<T>(rid.value());
}

// What the page asked for, as the update check reads it.
Result<update::UpdateChecker, std::string> make_checker(const shell::AppHandle& app, const CheckOptions& options) {
    const auto& context = app.context();
    auto version = net::Version::parse(context.version);
    if (!version) return Failure{version.error()};
    const json settings = context.facility_settings ? context.facility_settings("updater") : json(nullptr);
    auto checker =
        update::make_update_checker(settings, version.value(), package_type(), update::InstalledFileSource::current());
    if (!checker) return Failure{checker.error().message()};
    checker->headers = options.headers;
    checker->timeout = options.timeout;
    checker->proxy = options.proxy;
    checker->platform_override = options.target;
    checker->allow_downgrades = options.allow_downgrades;
    return std::move(checker).value();
}

struct Downloaded {
    update::AvailableUpdate update;  // the copy the download used
    update::PackageBytes bytes;
};

// The download of a copy of the stored update, events sent over the
// page's channel in the order of the pieces.
Result<Downloaded, std::string> download(shell::PageCommand& call, const char* command) {
    auto options = read_download_options(command, call.args);
    if (!options) return Failure{options.error()};
    auto stored = lookup<update::AvailableUpdate>(*call.resources, call.args, "rid");
    if (!stored) return Failure{stored.error()};
    update::AvailableUpdate update = *stored.value();
    for (auto& header : options->headers) update.headers.push_back(std::move(header));
    update.timeout = options->timeout;

    const shell::PageChannel channel = call.channel ? call.channel(call.args.at("onEvent")) : shell::PageChannel{};
    bool started = false;
    auto bytes = update::download_and_verify(
        update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            if (!started) {
                started = true;
                channel.send({{"event", "Started"}, {"data", {{"contentLength", total ? json(*total) : json()}}}});
            }
            channel.send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        },
        [&] { channel.send({{"event", "Finished"}}); });
    if (!bytes) return Failure{bytes.error().message()};
    return Downloaded{std::move(update), std::move(bytes).value()};
}

void check(shell::AppHandle& app, shell::PageCommand& call) {
    auto options = read_check_options(call.args);
    if (!options) return call.responder.reject(options.error());
    auto checker = make_checker(app, options.value());
    if (!checker) return call.responder.reject(checker.error());
    auto found = update::check_for_update(checker.value());
    if (!found) return call.responder.reject(found.error().message());
    if (!found->has_value()) return call.responder.resolve(nullptr);

    auto update = std::make_shared<update::AvailableUpdate>(std::move(**found));
    // The stored update keeps this call's headers and proxy, not its time limit.
    update->timeout.reset();
    auto rid = call.resources->add(update);
    if (!rid) return call.responder.reject(rid.error());
    auto summary = update_summary(rid.value(), *update);
    if (!summary) {
        (void)call.resources->close(rid.value());
        return call.responder.reject(summary.error());
    }
    call.responder.resolve(std::move(summary).value());
}

void download_command(shell::AppHandle&, shell::PageCommand& call) {
    auto downloaded = download(call, "download");
    if (!downloaded) return call.responder.reject(downloaded.error());
    auto rid = call.resources->add(std::make_shared<UpdateBytes>(UpdateBytes{std::move(downloaded->bytes)}));
    if (!rid) return call.responder.reject(rid.error());
    call.responder.resolve(rid.value());
}

void install(const update::Installer& installer, shell::PageCommand& call) {
    auto update = lookup<update::AvailableUpdate>(*call.resources, call.args, "updateRid");
    if (!update) return call.responder.reject(update.error());
    auto bytes_rid = bridge::resource_id_from_json(call.args.at("bytesRid"));
    if (!bytes_rid) return call.responder.reject(bytes_rid.error());
    auto bytes = call.resources->get<UpdateBytes>(bytes_rid.value());
    if (!bytes) return call.responder.reject(bytes.error());
    // On failure the bytes stay for another try.
    auto installed = installer(bytes.value()->bytes, *update.value());
    if (!installed) return call.responder.reject(installed.error().message());
    (void)call.resources->close(bytes_rid.value());
    call.responder.resolve(nullptr);
}

void download_and_install(const update::Installer& installer, shell::PageCommand& call) {
    auto downloaded = download(call, "download_and_install");
    if (!downloaded) return call.responder.reject(downloaded.error());
    // Nothing goes into the table.
    auto installed = installer(downloaded->bytes, downloaded->update);
    if (!installed) return call.responder.reject(installed.error().message());
    call.responder.resolve(nullptr);
}

}  // namespace

Result<CheckOptions> read_check_options(const json& args) {
    CheckOptions options;
    auto headers = read_header_pairs("check", args);
    if (!headers) return Failure{headers.error()};
    for (auto& [name, value] : headers.value()) {
        std::erase_if(options.headers, [&](const auto& earlier) {
            return update::find_header({earlier}, name).has_value();
        });
        options.headers.emplace_back(std::move(name), std::move(value));
    }
    auto timeout = read_timeout("check", args);
    if (!timeout) return Failure{timeout.error()};
    options.timeout = timeout.value();
    if (given(args, "proxy")) {
        auto proxy = net::Url::parse(args.at("proxy").get<std::string>());
        if (!proxy) return Failure{proxy.error()};
        options.proxy = proxy->href();
    }
    if (given(args, "target")) options.target = args.at("target").get<std::string>();
    if (given(args, "allowDowngrades")) options.allow_downgrades = args.at("allowDowngrades").get<bool>();
    return options;
}

Result<DownloadOptions> read_download_options(std::string_view command, const json& args) {
    DownloadOptions options;
    auto headers = read_header_pairs(command, args);
    if (!headers) return Failure{headers.error()};
    options.headers = std::move(headers).value();
    auto timeout = read_timeout(command, args);
    if (!timeout) return Failure{timeout.error()};
    options.timeout = timeout.value();
    return options;
}

Result<json> update_summary(std::uint32_t rid, const update::AvailableUpdate& update) {
    json date = nullptr;
    if (update.date) {
        auto text = update::try_format_rfc3339(*update.date);
        if (!text) return Failure{std::string("Failed to format date")};
        date = std::move(*text);
    }
    return json{
        {"rid", rid},
        {"currentVersion", update.current_version},
        {"version", update.version},
        {"date", std::move(date)},
        {"body", update.notes ? json(*update.notes) : json(nullptr)},
        // Objects of nlohmann::json keep their keys in sorted byte order.
        {"rawJson", update.raw_json},
    };
}

shell::Facility updater_facility(update::Installer installer) {
    using bridge::ArgType;
    shell::Facility f("updater");
    f.init = [](shell::AppHandle&, const json& settings) -> Status<> {
        auto read = update::read_updater_settings(settings);
        if (!read) return Failure{read.error().message()};
        return Ok{};
    };
    const std::vector<bridge::ArgSpec> check_args{{"headers", ArgType::Array, false},
                                                  {"timeout", ArgType::Number, false},
                                                  {"proxy", ArgType::String, false},
                                                  {"target", ArgType::String, false},
                                                  {"allowDowngrades", ArgType::Bool, false}};
    const std::vector<bridge::ArgSpec> download_args{{"rid", ArgType::Any},
                                                     {"onEvent", ArgType::Channel},
                                                     {"headers", ArgType::Array, false},
                                                     {"timeout", ArgType::Number, false}};
    const std::vector<bridge::ArgSpec> install_args{{"updateRid", ArgType::Any}, {"bytesRid", ArgType::Any}};
    f.commands["check"] = update_command(check_args, check);
    f.commands["download"] = update_command(download_args, download_command);
    f.commands["install"] = update_command(
        install_args, [installer](shell::AppHandle&, shell::PageCommand& call) { install(installer, call); });
    f.commands["download_and_install"] =
        update_command(download_args, [installer](shell::AppHandle&, shell::PageCommand& call) {
            download_and_install(installer, call);
        });
    return f;
}

shell::Facility updater_facility() { return updater_facility(program_installer()); }

}  // namespace telvar::app
