/*
 * Looks for a render node this process may both read and write and, when none is found, sets
 * whichever of two environment variables is still unset.
 */
#include "shell/renderer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace telvar::shell {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
    std::error_code error;
    // A directory that cannot be opened sets error and gives an end iterator, so the answer is
    // false.
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

void choose_renderer_environment() {
    const bool dmabuf_chosen = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
    const bool gdk_gl_chosen = std::getenv("GDK_GL") != nullptr;
    if ((dmabuf_chosen && gdk_gl_chosen) || has_gpu_render_node()) return;
    if (!dmabuf_chosen) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gdk_gl_chosen) setenv("GDK_GL", "disable", 0);
}

}  // namespace telvar::shell
