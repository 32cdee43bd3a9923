// The `image` page facility: images as resources of the calling web view's
// table, for menus and tray icons to use.
//   new        {width, height, rgba?}  RGBA bytes as the call's body (or `rgba`)  -> rid
//   from_bytes {bytes?}                encoded bytes as the body (or `bytes`)     -> rid
//   from_path  {path}                                                             -> rid
//   rgba       {rid}                   -> the RGBA bytes, as a raw answer
//   size       {rid}                   -> {width, height}
#include "bridge/resource_table.hpp"
#include "shell/app.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/image.hpp"
#include "shell/page_quota.hpp"
#include "shell/task_pool.hpp"

namespace telvar::shell {

namespace {

using bridge::ArgType;
using nlohmann::json;

// A JSON integer of any size as int64; values beyond it only need to fail
// the size check.
std::int64_t int_arg(const json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
    }
    return value.get<std::int64_t>();
}

// The call's raw body, else the named Bytes argument.
std::optional<std::vector<std::uint8_t>> bytes_of(PageCommand& call, const char* name) {
    if (call.body) return std::move(*call.body);
    if (call.args.contains(name) && !call.args[name].is_null()) return bridge::parse_bytes(call.args[name]);
    return std::nullopt;
}

void answer_new_image(PageCommand& call, ImageResult<Image> image) {
    if (!image) {
        call.responder.reject(image.error().message());
        return;
    }
    // The page's share of images and pixels, given back with the image.
    const auto quota = PageQuota::of(call.resources);
    const std::uint64_t pixels = static_cast<std::uint64_t>(image->width) * static_cast<std::uint64_t>(image->height);
    auto counted = quota->take(PageQuota::Counter::Images, 1, kMaxPageImages);
    if (!counted) {
        call.responder.reject(ImageError(ImageError::Kind::PageImagesFull, "").message());
        return;
    }
    auto sized = quota->take(PageQuota::Counter::ImagePixels, pixels, kMaxPageImagePixels);
    if (!sized) {
        call.responder.reject(ImageError(ImageError::Kind::PagePixelsFull, std::to_string(pixels)).message());
        return;
    }
    std::shared_ptr<Image> made(new Image(std::move(image).value()),
                                [charges = std::make_pair(std::move(counted), std::move(sized))](Image* p) { delete p; });
    auto rid = call.resources->add(std::move(made));
    if (!rid) {
        call.responder.reject(rid.error());
        return;
    }
    call.responder.resolve(json(rid.value()));
}

// Decoding may take a while, and a page may ask for many: the creating
// commands run on a small pool of their own, so that a flood of them holds
// up only the page's own image work.
TaskPool& image_pool() {
    static TaskPool* pool = new TaskPool(2);  // leaked like the shared pool: tasks may outlive exit
    return *pool;
}

CommandDef async(std::vector<bridge::ArgSpec> args, CommandHandler handler) {
    return {std::move(args), true, std::move(handler), &image_pool()};
}
CommandDef sync(std::vector<bridge::ArgSpec> args, CommandHandler handler) {
    return {std::move(args), false, std::move(handler)};
}

}  // namespace

Result<std::shared_ptr<Image>> image_resource(const PageCommand& call, const json& rid_value) {
    auto rid = bridge::resource_id_from_json(rid_value);
    if (!rid) return Failure{rid.error()};
    return call.resources->get<Image>(rid.value());
}

Facility image_facility() {
    Facility f("image");
    f.commands["new"] = async({{"width", ArgType::Integer}, {"height", ArgType::Integer}, {"rgba", ArgType::Bytes, false}},
                              [](AppHandle&, PageCommand& call) {
                                  auto rgba = bytes_of(call, "rgba");
                                  if (!rgba) {
                                      call.responder.reject(
                                          "missing image data: send the RGBA bytes as the call's body or as `rgba`");
                                      return;
                                  }
                                  answer_new_image(call, image_from_rgba(std::move(*rgba), int_arg(call.args["width"]),
                                                                         int_arg(call.args["height"])));
                              });
    f.commands["from_bytes"] = async({{"bytes", ArgType::Bytes, false}}, [](AppHandle&, PageCommand& call) {
        auto bytes = bytes_of(call, "bytes");
        if (!bytes) {
            call.responder.reject("missing image data: send the encoded bytes as the call's body or as `bytes`");
            return;
        }
        answer_new_image(call, decode_image(*bytes));
    });
    f.commands["from_path"] = async({{"path", ArgType::String}}, [](AppHandle&, PageCommand& call) {
        answer_new_image(call, read_image_file(call.args["path"].get<std::string>()));
    });
    f.commands["rgba"] = async({{"rid", ArgType::Any}}, [](AppHandle&, PageCommand& call) {
        auto image = image_resource(call, call.args["rid"]);
        if (!image) {
            call.responder.reject(image.error());
            return;
        }
        call.responder.resolve_bytes(image.value()->rgba);
    });
    f.commands["size"] = sync({{"rid", ArgType::Any}}, [](AppHandle&, PageCommand& call) {
        auto image = image_resource(call, call.args["rid"]);
        if (!image) {
            call.responder.reject(image.error());
            return;
        }
        call.responder.resolve(json{{"width", image.value()->width}, {"height", image.value()->height}});
    });
    return f;
}

}  // namespace telvar::shell
