#include "shell/app.hpp"

#include <cxxabi.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/startup_trace.hpp"
#include "bridge/gate.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"
#include "shell/exit_triggers.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/session_bus.hpp"
#include "shell/task_pool.hpp"

namespace telvar::shell {

void fatal(std::string_view message, int status) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    exit_now(status);
}

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // WebKit's and GTK's static destructors are not meant to run while
    // their threads are alive; the exit hooks have already run.
    _exit(status);
}

namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

std::string make_invoke_key() {
    // 128 bits from the kernel's CSPRNG (getrandom waits until it is
    // seeded), as hex; made once per run.
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fatal(std::string("the random number generator could not be read: ") + std::strerror(errno));
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

}  // namespace

// ---- AppHandle ---------------------------------------------------------------

const Context& AppHandle::context() const { return core_->ctx; }

std::shared_ptr<void> AppHandle::state_by_type(const std::type_info& type) const {
    auto it = core_->states.find(std::type_index(type));
    if (it == core_->states.end()) fatal("state not managed for type '" + type_name(type) + "'");
    return it->second;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    // The window table belongs to the GUI thread; a handle is only a name,
    // so off the GUI thread we hand out the name and let requests find it.
    if (on_gui_thread() && !core_->find(label)) return std::nullopt;
    return Window(core_, std::string(label));
}

Result<Window> AppHandle::create_window(const WindowDesc& desc) const { return core_->create_window(desc); }

std::vector<std::string> AppHandle::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : core_->windows) labels.push_back(label);
    return labels;
}

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
    core_->events->emit(event, payload);
}

void AppHandle::emit_to(const std::string& target, const std::string& event, const nlohmann::json& payload) const {
    core_->events->emit_to(target, event, payload);
}

std::uint64_t AppHandle::listen(const std::string& event, std::function<void(const nlohmann::json&)> handler) const {
    return core_->events->listen_native(event, std::move(handler));
}

void AppHandle::unlisten(std::uint64_t id) const { core_->events->unlisten_native(static_cast<std::uint32_t>(id)); }

void AppHandle::exit(int status) const { core_->request_exit(status, false); }
void AppHandle::restart() const {
    if (on_gui_thread()) {
        core_->restart_requested.store(true);
        core_->finish();
    }
    core_->request_exit(0, true);
    // The caller is a task whose page call is never answered: the process
    // ends under it.
    for (;;) pause();
}

void AppHandle::set_download_notifier(DownloadNotifier notifier) const {
    core_->download_notifier = std::move(notifier);
}

void AppHandle::spawn(std::function<void()> task) const { TaskPool::shared().spawn(std::move(task)); }

// ---- Core ---------------------------------------------------------------------

Core::Core(Context context) : ctx(std::move(context)), invoke_key(make_invoke_key()) {}

Core::~Core() = default;

WebviewEntry* Core::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

const Facility* Core::find_facility(std::string_view name) const {
    for (const auto& f : facilities)
        if (f.name == name) return &f;
    return nullptr;
}

void Core::request_exit(int status, bool restart) {
    exit_status.store(status);
    if (restart) restart_requested.store(true);
    exit_requested.store(true);
    auto self = shared_from_this();
    if (!post_to_gui([self] { g_main_loop_quit(self->loop); })) {
        // The loop is gone: do the clean-up here and now.
        self->finish();
    }
}

void Core::finish() {
    static std::atomic<bool> finishing{false};
    if (finishing.exchange(true)) {
        // A second exit path (another thread) waits for the first one.
        for (;;) pause();
    }
    close_gui_queue();
    AppHandle app = handle();
    for (auto& f : facilities)
        if (f.on_exit) f.on_exit(app);
    // The icons live until the process ends; their files go now.
    for (auto& tray : tray_icons) tray->remove_icon_file();
    if (restart_requested.load()) {
        // The exit hooks have run (the single-instance name is free), so
        // the program started now becomes the running instance.
        if (ctx.restart_program) ctx.restart_program();
        exit_now(0);
    }
    exit_now(exit_status.load());
}

std::vector<std::string> Core::startup_scripts() const {
    // Order: the shell's bridge scripts, then the facilities' scripts, then
    // the program's page scripts; a web view's own scripts come last.
    std::vector<std::string> scripts = bridge_scripts(invoke_key);
    for (const auto& f : facilities)
        for (const auto& s : f.scripts) scripts.push_back(s);
    for (auto s : ctx.page_scripts) scripts.emplace_back(s);
    return scripts;
}

