// The floor of the desktop benchmark: a window of the desktop program's size holding one
// web view with a static page in the program's background colour, on the same X server and
// with the same WebKit settings the program gets from its environment. What it costs at rest
// is what any window with a web view costs on this machine.
//   webview_floor  (leaves on SIGTERM or SIGINT)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webview_floor: cannot open display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Torvane bench floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!DOCTYPE html><html><body style=\"margin:0;background:#111111\"></body></html>", nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
