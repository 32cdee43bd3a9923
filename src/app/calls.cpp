/*
 * Answers WebKit's capture requests in the main window from remembered answers, and asks the user
 * where there is none. A request from a foreign page is denied at once; one from the service's
 * page is allowed, denied or queued on a dialog's Prompt. The dialog's response records the
 * answer, starts a task that saves it, and settles the queued requests. Permission queries read
 * the same answers but open no dialog. The signal handlers and open prompts share one CallsState,
 * of which the saving task uses only the path and, under the mutex, the JSON to write.
 */
#include "app/calls.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/build_config.hpp"
#include "app/main_window.hpp"
#include "app/media_permissions.hpp"
#include "bridge/gate.hpp"
#include "desktop/config_store.hpp"
#include "shell/app.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::app {
namespace {

struct CallsState;

// One open dialog and every request that waits for its answer: a second
// request for the same kinds while the user has not answered joins it.
struct Prompt {
    // Prompt and state own each other while the dialog is open. Erasing the prompt in
    // on_prompt_response ends that cycle.
    std::shared_ptr<CallsState> state;
    std::vector<MediaKind> kinds;
    std::vector<shell::GObjectPtr<WebKitPermissionRequest>> requests;
    GtkWidget* dialog = nullptr;
};

struct CallsState {
    // Weak, so that the state held by the view's signal handlers does not keep the core alive.
    std::weak_ptr<shell::Core> core;
    // Left empty when the frontend has no usable origin; own_page then treats every page as
    // foreign.
    std::string own_origin;  // the service's origin, the key of its answers
    MediaAnswers answers;    // GUI thread
    std::vector<std::unique_ptr<Prompt>> prompts;
    // The newest answers to write, shared with the task that writes them.
    std::mutex save_mutex;
    // Guarded by save_mutex, unlike answers, which the saving task does not touch.
    nlohmann::json to_save;
    std::string path;
};

// Judges the address the view shows now, not the frame that made the request. A view without an
// address counts as foreign.
bool own_page(const CallsState& state, const net::Url& frontend, WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && bridge::classify_origin(frontend, uri) == bridge::PageOrigin::Own &&
           !state.own_origin.empty();
}

void save(const std::shared_ptr<CallsState>& state) {
    auto core = state->core.lock();
    if (!core) return;
    {
        // The GUI thread takes the snapshot, and the task writes whatever is newest when it runs.
        // If two answers come before either task starts, both tasks write the second snapshot, so
        // their order does not matter. The lock also covers the file write, which keeps two writes
        // from overlapping.
        std::lock_guard lock(state->save_mutex);
        state->to_save = state->answers.file();
    }
    shell::AppHandle(core).spawn([state] {
        std::lock_guard lock(state->save_mutex);
        // An answer that cannot be saved is asked again at the next start.
        (void)desktop::store_config(state->path, state->to_save);
    });
}

void settle(Prompt& prompt, bool allowed) {
    for (auto& request : prompt.requests) {
        if (allowed)
            webkit_permission_request_allow(request.get());
        else
            webkit_permission_request_deny(request.get());
    }
    // Drops the references taken in ask, now that each request has its answer.
    prompt.requests.clear();
}

void on_prompt_response(GtkDialog* dialog, int response, gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    // A copy of the pointer, because erasing the prompt below destroys the prompt's own reference
    // while the state is still in use.
    std::shared_ptr<CallsState> state = prompt->state;
    const bool answered = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT;
    // Closing the dialog without an answer denies this once and asks again
    // next time.
    if (answered) {
        state->answers.remember(state->own_origin, prompt->kinds, response == GTK_RESPONSE_ACCEPT);
        save(state);
    }
    // Every response other than Allow ends as a denial here, including closing the window. Only
    // the two buttons reach remember above.
    settle(*prompt, response == GTK_RESPONSE_ACCEPT);
    // The dialog goes before the prompt because its signal handler holds a raw pointer to the
    // prompt. After the erase below, that pointer must not be used.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    std::erase_if(state->prompts, [prompt](const auto& p) { return p.get() == prompt; });
}

void ask(const std::shared_ptr<CallsState>& state, WebKitWebView* view, WebKitPermissionRequest* request,
         std::vector<MediaKind> kinds) {
    for (auto& open : state->prompts) {
        // The lists must match in content and order. A request for the camera alone does not join
        // an open dialog for microphone and camera; it gets a dialog of its own.
        if (open->kinds == kinds) {
            // The extra reference keeps the request alive after the signal handler has returned,
            // until settle answers it.
            open->requests.push_back(shell::retain(request));
            return;
        }
    }
    auto prompt = std::make_unique<Prompt>();
    prompt->state = state;
    prompt->kinds = std::move(kinds);
    prompt->requests.push_back(shell::retain(request));
    // Read from the prompt, since kinds has been moved from.
    const std::string text = media_prompt_text(prompt->kinds);
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "%s asks for it. TELVAR remembers your answer for this address.",
                                             state->own_origin.c_str());
    // The question is the title too, so that the desktop's window list
    // says what the dialog is.
    gtk_window_set_title(GTK_WINDOW(dialog), text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
    // Pressing Enter without choosing a button denies.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    prompt->dialog = dialog;
    // The raw pointer stays valid when the unique_ptr is moved into the list and when the list
    // grows, because the Prompt itself does not move.
    g_signal_connect(dialog, "response", G_CALLBACK(on_prompt_response), prompt.get());
    state->prompts.push_back(std::move(prompt));
    gtk_widget_show(dialog);
}

std::vector<MediaKind> kinds_of(WebKitUserMediaPermissionRequest* request) {
    // A display request is the screen alone: its audio is the screen's
    // sound, not the microphone.
    if (webkit_user_media_permission_is_for_display_device(request)) return {MediaKind::Screen};
    // A request for both devices gives Microphone, then Camera. This fixed order gives equal
    // requests equal lists.
    std::vector<MediaKind> kinds;
    if (webkit_user_media_permission_is_for_audio_device(request)) kinds.push_back(MediaKind::Microphone);
    if (webkit_user_media_permission_is_for_video_device(request)) kinds.push_back(MediaKind::Camera);
    return kinds;
}

// One is allocated for each connected signal and freed with that signal's closure.
struct ViewSite {
    std::shared_ptr<CallsState> state;
    net::Url frontend;
};

// TRUE tells WebKit that the request is taken care of, also while it still waits in a dialog.
// FALSE leaves other kinds of request to WebKit's default handling.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* site = static_cast<ViewSite*>(data);
    CallsState& state = *site->state;
    const bool own = own_page(state, site->frontend, view);
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        // Device names only once the user let the service use a device.
        if (own && state.answers.any_allowed(state.own_origin, {MediaKind::Microphone, MediaKind::Camera}))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    if (!own) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    auto decision = state.answers.decide(state.own_origin, kinds_of(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)));
    switch (decision.outcome) {
        case MediaDecision::Outcome::Allow:
            webkit_permission_request_allow(request);
            break;
        case MediaDecision::Outcome::Deny:
            webkit_permission_request_deny(request);
            break;
        case MediaDecision::Outcome::Ask:
            ask(site->state, view, request, std::move(decision.ask));
            break;
    }
    return TRUE;
}