const std::vector<std::unique_ptr<WebKitUserScript, Core::UserScriptUnref>>& Core::startup_user_scripts() {
    if (startup_user_scripts_.empty()) {
        for (const auto& source : startup_scripts()) {
            startup_user_scripts_.emplace_back(webkit_user_script_new(source.c_str(),
                                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                      nullptr, nullptr));
        }
    }
    return startup_user_scripts_;
}

// ---- AppBuilder -------------------------------------------------------------

struct AppBuilder::Description {
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    CommandDispatcher dispatcher;
    std::vector<Facility> facilities;
    std::vector<WindowEventListener> window_listeners;
    SetupStep setup;
};

AppBuilder::AppBuilder() : desc_(std::make_unique<Description>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

void AppBuilder::manage_erased(const std::type_info& type, std::shared_ptr<void> state) {
    if (!desc_->states.emplace(std::type_index(type), std::move(state)).second)
        fatal("state for type '" + type_name(type) + "' is already being managed");
}

AppBuilder& AppBuilder::set_command_dispatcher(CommandDispatcher dispatcher) {
    desc_->dispatcher = std::move(dispatcher);
    return *this;
}
AppBuilder& AppBuilder::add_facility(Facility facility) {
    desc_->facilities.push_back(std::move(facility));
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
    desc_->window_listeners.push_back(std::move(listener));
    return *this;
}
AppBuilder& AppBuilder::set_setup(SetupStep setup) {
    desc_->setup = std::move(setup);
    return *this;
}

Result<App> AppBuilder::build(Context context) {
    mark_gui_thread();
    auto core = std::make_shared<Core>(std::move(context));
    core->states = std::move(desc_->states);
    core->dispatcher = std::move(desc_->dispatcher);
    core->window_listeners = std::move(desc_->window_listeners);
    core->setup = std::move(desc_->setup);
    core->loop = g_main_loop_new(nullptr, FALSE);
    core->events = std::make_unique<EventBus>();
    core->origins = std::make_unique<bridge::OriginClassifier>(core->ctx.frontend_url);
    // The shell's own facilities first, then the program's, in order.
    core->facilities = builtin_facilities();
    for (auto& f : desc_->facilities) core->facilities.push_back(std::move(f));
    AppHandle app = core->handle();

    // 1. The claims: whether this process runs at all, before anything else.
    for (const auto& f : core->facilities) {
        if (!f.claim) continue;
        if (auto status = f.claim(app); !status)
            return Failure{"facility " + f.name + " failed to initialise: " + status.error()};
    }

    // 2. The shared bus connection, before GTK and WebKit take it for
    // themselves; it waits only where no claim has just seen the bus answer.
    open_shared_session_bus();
    startup_trace::mark("session-bus");

    // 3. GTK and the web context. The Wayland app_id and the X11 WM_CLASS
    // come from the program name: both name the desktop entry, so docks tie
    // the window to it.
    if (!core->ctx.identifier.empty()) g_set_prgname(core->ctx.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return Failure{std::string("Failed to initialize gtk backend!: cannot open display ") +
                       (display && *display ? display : "(DISPLAY is not set)")};
    }
    if (!core->ctx.identifier.empty()) gdk_set_program_class(core->ctx.identifier.c_str());
    startup_trace::mark("gtk-init");
    if (auto status = init_web_context(*core); !status) return Failure{status.error()};
    startup_trace::mark("web-context");

    // 4. The facilities; the windows and their load come with the set-up step.
    for (const auto& f : core->facilities) {
        if (!f.init) continue;
        nlohmann::json settings = core->ctx.facility_settings ? core->ctx.facility_settings(f.name) : nullptr;
        if (auto status = f.init(app, settings); !status)
            return Failure{"facility " + f.name + " failed to initialise: " + status.error()};
    }
    startup_trace::mark("facilities");
    return App(core);
}

void App::run() {
    auto core = core_;
    watch_exit_triggers(core);
    post_to_gui([core] {
        if (!core->setup) return;
        AppHandle app = core->handle();
        if (auto status = core->setup(app); !status)
            fatal("Failed to setup app: error encountered during setup hook: " + status.error());
    });
    g_main_loop_run(core->loop);
    core->finish();
}

}  // namespace telvar::shell
