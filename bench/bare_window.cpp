// A bare WebKitGTK window whose page fetches a custom scheme answered at once:
// the engine's own memory floor for the soak benchmark (bench/soak.py), which
// drives its page through WEBKIT_INSPECTOR_HTTP_SERVER and reads its RSS.
//
// Pages: bare://localhost/ (an empty page). Calls: POST bare-ipc://localhost/<name>
// answers {"ok":true,"value":false}, as the application's bridge does for a
// command with a boolean answer. Events: it is a GApplication ("vn.norvale.bare")
// that handles opened URLs, so bench/open_links reaches it as it reaches the app;
// each URL runs one script in the page, which lists it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include "shell/gtk/handle.hpp"

namespace {

using namespace shell::gtk;

void answer(WebKitURISchemeRequest* r, const char* mime, std::string body, const char* allow_origin) {
  auto* heap = new std::string(std::move(body));
  const auto size = heap->size();
  gbytes bytes(g_bytes_new_with_free_func(
      heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
  gobject<GInputStream> in(g_memory_input_stream_new_from_bytes(bytes.get()));
  gobject<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(resp.get(), mime);
  soup_headers h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (allow_origin) soup_message_headers_append(h.get(), "Access-Control-Allow-Origin", allow_origin);
  soup_message_headers_append(h.get(), "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h.release());
  webkit_uri_scheme_request_finish_with_response(r, resp.get());
}

void serve_page(WebKitURISchemeRequest* r, gpointer) {
  answer(r, "text/html",
         "<!doctype html><title>bare</title><ol id=\"su-kien\"></ol><script>window.__phat = (u) => {"
         "const li = document.createElement('li'); li.textContent = JSON.stringify(u);"
         "document.getElementById('su-kien').prepend(li); };</script>",
         nullptr);
}

void serve_call(WebKitURISchemeRequest* r, gpointer) {
  const char* origin = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(r))
    origin = soup_message_headers_get_one(h, "Origin");
  // Read the body as the application does, so both pay for the same work.
  gobject<GInputStream> in(webkit_uri_scheme_request_get_http_body(r));
  std::string body;
  char buf[16384];
  while (in) {
    gssize n = g_input_stream_read(in.get(), buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  answer(r, "application/json", R"({"ok":true,"value":false})", origin ? origin : "*");
}

WebKitWebView* the_view = nullptr;

void opened(GApplication*, GFile** files, gint n, gchar*, gpointer) {
  for (gint i = 0; i < n; ++i) {
    gchars uri(g_file_get_uri(files[i]));
    std::string script = "window.__phat && window.__phat([\"" + std::string(uri.get()) + "\"])";
    if (the_view)
      webkit_web_view_evaluate_javascript(the_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void activate(GtkApplication* app, gpointer) {
  if (the_view) return;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {"bare", "bare-ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
  }
  webkit_web_context_register_uri_scheme(ctx, "bare", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "bare-ipc", serve_call, nullptr, nullptr);

  GtkWidget* win = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(win), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  the_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(the_view, "bare://localhost/");
  gtk_widget_show_all(win);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gobject<GtkApplication> app(gtk_application_new("vn.norvale.bare", G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(app.get(), "activate", G_CALLBACK(activate), nullptr);
  g_signal_connect(app.get(), "open", G_CALLBACK(+[](GApplication* a, GFile** f, gint n, gchar* h, gpointer d) {
                     activate(GTK_APPLICATION(a), d);
                     opened(a, f, n, h, d);
                   }),
                   nullptr);
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer a) -> gboolean {
          g_application_quit(G_APPLICATION(a));
          return G_SOURCE_REMOVE;
        },
        app.get());
  }
  return g_application_run(G_APPLICATION(app.get()), argc, argv);
}
