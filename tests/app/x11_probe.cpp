// Looks at and pokes the X windows of another process, as a window manager
// or a user would, for the window tests:
//   x11_probe find PID [SECONDS]       id of PID's top-level client window (waits up to SECONDS, 10 by default)
//   x11_probe props WID                mapped=, width=, height=, x=, y=, title=, decorations=, min=WxH,
//                                      startup_id= (_NET_STARTUP_ID); status 1 when the window does not exist
//   x11_probe delete WID               sends WM_DELETE_WINDOW (the window manager's close)
//   x11_probe resize WID W H           asks the X server for another size
//   x11_probe move WID X Y             asks the X server for another position
//   x11_probe unfocus WID              gives the keyboard back to the window under the pointer
//   x11_probe late-maximize WID W H    maximises as window managers do that send the new
//                                      geometry first and the state 300 ms later
//   x11_probe ctrl-key WID KEYSYM      sends Ctrl with the key that carries KEYSYM in any layout group,
//                                      as the active group reads it (XTEST would reset the layouts)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Windows of other clients may vanish while we look at them (tests run in
// parallel); such errors are ignored instead of ending the probe.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool window_pid(Display* d, Window w, long& pid) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, atom(d, "_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success || !data) return false;
    pid = count ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : -1;
    XFree(data);
    return count > 0;
}

bool has_wm_name(Display* d, Window w) {
    char* name = nullptr;
    if (!XFetchName(d, w, &name)) return false;
    XFree(name);
    return true;
}

// GTK puts _NET_WM_PID on its small client-leader window; the top-level
// windows name that leader in WM_CLIENT_LEADER. The main window is the
// largest titled window of the process (a tray fallback icon is small).
Window client_leader(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window leader = 0;
    if (XGetWindowProperty(d, w, atom(d, "WM_CLIENT_LEADER"), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success && data && count == 1)
        leader = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return leader;
}

void collect(Display* d, Window root, std::vector<Window>& all) {
    Window parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        all.push_back(children[i]);
        collect(d, children[i], all);
    }
    if (children) XFree(children);
}

Window find(Display* d, long pid) {
    std::vector<Window> all;
    collect(d, DefaultRootWindow(d), all);
    std::vector<Window> leaders;
    for (Window w : all) {
        long p = -1;
        if (window_pid(d, w, p) && p == pid) leaders.push_back(w);
    }
    Window best = 0;
    long best_area = 100;  // larger than the 10 x 10 leader
    for (Window w : all) {
        long p = -1;
        const bool ours = (window_pid(d, w, p) && p == pid) ||
                          std::find(leaders.begin(), leaders.end(), client_leader(d, w)) != leaders.end();
        if (!ours || !has_wm_name(d, w)) continue;
        XWindowAttributes attrs{};
        XGetWindowAttributes(d, w, &attrs);
        const long area = static_cast<long>(attrs.width) * attrs.height;
        if (area > best_area) {
            best = w;
            best_area = area;
        }
    }
    return best;
}

bool props(Display* d, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) {
        std::fprintf(stderr, "x11_probe: no window %lu\n", w);
        return false;
    }
    char* name = nullptr;
    XFetchName(d, w, &name);
    std::printf("mapped=%d\nwidth=%d\nheight=%d\ntitle=%s\n", attrs.map_state == IsViewable ? 1 : 0, attrs.width,
                attrs.height, name ? name : "");
    if (name) XFree(name);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    std::printf("x=%d\ny=%d\n", x, y);
    // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom motif = atom(d, "_MOTIF_WM_HINTS");
    if (XGetWindowProperty(d, w, motif, 0, 5, False, motif, &type, &format, &count, &after, &data) == Success && data &&
        count >= 3) {
        auto* hints = reinterpret_cast<unsigned long*>(data);
        std::printf("decorations=%s\n", (hints[0] & 2) ? (hints[2] ? "on" : "off") : "default");
    } else {
        std::printf("decorations=default\n");
    }
    if (data) XFree(data);
    data = nullptr;
    if (XGetWindowProperty(d, w, atom(d, "_NET_STARTUP_ID"), 0, 256, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success && data && format == 8)
        std::printf("startup_id=%.*s\n", static_cast<int>(count), reinterpret_cast<const char*>(data));
    else
        std::printf("startup_id=\n");
    if (data) XFree(data);
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
        std::printf("min=%dx%d\n", hints.min_width, hints.min_height);
    else
        std::printf("min=none\n");
    return true;
}

void late_maximize(Display* d, Window w, int width, int height) {
    XMoveResizeWindow(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Atom states[] = {atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ")};
    XChangeProperty(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 2);
}

void send_delete(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(d, "WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
}

void send_ctrl_key(Display* d, Window w, const char* name) {
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.time = CurrentTime;
    e.xkey.state = ControlMask;  // group bits 0: the active (first) group
    e.xkey.keycode = code;
    e.xkey.same_screen = True;
    XSendEvent(d, w, True, KeyPressMask, &e);
    e.xkey.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, &e);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: x11_probe find PID | props WID | delete WID | resize WID W H | move WID X Y\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_probe: cannot open display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const std::string cmd = argv[1];
    if (cmd == "find") {
        const long pid = std::strtol(argv[2], nullptr, 10);
        const long seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 10;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        do {
            if (Window w = find(d, pid)) {
                std::printf("%lu\n", w);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        std::fprintf(stderr, "x11_probe: no window of process %ld within %ld s\n", pid, seconds);
        return 1;
    }
    const Window w = std::strtoul(argv[2], nullptr, 10);
    if (cmd == "props") {
        if (!props(d, w)) return 1;
    } else if (cmd == "delete") send_delete(d, w);
    else if (cmd == "resize" && argc == 5) XResizeWindow(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
    else if (cmd == "unfocus") XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    else if (cmd == "ctrl-key" && argc == 4) send_ctrl_key(d, w, argv[3]);
    else if (cmd == "move" && argc == 5) XMoveWindow(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
    else if (cmd == "late-maximize" && argc == 5) late_maximize(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
    else return 2;
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
