/*
 * Supplies the shell's web views with their pages, their host object and their messages.
 * register_pages ties the scheme to serve_page, which answers each request from the asset table
 * given there. make_page_view builds a view whose injected script defines `__deliver`, and
 * ViewSink later calls that function to hand messages to the document. Messages may be posted from
 * any thread: they gather in a locked queue, and one flush on the main thread turns them into a
 * single script. guard_navigation decides which addresses a view may load itself and which go to
 * the opener.
 */
#include "shell/gtk/pages.hpp"

#include <optional>
#include <utility>

#include <unistd.h>

#include "shell/gtk/main_thread.hpp"

namespace drovelith::shell::gtk {

namespace {

// The host object of a page: `post` goes to the script-message handler; the host delivers through
// `__deliver`, which holds messages until the page has installed its receiver.
constexpr std::string_view kHostScript = R"JS((() => {
  const queue = [];
  let receiver = null;
  const handler = window.webkit.messageHandlers.drovelith;
  const host = {
    label: __LABEL__,
    post(message) { handler.postMessage(String(message)); },
    get receive() { return receiver; },
    set receive(fn) {
      receiver = typeof fn === 'function' ? fn : null;
      if (receiver) for (const m of queue.splice(0)) receiver(m);
    },
  };
  Object.defineProperty(host, '__deliver', {
    value: (m) => { if (receiver) receiver(m); else queue.push(m); },
  });
  Object.defineProperty(window, '__DROVELITH_HOST__', { value: host, configurable: false, writable: false });
  // Drawn: two frames after the load, the page's first render is on the screen.
  const painted = window.webkit.messageHandlers.drovelithPainted;
  addEventListener('load', () => {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => painted.postMessage(''), 0)));
  }, { once: true });
})();
)JS";


// Yields a quoted and escaped literal, so a label holding a quote or a backslash cannot end the
// string early in the host script: sidebar becomes "sidebar", quotes included.
std::string js_string(std::string_view text) { return json::Value(std::string(text)).dump(); }

// WebKit calls this with the table passed to register_pages as `data`. Each path out finishes the
// request once, either through `fail` or with the response at the end; a new early return must do
// the same, or the page waits for its resource without an answer.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [request](GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (uri.rfind(std::string(kOrigin) + "/", 0) != 0) return fail(G_IO_ERROR_PERMISSION_DENIED, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets->serve(path ? path : "");
  // The result has two layers: an empty outer value means there is no such asset, while a present
  // one may still hold an error, whose text is passed on. Both must be tested before the double
  // dereference below.
  if (!served) return fail(G_IO_ERROR_NOT_FOUND, "not found");
  if (!*served) return fail(G_IO_ERROR_FAILED, served->error().c_str());
  ServedAsset& asset = **served;
  const std::string content_type(asset.content_type);
  std::optional<std::string> policy;
  // Tested as a prefix so that a type with parameters, such as text/html; charset=utf-8, counts
  // too. The policy is derived from the very bytes being served, so it has to be computed from the
  // final body.
  if (content_type.rfind("text/html", 0) == 0) {
    policy = document_security_policy(
        std::string_view(reinterpret_cast<const char*>(asset.body.data()), asset.body.size()));
  }
  const auto size = static_cast<gint64>(asset.body.size());
  // g_bytes_new copies the body. WebKit may read the stream after this function has returned and
  // `served` is gone, so the stream must not point into the asset. Each unref below drops only the
  // local reference, since the next object holds its own.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

bool gpu_available() {
  // The static initializer probes the folder once, on the first call, and later calls return the
  // stored answer. A device that appears or changes its permissions afterwards is not noticed
  // until the program restarts.
  static const bool available = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
      // Other entries, such as card0, are passed over; renderD128 is a candidate.
      if (!g_str_has_prefix(name, "renderD")) continue;
      const std::string path = std::string("/dev/dri/") + name;
      // A node that exists but cannot be opened for both reading and writing does not count, and
      // the search goes on to the next one.
      if (::access(path.c_str(), R_OK | W_OK) == 0) {
        found = true;
        break;
      }
    }
    g_dir_close(dir);
    return found;
  }();
  return available;
}

