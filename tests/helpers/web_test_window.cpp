// A WebKitGTK window for the desktop helper's tests, showing a page of ours with a text field, a
// password field and a button. "--title T" names the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Sign in</title></head><body>
<form>
<label for="user">User name</label> <input id="user" type="text" value="ada">
<label for="secret">Pass phrase</label> <input id="secret" type="password" value="hunter2">
<button type="button">Sign in</button>
</form>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Helper Web Window";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--title") {
      title = argv[i + 1];
    }
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
