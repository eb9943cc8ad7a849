// The window on GTK 3 with WebKitGTK: the page comes from the "tervalis:"
// scheme, answered from the embedded assets with the security policy on every
// response; commands arrive through a script-message handler that replies with
// a promise; events are evaluated as script on the window's thread.
#include "platform/desktop_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

#include "command_router.h"

namespace tervalis {
namespace {

constexpr const char* kScheme = "tervalis";
constexpr const char* kPageUrl = "tervalis://app/index.html";
// The same page after its web process ended: it tells the player once.
constexpr const char* kReloadedPageUrl = "tervalis://app/index.html?reloaded=1";
// Web process ends this soon after the page's load count as one more in a row;
// after this many in a row the page is not loaded again.
constexpr gint64 kQuickEndUs = 30 * G_USEC_PER_SEC;
constexpr int kEndsInARow = 3;
// The window's command channel is the message handler; its nominal HTTP
// address only fills the policy's connect-src.
constexpr const char* kIpcOrigin = "http://ipc.localhost";

struct WindowState {
    App* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string csp;
    std::function<void()> on_destroyed;
    int listener = 0;
    std::atomic<bool> alive{false};
    // The load has finished but the view has no title yet; "page loaded" waits for it.
    bool load_finished = false;
    bool load_reported = false;
    // When the page was last loaded, and how many web processes in a row ended soon after.
    gint64 loaded_at = 0;
    int quick_ends = 0;
};

WindowState& state() {
    static WindowState s;
    return s;
}

gboolean run_job(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
    delete job;
    return G_SOURCE_REMOVE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    ServedFile file = serve_asset(path ? path : "/");
    const gsize size = file.body.size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(file.body.data(), size), size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, file.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", state().csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const Answer& answer) {
    JSCValue* value = nullptr;
    if (answer.kind == Answer::Kind::Bytes) {
        value = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* ok = jsc_value_new_boolean(context, TRUE);
        jsc_value_object_set_property(value, "ok", ok);
        g_object_unref(ok);
        gpointer copy = g_memdup2(answer.body.data(), answer.body.size());
        JSCValue* bytes = jsc_value_new_array_buffer(context, copy, answer.body.size(), g_free, copy);
        jsc_value_object_set_property(value, "bytes", bytes);
        g_object_unref(bytes);
    } else {
        const std::string json = answer.kind == Answer::Kind::Json
                                     ? "{\"ok\":true,\"value\":" + answer.body + "}"
                                     : "{\"ok\":false,\"error\":" + compact_json(answer.body) + "}";
        value = jsc_value_new_from_json(context, json.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* context = jsc_value_get_context(message);
    char* text = jsc_value_to_json(message, 0);
    auto parsed = parse_json_marking_repeats(text ? text : "null");
    g_free(text);
    std::string name;
    ojson args = ojson::object();
    if (parsed && parsed->is_object()) {
        if (parsed->contains("cmd") && (*parsed)["cmd"].is_string())
            name = (*parsed)["cmd"].get<std::string>();
        if (parsed->contains("args")) args = (*parsed)["args"];
    }
    // The first use of each command shows in the log that the page reaches the
    // launcher (at most one line a command for the whole run).
    static std::set<std::string> seen;
    if (find_command(name) && seen.insert(name).second)
        std::fprintf(stderr, "[window] command from the page: %s\n", name.c_str());
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto respond = [context, reply](Answer answer) {
        desktop_post([context, reply, answer = std::move(answer)] {
            send_reply(context, reply, answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    if (!invoke_handler(*state().app, name, std::move(args), respond))
        respond(Answer::error(command_not_found(name)));
    return TRUE;
}

// The view's title arrives from the web process on its own schedule, before or after the
// load finishes, so the line is written when both have happened (once a load).
void report_page_loaded(WebKitWebView* view) {
    WindowState& s = state();
    const char* title = webkit_web_view_get_title(view);
    if (!s.load_finished || s.load_reported || !title || !*title) return;
    s.load_reported = true;
    std::fprintf(stderr, "[window] page loaded: %s\n", title);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    WindowState& s = state();
    if (event == WEBKIT_LOAD_STARTED) {
        s.load_finished = s.load_reported = false;
        s.loaded_at = g_get_monotonic_time();
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    s.load_finished = true;
    report_page_loaded(view);
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    report_page_loaded(view);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "over its memory limit";
    default:
        return "ended";
    }
}

// The web process ended under the page (a crash in the renderer, say): the view
// would stay blank and deaf. The page keeps no state of its own (it reads the
// launcher's), so it is loaded again and tells the player once; a page whose
// process keeps ending right after its load is left, with a word why.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    WindowState& s = state();
    if (!s.alive) return;
    const gint64 now = g_get_monotonic_time();
    s.quick_ends = now - s.loaded_at < kQuickEndUs ? s.quick_ends + 1 : 1;
    if (s.quick_ends > kEndsInARow) {
        std::fprintf(stderr,
                     "[window] the page's web process %s again, %d times in a row right after its load: "
                     "the page is not loaded again; restart the launcher\n",
                     termination_reason(reason), s.quick_ends);
        GtkWidget* box = gtk_message_dialog_new(
            GTK_WINDOW(s.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
            "The launcher's page keeps stopping. Close the launcher and start it again; a running game "
            "and Setup are not affected.");
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
        return;
    }
    std::fprintf(stderr, "[window] the page's web process %s: loading the page again\n",
                 termination_reason(reason));
    webkit_web_view_load_uri(view, kReloadedPageUrl);
}

void on_destroy(GtkWidget*, gpointer) {
    WindowState& s = state();
    s.alive = false;
    s.app->events.unlisten(s.listener);
    if (s.on_destroyed) s.on_destroyed();
    gtk_main_quit();
}

class GtkDialogs : public DialogFacility {
  public:
    std::optional<DialogChoice> pick(const DialogRequest& request) override {
        auto promise = std::make_shared<std::promise<std::optional<DialogChoice>>>();
        auto chosen = promise->get_future();
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::nullopt;
            pending_.insert(promise);
        }
        desktop_post([this, request, promise] { show(request, promise); });
        auto result = chosen.get();
        std::lock_guard lock(mutex_);
        pending_.erase(promise);
        return result;
    }

    // The window is gone: every open request answers as cancelled.
    void close_all() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& p : pending_) {
            try {
                p->set_value(std::nullopt);
            } catch (const std::future_error&) {
            }
        }
    }

  private:
    using Promise = std::shared_ptr<std::promise<std::optional<DialogChoice>>>;
    struct Open {
        GtkDialogs* self;
        Promise promise;
    };

    static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* open = static_cast<Open*>(data);
        std::optional<DialogChoice> result;
        if (response == GTK_RESPONSE_ACCEPT) {
            DialogChoice choice;
            char* file =
                gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); // none for a non-local choice
            if (file) choice.local_path = std::string(file);
            g_free(file);
            result = choice;
        }
        try {
            open->promise->set_value(result);
        } catch (const std::future_error&) {
        }
        g_object_unref(dialog);
        delete open;
    }

    void show(const DialogRequest& request, const Promise& promise) {
        WindowState& s = state();
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), s.alive ? GTK_WINDOW(s.window) : nullptr,
            request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
            "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        if (request.start) gtk_file_chooser_set_current_folder(chooser, request.start->c_str());
        for (const FileFilter& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        Open* open = new Open{this, promise};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    std::mutex mutex_;
    std::set<Promise> pending_;
    bool closed_ = false;
};

GtkDialogs& gtk_dialogs() {
    static GtkDialogs d;
    return d;
}

} // namespace

bool desktop_init() {
    return gtk_init_check(nullptr, nullptr);
}

void desktop_post(std::function<void()> job) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                               new std::function<void()>(std::move(job)), nullptr);
}

DialogFacility& desktop_dialogs() {
    return gtk_dialogs();
}

Status desktop_run(App& app, const AppContext& context, std::function<void()> on_destroyed) {
    WindowState& s = state();
    s.app = &app;
    s.csp = content_security_policy(kIpcOrigin);
    s.on_destroyed = std::move(on_destroyed);

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kScheme, serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::tervalis", G_CALLBACK(on_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tervalis", nullptr);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!s.window) return Status::failure(kRunFailed);
    gtk_window_set_title(GTK_WINDOW(s.window), context.window.title);
    gtk_window_set_default_size(GTK_WINDOW(s.window), context.window.width, context.window.height);
    GdkGeometry geometry{};
    geometry.min_width = context.window.min_width;
    geometry.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    s.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!s.view) return Status::failure(kRunFailed);
    gtk_widget_set_size_request(GTK_WIDGET(s.view), context.window.min_width, context.window.min_height);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(s.view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), nullptr);

    s.listener = app.events.listen([](const std::string& name, const std::string& payload) {
        const std::string script =
            "window.__tervalisEvent&&window.__tervalisEvent(\"" + name + "\"," + payload + ")";
        desktop_post([script] {
            WindowState& st = state();
            if (!st.alive) return;
            webkit_web_view_evaluate_javascript(st.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        });
    });
    s.alive = true;
    app.main_window = [](bool minimize) {
        desktop_post([minimize] {
            WindowState& st = state();
            if (!st.alive) return;
            if (minimize) {
                gtk_window_iconify(GTK_WINDOW(st.window));
            } else {
                gtk_window_deiconify(GTK_WINDOW(st.window));
                gtk_window_present(GTK_WINDOW(st.window));
            }
        });
    };
    // Closing the window ends the application the usual way.
    app.end_application = [] {
        desktop_post([] {
            WindowState& st = state();
            if (st.alive) gtk_widget_destroy(st.window);
        });
    };
    webkit_web_view_load_uri(s.view, kPageUrl);
    gtk_widget_show_all(s.window);
    gtk_main();
    gtk_dialogs().close_all();
    return {};
}

} // namespace tervalis
