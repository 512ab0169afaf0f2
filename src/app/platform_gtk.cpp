// The window on GTK 3 and WebKitGTK 4.1: the only code that includes either.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/platform.h"
#include "app/run_app.h"
#include "app/save_path.h"
#include "app/shell_open.h"

namespace varnetta::app {
namespace {

// Ends the process without unwinding: detached readers and cleanings may still run,
// and nothing of their work is to be kept.
[[noreturn]] void end_process() {
  // _exit skips the stdio flushing that exit would do, so pending output is flushed here by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// The slash is required after the origin, so a URI that only begins with the origin's characters,
// such as a longer host name, does not match.
bool is_page_uri(std::string_view uri) { return uri.starts_with(std::string(page_origin) + "/") || uri == page_origin; }

std::string_view charset_suffix(std::string_view content_type) {
  // Example: text/html becomes "text/html; charset=utf-8", while image/png is returned unchanged.
  bool text = content_type.starts_with("text/") || content_type == "application/json" ||
              content_type == "image/svg+xml" || content_type == "application/xml";
  return text ? "; charset=utf-8" : "";
}

class GtkHost final : public WebViewHost {
 public:
  // context_ is kept by reference, so the AppContext must outlive the host.
  GtkHost(const AppContext& context, RunOptions options) : context_(context), options_(std::move(options)) {}

  engine::Result<void> run() {
    // gtk_init_check reports a missing display by returning false instead of aborting, so it
    // becomes a failed Result.
    if (!gtk_init_check(nullptr, nullptr)) return engine::fail("cannot open the display");
    g_set_application_name(context_.package_name.c_str());
    g_set_prgname(context_.identifier.c_str());

    // What the back end sends is handed to the page at the priority of the window's own
    // messages, not when the loop is idle: on a busy machine drawing keeps the loop from ever
    // being idle (a loading overlay's spinner is drawn while the page waits), and answers and
    // rows would wait for seconds.
    bridge_ = std::make_unique<Bridge>(*this, *context_.assets, user_data_folder(context_), options_.dispatch, [this] {
      // Each wake adds a one-shot source, since on_drain returns G_SOURCE_REMOVE; the Outbox wakes
      // only on the first push after a drain, so sources do not pile up.
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::on_drain, this, nullptr);
    });

    WebKitWebContext* web = webkit_web_context_get_default();
    // The scheme is registered on the context before the view exists and before any page of it is
    // loaded.
    webkit_web_context_register_uri_scheme(web, std::string(page_scheme).c_str(), &GtkHost::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
    // Automation is enabled only when asked for; the session's view comes from
    // on_automation_started.
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web, TRUE);
      g_signal_connect(web, "automation-started", G_CALLBACK(&GtkHost::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The plain handler receives the page's messages and forwards them to Bridge::on_message
    // through receive.
    g_signal_connect(content, "script-message-received::varnetta", G_CALLBACK(&GtkHost::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "varnetta"))
      return engine::fail("cannot register the page message handler");
    const std::string part_handler(message_part_handler);
    // The part handler has a signal name of its own, so leading parts never reach on_message.
    g_signal_connect(content, ("script-message-received::" + part_handler).c_str(),
                     G_CALLBACK(&GtkHost::on_script_message_part), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, part_handler.c_str()))
      return engine::fail("cannot register the page's message part handler");
    // This handler answers through a WebKitScriptMessageReply, which lets on_take_event return a
    // value to the page.
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(event_take_handler)).c_str(),
                     G_CALLBACK(&GtkHost::on_take_event), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(event_take_handler).c_str(), nullptr))
      return engine::fail("cannot register the page's event payload handler");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so this function's reference is
    // released.
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);

