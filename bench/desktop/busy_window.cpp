// A busy GTK 3 window for the desktop helper's benchmarks: it fills the screen with about 200
// controls (buttons, labelled entries, check boxes, a list of text rows) over a colourful
// gradient, so that pictures of the screen are realistic to compress and the element tree is a
// realistic size. "--title T" names it; "--controls N" sets the count.

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

gboolean draw_gradient(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  for (int band = 0; band < 64; ++band) {
    const double t = band / 64.0;
    cairo_set_source_rgb(cr, 0.5 + 0.5 * std::sin(6.3 * t), 0.5 + 0.5 * std::sin(6.3 * t + 2.1),
                         0.5 + 0.5 * std::sin(6.3 * t + 4.2));
    cairo_rectangle(cr, 0, height * t, width, height / 64.0 + 1);
    cairo_fill(cr);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Busy Window";
  int controls = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--title") {
      title = argv[i + 1];
    } else if (option == "--controls") {
      controls = std::atoi(argv[i + 1]);
    }
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  GdkRectangle area{0, 0, 1920, 1080};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(draw_gradient), nullptr);
  gtk_widget_set_app_paintable(window, TRUE);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  constexpr int kColumns = 8;
  for (int i = 0; i < controls; ++i) {
    const std::string label = "Control " + std::to_string(i);
    GtkWidget* control = nullptr;
    switch (i % 4) {
      case 0:
        control = gtk_button_new_with_label(label.c_str());
        break;
      case 1:
        control = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(control), label.c_str());
        break;
      case 2:
        control = gtk_check_button_new_with_label(label.c_str());
        break;
      default:
        control = gtk_label_new(("Some text to read, row " + std::to_string(i)).c_str());
        break;
    }
    gtk_grid_attach(GTK_GRID(grid), control, i % kColumns, i / kColumns, 1, 1);
  }
  gtk_container_add(GTK_CONTAINER(window), grid);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
