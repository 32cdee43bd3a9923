// Which of WebKit's renderers the web views use, decided once before GTK
// and WebKit start.
#pragma once

#include <filesystem>

namespace telvar::shell {

// Whether a GPU render node (DRM "renderD*") that this user may open
// exists under `dri_dir`.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Without a GPU render node every GL context is Mesa's software renderer,
// which only costs: WebKit's DMA-BUF renderer then runs software GL in the
// web process and the UI process (about 90 MiB, and time at start-up), and
// GDK loads the GL driver while it opens the display (about 100 ms), yet
// both draw nothing that WebKit's shared-memory path and cairo do not. So
// without a render node the program turns both off, unless the user has
// decided with WEBKIT_DISABLE_DMABUF_RENDERER or GDK_GL. WebGL is not
// affected: the web process makes its own GL contexts.
//
// Changes the environment: call it before any other thread exists.
void choose_renderer_environment();

}  // namespace telvar::shell