// navigator.permissions.query() for the capture kinds: what the user
// answered, for the service's origin only.
gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    auto* site = static_cast<ViewSite*>(data);
    const char* name = webkit_permission_state_query_get_name(query);
    std::optional<MediaKind> kind;
    if (g_strcmp0(name, "microphone") == 0) kind = MediaKind::Microphone;
    if (g_strcmp0(name, "camera") == 0) kind = MediaKind::Camera;
    if (g_strcmp0(name, "display-capture") == 0) kind = MediaKind::Screen;
    // Names other than these three are left to WebKit.
    if (!kind) return FALSE;
    WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
    shell::GCharPtr text(origin ? webkit_security_origin_to_string(origin) : nullptr);
    // Here the origin that asks is compared, not the view's address. A query without an origin
    // text is answered as denied.
    const bool own = text && site->state->own_origin == text.get();
    WebKitPermissionState answer = WEBKIT_PERMISSION_STATE_DENIED;
    if (own) {
        // An undecided kind is reported as "prompt", so the page learns that a real request would
        // ask the user.
        auto decision = site->state->answers.decide(site->state->own_origin, {*kind});
        answer = decision.outcome == MediaDecision::Outcome::Allow  ? WEBKIT_PERMISSION_STATE_GRANTED
                 : decision.outcome == MediaDecision::Outcome::Deny ? WEBKIT_PERMISSION_STATE_DENIED
                                                                    : WEBKIT_PERMISSION_STATE_PROMPT;
    }
    webkit_permission_state_query_finish(query, answer);
    return TRUE;
}

// Test builds only: WebKit's fake camera and microphone.
bool mock_capture_devices() {
    if constexpr (build::kTestOverrides) {
        const char* value = std::getenv("TELVAR_TEST_MOCK_CAPTURE_DEVICES");
        // Only the exact text "1" turns the fake devices on; "true" does not.
        return value != nullptr && std::strcmp(value, "1") == 0;
    }
    return false;
}

}  // namespace

shell::Facility calls_facility() {
    shell::Facility f("calls");
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        // Made anew for each main window, so a window created later starts from the saved file.
        auto state = std::make_shared<CallsState>();
        state->core = app.core();
        const net::Url& frontend = app.context().frontend_url;
        // Only a tuple origin can be the key of answers; an opaque one
        // (never the case for an https address) keeps capture off.
        if (frontend.origin_text() != "null") state->own_origin = frontend.origin_text();
        state->path = desktop::config_file_path(app.context().identifier, kMediaPermissionsFileName);
        // An unreadable or damaged file asks again; the next answer
        // replaces it.
        auto file = desktop::load_config_object(state->path);
        if (file) state->answers = MediaAnswers(std::move(file.value()));

        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webrtc(settings, TRUE);
        if (mock_capture_devices()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

        // Runs when the handler is disconnected, at the latest with the view. Each ViewSite holds
        // a share of the state, which therefore lives as long as a handler or an open prompt needs
        // it.
        auto destroy = [](gpointer data, GClosure*) { delete static_cast<ViewSite*>(data); };
        g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request),
                              new ViewSite{state, frontend}, destroy, GConnectFlags(0));
        g_signal_connect_data(view, "query-permission-state", G_CALLBACK(on_query_permission_state),
                              new ViewSite{state, frontend}, destroy, GConnectFlags(0));
    };
    return f;
}

}  // namespace telvar::app