void register_pages(WebKitWebContext* context, const AssetTable* assets) {
  // The null destroy notifier means the context does not free the table, which stays the caller's.
  // The const_cast only fits the untyped data pointer; serve_page reads it back as const.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_page,
                                         const_cast<AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

PageView make_page_view(const WindowConfig& config, WebKitWebContext* context, WebKitWebView* related,
                        const GtkShellOptions& options) {
  PageView page;
  page.content = webkit_user_content_manager_new();
  // The 9 is the length of the marker __LABEL__ and must change with it. For the label sidebar the
  // script then reads label: "sidebar", with the quotes coming from js_string.
  const std::string host_script =
      std::string(kHostScript).replace(std::string(kHostScript).find("__LABEL__"), 9, js_string(config.label));
  // Injected at document start, so the host object exists before the page's own scripts run, and
  // in the top frame only, so embedded frames do not get one.
  WebKitUserScript* script =
      webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(page.content, script);
  webkit_user_script_unref(script);
  // The injected script looks up both handlers by name as soon as it runs, so they have to be
  // registered before the view loads a document.
  webkit_user_content_manager_register_script_message_handler(page.content, kHandlerName);
  webkit_user_content_manager_register_script_message_handler(page.content, kPaintedHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // No page draws with WebGL.
  webkit_settings_set_enable_webgl(settings, FALSE);
  if (!gpu_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  }
  // Related views share the first view's web process and context.
  GObject* view = related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                               "user-content-manager", page.content, "settings",
                                                               settings, nullptr))
                          : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                               "user-content-manager", page.content, "settings",
                                                               settings, nullptr));
  g_object_unref(settings);
  page.view = WEBKIT_WEB_VIEW(view);
  // A new widget carries a floating reference. Sinking it makes the reference the caller's own;
  // otherwise the first container would adopt it, and the caller's release would be one too many.
  g_object_ref_sink(page.view);
  if (config.background_color) {
    // Channels go from 0..255 to the 0..1 range of GdkRGBA: 51 becomes 0.2.
    const Rgba c = *config.background_color;
    const GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(page.view, &color);
  }
  return page;
}

// Other decision types, such as responses, go back to WebKit at once; the cast to a navigation
// decision below is valid only for the two types let through.
bool guard_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Opener* opener,
                      const AccessTable* access) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string own = std::string(kOrigin) + "/";
  // Only an ordinary navigation within the pages goes on. A request for a new window is ignored
  // here even when it names one of the pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(own, 0) == 0) return false;
  // The view's own navigation is dropped whatever follows. The opener's result is not used, and
  // with a null `opener` or `access` the address is just refused.
  webkit_policy_decision_ignore(decision);
  if (opener && access && access->opener_allows(uri)) (void)opener->open_url(uri);
  return true;
}

// Takes a reference of its own, so the view outlives each flush that is still queued.
ViewSink::ViewSink(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

ViewSink::~ViewSink() {
  // The last holder may be any thread; the view is released on the main thread.
  auto* view = view_;
  // The lambda captures the copied pointer, not `this`, because the sink is already destroyed when
  // it runs.
  MainThread::post([view] { g_object_unref(view); });
}

// Queues the message and schedules a flush only if none is pending: three posts before the loop
// turns lead to one flush with three messages. The flush holds a shared_ptr to the sink, so the
// sink must itself be owned by a shared_ptr.
void ViewSink::post(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (!live_) return;
    queue_.push_back(std::move(message));
    if (scheduled_) return;
    scheduled_ = true;
  }
  MainThread::post([self = shared_from_this()] { self->flush(); });
}

// Final for this sink, as `live_` is not set again; a new document needs a new sink. A flush
// already scheduled still runs, but finds the sink retired and returns.
void ViewSink::retire() {
  std::lock_guard lock(mu_);
  live_ = false;
  queue_.clear();
}

// Clearing `scheduled_` and taking the queue happen under one lock, so a message posted just
// afterwards schedules its own flush and is not stranded. The script is evaluated outside the
// lock, so posting threads do not wait for it.
void ViewSink::flush() {
  std::deque<std::string> batch;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (!live_) return;
    batch.swap(queue_);
  }
  // The whole batch becomes one script, in queue order. Each message is inserted unquoted and must
  // be valid JSON, since a syntax error in one would keep the entire script from running.
  std::string script;
  for (const auto& m : batch) {
    // A JSON text is a JavaScript expression; the delivery function takes it as an object.
    script += "window.__DROVELITH_HOST__.__deliver(" + m + ");\n";
  }
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace drovelith::shell::gtk
