#include "apps/desktop/shell_gtk.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <thread>

#include "apps/desktop/assets.hpp"
#include "apps/desktop/bridge.hpp"
#include "apps/desktop/main_loop.hpp"
#include "apps/desktop/openfolder.hpp"
#include "internal/base/json.hpp"

namespace torvane::desktop {

namespace {

using json::Json;

// The pages round the window's corners: outside them the window is transparent, and the
// desktop shows through wherever a compositor draws windows with their alpha.
constexpr GdkRGBA kBackground = {0, 0, 0, 0};

// Runs fn on the GTK loop and waits for its answer; gives up once the loop has ended.
template <class T>
Result<T> onMainWait(const Context& life, std::function<Result<T>()> fn) {
  if (onMainThread()) return fn();
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto fut = p->get_future();
  onMain([p, fn = std::move(fn)] { p->set_value(fn()); });
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (life.isDone()) return fail(Error("the window has closed"));
  }
  return fut.get();
}

void serveAsset(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = findAsset(path ? path : "");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes are compiled in and live as long as the program: no copy, no free.
  GInputStream* in = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                          static_cast<gssize>(asset->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
  g_object_unref(in);
}

bool ownPage(const char* uri) {
  const std::string prefix = std::string(kAssetScheme) + "://";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

gboolean onPageMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  char* text = jsc_value_to_string(value);
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  static_cast<GtkShell*>(self)->handlePageCall(text ? text : "", reply, ctx);
  g_free(text);
  return TRUE;
}

// Only the embedded pages are shown in the window; an https link goes to the browser.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownPage(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (uri != nullptr && isOpenableURL(uri)) (void)openBrowserURL(uri);
  return TRUE;
}

}  // namespace

void showAlertBox(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

GtkShell::GtkShell(App& app, WindowOptions opts) : app_(app), opts_(std::move(opts)) {}

GtkShell::~GtkShell() {
  life_.second();
  calls_.wait();
}

Status GtkShell::run() {
  claimMainThread();
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error("cannot open display"));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  buildWindow();
  looping_ = true;
  // A session ending (or a service manager) asks politely: leave as the tray's Quit does.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
      static_cast<App*>(app)->Quit();
      return G_SOURCE_CONTINUE;
    }, &app_);
  }
  app_.startup(this, life_.first);
  gtk_main();
  looping_ = false;
  life_.second();
  app_.shutdown();
  // Page calls still running answer into a loop that no longer runs; they end on their own
  // time-outs.
  calls_.wait();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  return ok();
}

void GtkShell::buildWindow() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serveAsset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kAssetScheme).c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script = bridgeScript();
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  const std::string channel(kBridgeChannel);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(onPageMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(), nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", context,
                                       nullptr));
  g_object_unref(ucm);
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The pages' console goes to standard output only when asked, for a test's log.
  if (const char* v = std::getenv("TORVANE_WEB_CONSOLE"); v && std::string_view(v) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  // The pages are flat panels over one 2D canvas that changes a few times a second; WebKit's
  // GL compositor gains them nothing and, on a machine without a GPU driver, falls back to
  // software GL redrawing every layer on all cores at the display's rate.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.minWidth;
  hints.min_height = opts_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The pages draw their own title bar.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, rgba);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  // Closing only hides: the program lives on in the notification area.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
}

void GtkShell::show() {
  onMain([this] {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::hide() {
  onMain([this] {
    if (window_) gtk_widget_hide(window_);
  });
}

void GtkShell::setAlwaysOnTop(bool onTop) {
  onMain([this, onTop] {
    if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), onTop ? TRUE : FALSE);
  });
}

void GtkShell::runScript(const std::string& script) {
  onMain([this, script] {
    if (view_) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::beginMove(std::optional<std::pair<int, int>> pressedAt) {
  if (!window_ || !gtk_widget_get_visible(window_)) return;
  // The page asks when its title bar is pressed; by the time the ask arrives the press may
  // be over, and a move started then would follow the pointer with no button held.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  GdkModifierType held{};
  gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &held);
  if (!(held & GDK_BUTTON1_MASK)) return;
  // The pointer may have moved on meanwhile: the move counts from where the bar was pressed,
  // so the window catches up with the pointer instead of trailing it.
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (pressedAt) std::tie(x, y) = *pressedAt;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::quit() {
  onMain([this] {
    if (looping_.exchange(false)) gtk_main_quit();
  });
}

Result<std::string> GtkShell::saveFileDialog(const SaveDialogOptions& o) {
  return onMainWait<std::string>(life_.first, [this, o]() -> Result<std::string> {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(o.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                                 GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, o.defaultFilename.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        path = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dlg);
    return path;
  });
}

Status GtkShell::setClipboardText(const std::string& text) {
  auto r = onMainWait<bool>(life_.first, [text]() -> Result<bool> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return fail(Error("no clipboard"));
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    return true;
  });
  if (!r) return fail(r.error());
  return ok();
}

void GtkShell::handlePageCall(const std::string& message, void* reply, void* jsContext) {
  // Calls come only from the embedded pages, never from a page the window was led to.
  if (!ownPage(webkit_web_view_get_uri(view_))) {
    answer(reply, jsContext, json::marshal(Json{{"ok", false}, {"error", "not an embedded page"}}));
    return;
  }
  calls_.go([this, message, reply, jsContext] {
    Result<Json> result = fail(Error("malformed call"));
    auto req = json::parse(message);
    if (req && req->is_object() && req->contains("method") && (*req)["method"].is_string()) {
      const std::string method = (*req)["method"].get<std::string>();
      const Json args = req->value("args", Json::array());
      result = method.starts_with('$') ? shellCall(method, args) : callBound(app_, method, args);
    }
    Json a = Json::object();
    a["ok"] = result.has_value();
    if (result) {
      a["value"] = *result;
    } else {
      a["error"] = result.error().message();
    }
    std::string text = json::marshal(a);
    onMain([this, reply, jsContext, text = std::move(text)] { answer(reply, jsContext, text); });
  });
}

void GtkShell::answer(void* reply, void* jsContext, const std::string& text) {
  auto* ctx = static_cast<JSCContext*>(jsContext);
  auto* r = static_cast<WebKitScriptMessageReply*>(reply);
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(r, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(r);
  g_object_unref(ctx);
}

Result<Json> GtkShell::shellCall(const std::string& method, const Json& args) {
  if (method == "$BrowserOpenURL") {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return fail(Error("missing address"));
    if (auto st = openBrowserURL(args[0].get<std::string>()); !st) return fail(st.error());
    return Json(nullptr);
  }
  if (method == "$WindowStartMove") {
    // The press's place on the screen, when the page gives it.
    std::optional<std::pair<int, int>> at;
    if (args.is_array() && args.size() == 2 && args[0].is_number_integer() && args[1].is_number_integer()) {
      at = std::pair{args[0].get<int>(), args[1].get<int>()};
    }
    onMain([this, at] { beginMove(at); });
    return Json(nullptr);
  }
  if (method == "$WindowMinimise") {
    onMain([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
    return Json(nullptr);
  }
  return fail(Error("no shell function " + method));
}

}  // namespace torvane::desktop
