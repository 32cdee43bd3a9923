// A Wayland client for the tests, standing in for another application that
// has the focus. It maps a small window and prints, one line per event:
//   "mapped"                      its window has its first buffer
//   "activated" / "deactivated"   the compositor made its window the active
//                                 one or took that away (xdg_toplevel state)
//   "enter" / "leave"             the keyboard focus, where the seat has a keyboard
//   "token <text>"                an xdg-activation token, asked for with the
//                                 serial of each key pressed in the window, as a
//                                 launcher that the user just used would
// It runs until it is killed or the compositor goes.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

// Passed as user data to the listeners that need state. It lives on main's stack, which works
// because the callbacks run only inside main's roundtrip and dispatch calls. A global that the
// compositor does not offer stays null.
struct Probe {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* wm_base = nullptr;
    xdg_activation_v1* activation = nullptr;
    wl_surface* surface = nullptr;
    wl_keyboard* keyboard = nullptr;
    // Set by the first xdg_surface configure; main waits for it before attaching a buffer.
    bool configured = false;
    // The last state reported, so that repeated configures print nothing.
    bool activated = false;
};

void on_token_done(void*, xdg_activation_token_v1* token, const char* text);
const xdg_activation_token_v1_listener token_listener = {on_token_done};

// Sends the request and returns; the answer reaches on_token_done in a later dispatch. Without
// xdg-activation no token line is printed. Serial and surface must be set before the commit, which
// ends the description of the token.
void ask_token(Probe* p, uint32_t serial) {
    if (p->activation == nullptr) return;
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(p->activation);
    xdg_activation_token_v1_add_listener(token, &token_listener, p);
    xdg_activation_token_v1_set_serial(token, serial, p->seat);
    xdg_activation_token_v1_set_surface(token, p->surface);
    xdg_activation_token_v1_commit(token);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output to a pipe is block-buffered, so without the flush a waiting test would not
    // see the line in time.
    std::fflush(stdout);
}

// Runs once per advertised global during the roundtrip in main. Only the first seat is kept, so
// keyboard and token serials belong to the same seat. Its version 5 covers the keyboard release
// request (version 3) and repeat_info events (version 4).
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* p = static_cast<Probe*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        p->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        p->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && p->seat == nullptr)
        p->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        p->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        p->activation =
            static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
// Events without a use still need a handler, because libwayland aborts when an event meets a null
// listener entry.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

// A client that does not answer pings may be treated as hanging by the compositor.
void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wm_base_listener = {on_ping};

void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    // The acknowledgement has to come before the commit that attaches the first buffer.
    xdg_surface_ack_configure(surface, serial);
    static_cast<Probe*>(data)->configured = true;
}
const xdg_surface_listener surface_listener = {on_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, int32_t, int32_t, wl_array* states) {
    auto* p = static_cast<Probe*>(data);
    bool active = false;
    const auto* state = static_cast<const uint32_t*>(states->data);
    // The array's size is in bytes: 8 bytes hold two states. The suggested width and height are
    // ignored, so the window keeps its own size.
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
        if (state[i] == XDG_TOPLEVEL_STATE_ACTIVATED) active = true;
    // Both start as false, so an inactive first configure is silent and "deactivated" can only
    // follow an "activated".
    if (active == p->activated) return;
    p->activated = active;
    say(active ? "activated" : "deactivated");
}
// A close request is ignored, so the compositor's close binding does not end the probe.
void on_toplevel_close(void*, xdg_toplevel*) {}
const xdg_toplevel_listener toplevel_listener = {on_toplevel_configure, on_toplevel_close};

void on_token_done(void*, xdg_activation_token_v1* token, const char* text) {
    say(std::string("token ") + text);
    // A token object serves one request; the next key press creates a new one.
    xdg_activation_token_v1_destroy(token);
}

void on_capabilities(void* data, wl_seat* seat, uint32_t capabilities);
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener = {on_capabilities, on_seat_name};

// The descriptor belongs to the client once received; closing it keeps repeated keymaps from using
// up descriptors.
void on_keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { say("enter"); }
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) { say("leave"); }
void on_key(void* data, wl_keyboard*, uint32_t serial, uint32_t, uint32_t, uint32_t state) {
    // Only the press counts, so pressing and releasing one key asks for one token, not two.
    if (state == WL_KEYBOARD_KEY_STATE_PRESSED) ask_token(static_cast<Probe*>(data), serial);
}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}
// The entries are positional and must keep the order of the protocol's events.
const wl_keyboard_listener keyboard_listener = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

// The seat has a keyboard only while one is connected (for a headless
// compositor: a virtual one).
void on_capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto* p = static_cast<Probe*>(data);
    const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    // Each event carries the full set of capabilities, so the null checks keep a repeated one from
    // creating a second keyboard.
    if (keyboard && p->keyboard == nullptr) {
        p->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(p->keyboard, &keyboard_listener, p);
    } else if (!keyboard && p->keyboard != nullptr) {
        wl_keyboard_release(p->keyboard);
        // Cleared so that a keyboard connected later gets a new object and listener.
        p->keyboard = nullptr;
    }
}

// A buffer of one colour, from an anonymous shared-memory file.
wl_buffer* solid_buffer(wl_shm* shm, int width, int height) {
    // Four bytes per pixel: 400 by 300 gives a stride of 1600 and a size of 480000 bytes.
    const int stride = width * 4;
    const int size = stride * height;
    const int fd = memfd_create("wayland-probe", MFD_CLOEXEC);
    // A new memfd is empty; it must have its full size before it is mapped and written.
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) return nullptr;
    // The same value in each byte gives mid grey; XRGB ignores the fourth byte.
    std::memset(pixels, 0x80, size);
    // The pixels stay in the file, which the compositor maps through the descriptor.
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
    // request was queued, so both can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Probe p;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &p);
    // Returns after the compositor has announced its current globals, so a null member below means
    // that it is not offered.
    wl_display_roundtrip(display);
    if (p.compositor == nullptr || p.shm == nullptr || p.wm_base == nullptr) {
        std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(p.wm_base, &wm_base_listener, &p);
    // The seat is optional: without one the window still maps, but no focus or token lines appear.
    if (p.seat != nullptr) wl_seat_add_listener(p.seat, &seat_listener, &p);
    p.surface = wl_compositor_create_surface(p.compositor);
    xdg_surface* surface = xdg_wm_base_get_xdg_surface(p.wm_base, p.surface);
    xdg_surface_add_listener(surface, &surface_listener, &p);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, &p);
    xdg_toplevel_set_title(toplevel, "wayland-probe");
    xdg_toplevel_set_app_id(toplevel, "wayland-probe");
    // A commit without a buffer asks for the first configure; attaching one before that is a
    // protocol error.
    wl_surface_commit(p.surface);
    while (!p.configured && wl_display_dispatch(display) != -1) {
    }
    wl_buffer* buffer = solid_buffer(p.shm, 400, 300);
    if (buffer == nullptr) return 1;
    wl_surface_attach(p.surface, buffer, 0, 0);
    wl_surface_commit(p.surface);
    // At this point the commit is only queued; the next dispatch sends it to the compositor.
    say("mapped");
    // Each call blocks for events and runs the listeners. It returns -1 once the connection is
    // lost, which counts as a normal end.
    while (wl_display_dispatch(display) != -1) {
    }
    return 0;
}
