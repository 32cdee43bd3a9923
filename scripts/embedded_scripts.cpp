#include "embedded_scripts.hpp"

#include <gio/gio.h>

#include <string>

extern "C" GResource* telvar_scripts_get_resource(void);

namespace telvar::scripts {

Result<std::string_view> embedded(std::string_view name) {
    const std::string path = "/com/telvar/app/scripts/" + std::string(name);
    GError* error = nullptr;
    // Lookups of a static resource return a view of the program's own data,
    // not a copy; keeping the GBytes alive is unnecessary for that reason,
    // and releasing it leaves the data in place.
    GBytes* bytes = g_resource_lookup_data(telvar_scripts_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                           &error);
    if (!bytes) {
        std::string message = "page script " + std::string(name) + " is missing: " + error->message;
        g_error_free(error);
        return Failure{message};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    g_bytes_unref(bytes);
    return std::string_view(data, size);
}

}  // namespace telvar::scripts