    const WindowConfig& wc = context_.window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_role(window_, wc.label.c_str());
    gtk_window_set_default_size(window_, wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    // Only the minimum size is hinted; the default size and resizability are set separately.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, wc.resizable);
    if (wc.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The window keeps its own reference to the icon, so the local one is dropped.
    if (GdkPixbuf* icon = icon_pixbuf()) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Destroying the window, including through close_window, ends the process at once without
    // leaving gtk_main.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { end_process(); }), nullptr);

    webkit_web_view_load_uri(view_, wc.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    // started runs with the window shown and the bridge ready, just before the loop starts.
    if (options_.started) options_.started(*bridge_);
    gtk_main();
    return {};
  }

  // ---- WebViewHost
  void run_script(std::string script) override {
    // No cancellable and no callback are given, so the script's result and any error in it are
    // discarded.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void pick_folders(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    std::error_code ec;
    // The start folder is created so the chooser can open in it; a failure is ignored through ec.
    std::filesystem::create_directories(start, ec);
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    show_dialog(dialog, [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::string> paths;
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      // Each name is copied into a std::string before the list and its strings are freed.
      for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
      g_slist_free_full(names, g_free);
      done(std::move(paths));
    });
  }

  void pick_save_path(const SaveDialogOptions& options, std::function<void(PathChoice)> done) override {
    // The callback is shared because a refused replacement reopens the dialog with the same
    // callback.
    open_save_dialog(options, std::make_shared<std::function<void(PathChoice)>>(std::move(done)));
  }

  void close_window() override { gtk_widget_destroy(GTK_WIDGET(window_)); }

  engine::Result<void> open_with_default_handler(const std::string& target) override {
    GError* error = nullptr;
    // A null launch context is passed.
    if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) return {};
    // The launch can fail without setting an error, hence the fallback text.
    std::string text = error ? error->message : "no handler";
    g_clear_error(&error);
    return engine::fail("cannot open `" + target + "`: " + text);
  }

 private:
  using DialogDone = std::function<void(GtkFileChooser*, bool accepted)>;

  void show_dialog(GtkFileChooserNative* dialog, DialogDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The callback lives on the heap, and the closure's destroy notify deletes it when the
    // signal's closure is freed.
    auto* owned = new DialogDone(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<DialogDone*>(data);
          (*cb)(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
          // The callback has already read the chooser, so the reference from
          // gtk_file_chooser_native_new can be released.
          g_object_unref(d);
        }),
        owned, +[](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, GConnectFlags{});
    // Showing does not block; the response arrives later on the window thread.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  using PathDone = std::shared_ptr<std::function<void(PathChoice)>>;

  // GTK's own question about replacing a file stays off: it would ask about the name as
  // typed, not about the completed name that is written. A refused replacement opens the
  // dialog again on that name, so the user can pick another one.
  void open_save_dialog(const SaveDialogOptions& options, PathDone done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Example: extension "csv" adds the pattern "*.csv".
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (options.default_path) {
      std::filesystem::path p = *options.default_path;
      std::error_code ec;
      // An existing folder becomes the starting folder, with no name filled in.
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        // Otherwise folder and name are set separately: "/home/u/out.csv" opens /home/u with the
        // name out.csv, provided /home/u exists.
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
    show_dialog(dialog, [this, options, done](GtkFileChooser* chooser, bool accepted) {
      char* name = accepted ? gtk_file_chooser_get_filename(chooser) : nullptr;
      if (!name) return (*done)(std::nullopt);
      // The path returned and checked for replacement is the one from save_target, not the name as
      // chosen.
      SaveTarget target = save_target(name, options.filters);
      g_free(name);
      if (!target.exists) return (*done)(std::move(target.path));
      // options and done are captured by value so they outlive this dialog for a reopened one.
      confirm_replace(target.path, [this, options, done, path = target.path](bool replace) {
        if (replace) return (*done)(path);
        SaveDialogOptions again = options;
        again.default_path = path;
        // The refused path becomes the default, so the new dialog opens in its folder with its
        // name.
        open_save_dialog(again, done);
      });
    });
  }

  void confirm_replace(const std::string& path, std::function<void(bool)> answered) {
    std::string name = std::filesystem::path(path).filename().string();
    // The box is modal and is destroyed together with the main window.
    auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* box = gtk_message_dialog_new(window_, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "文件“%s”已存在，是否替换？", name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "替换后，其原有内容将被覆盖。");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL, "替换", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter chooses the replacing button.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(box), context_.window.title.c_str());
    using Answered = std::function<void(bool)>;
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          // The closure's data goes with the box: take the callback out first.
          Answered answered = std::move(*static_cast<Answered*>(data));
          gtk_widget_destroy(GTK_WIDGET(d));
          // Called after the box is gone, so the callback may open another dialog.
          answered(response == GTK_RESPONSE_ACCEPT);
        }),
        new Answered(std::move(answered)), +[](gpointer data, GClosure*) { delete static_cast<Answered*>(data); },
        GConnectFlags{});
    gtk_widget_show(box);
  }

  GdkPixbuf* icon_pixbuf() const {
    const Icon& icon = context_.icon;
    // Example: a 32×32 icon needs exactly 4096 bytes; any other size gives no icon.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
    // The pixbuf borrows the icon bytes without copying them and has no free function, so context_
    // must outlive it.
    return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                    icon.width * 4, nullptr, nullptr);
  }

  static gboolean on_drain(gpointer self) {
    static_cast<GtkHost*>(self)->bridge_->drain();
    // One-shot: the next wake schedules a new source.
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // Only page URIs are served; any other URI of the scheme gets a not-found error.
    if (!is_page_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown address");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Escapes are decoded, so "%20" becomes a space; a null result, which the code allows for, is
    // served as the empty path.
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    SchemeResponse response = host->bridge_->serve(path ? path : "");
    g_free(path);

    // The body moves into the stream without a copy: a held event payload may be 100 MB.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string type = response.content_type + std::string(charset_suffix(response.content_type));
    webkit_uri_scheme_response_set_content_type(reply, type.c_str());
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // no-store makes the view ask again on every request instead of reusing a cached answer.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // Only this function's references are dropped, after the request has been finished.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<GtkHost*>(self)->receive(result, "message", &Bridge::on_message);
  }

  static void on_script_message_part(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<GtkHost*>(self)->receive(result, "message part", &Bridge::on_message_part);
  }

  void receive(WebKitJavascriptResult* result, const char* what, void (Bridge::*take)(std::string_view)) {
    // Only the program's own pages may invoke commands.
    const char* current = webkit_web_view_get_uri(view_);
    // A message from any page other than the program's own is ignored without a log line.
    if (!current || !is_page_uri(current)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      std::fprintf(stderr, "varnetta: dropped a page %s that is not a text\n", what);
      return;
    }
    // The text is a fresh copy freed right after the bridge call, so the bridge must copy whatever
    // it keeps, as on_message_part does by appending.
    char* text = jsc_value_to_string(value);
    (bridge_.get()->*take)(text);
    g_free(text);
  }

  // The page asks for a held event payload by its sequence number and gets it as the
  // answers to its messages, part by part: [text, last]. The scheme response would be
  // read 8 KiB at a time, several times slower.
  static gboolean on_take_event(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    const char* current = webkit_web_view_get_uri(host->view_);
    // An error is returned rather than nothing, so the page's request is answered either way.
    if (!current || !is_page_uri(current)) {
      webkit_script_message_reply_return_error_message(reply, "not the program's page");
      return TRUE;
    }
    std::optional<HeldPart> part;
    if (jsc_value_is_number(value)) {
      double seq = jsc_value_to_double(value);
      // Only whole numbers from 1 to 2^53−1 are accepted: 3.0 passes, while 3.5 fails because the
      // cast truncates it to 3; 0 and NaN fail the range tests.
      if (seq >= 1 && seq <= 9007199254740991.0 && seq == static_cast<double>(static_cast<std::uint64_t>(seq)))
        part = host->bridge_->outbox().take_held_part(static_cast<std::uint64_t>(seq));
    }
    if (!part) {
      webkit_script_message_reply_return_error_message(reply, "no such event payload");
      return TRUE;
    }
    // The part's text moves into the bytes without a copy and is deleted with them.
    auto* text = new std::string(std::move(part->text));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    JSCValue* answer =
        jsc_value_new_array(context, JSC_TYPE_VALUE, string, G_TYPE_BOOLEAN, part->last ? TRUE : FALSE, G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_object_unref(string);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    // Response decisions keep their default handling; only navigations and new-window requests are
    // filtered.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* host = static_cast<GtkHost*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Links that open a new window go to the system's handler when allowed; the
      // program never opens a second window.
      if (shell_open_allowed(uri)) (void)host->open_with_default_handler(std::string(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The window only ever shows the program's own pages (and the blank page the
    // driver may start from): a page that could navigate elsewhere would hand the
    // bridge to foreign content.
    if (is_page_uri(uri) || uri == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    // Committed resets the bridge for the new page; finished marks it ready, which lets queued
    // items drain.
    if (event == WEBKIT_LOAD_COMMITTED) host->bridge_->page_load_started();
    if (event == WEBKIT_LOAD_FINISHED) host->bridge_->page_ready();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->context_.package_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Fields that do not parse stay 0: "1.4" gives 1.4.0.
    std::sscanf(host->context_.package_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       // Automation is handed the one existing view, never a new one.
                       return static_cast<GtkHost*>(self)->view_;
                     }),
                     host);
  }

  const AppContext& context_;
  RunOptions options_;
  std::unique_ptr<Bridge> bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

engine::Result<void> run_window(const AppContext& context, RunOptions options) {
  export_webview_runtime_folder(context);
  // Never destroyed: the process ends from inside the event loop.
  auto* host = new GtkHost(context, std::move(options));
  return host->run();
}

}  // namespace varnetta::app
