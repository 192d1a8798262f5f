// Shows content that never holds still: an undecorated window at X Y of W × H whose cells
// take new random greys about 30 times a second, kept until the process is ended.
//   x_noise_window X Y W H
#include <gtk/gtk.h>

#include <cstdlib>
#include <random>

namespace {
std::mt19937 noise(7);

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  for (int y = 0; y < h; y += 6) {
    for (int x = 0; x < w; x += 6) {
      const double grey = double(noise() % 256) / 255.0;
      cairo_set_source_rgb(cr, grey, grey, grey);
      cairo_rectangle(cr, x, y, 6, 6);
      cairo_fill(cr);
    }
  }
  return TRUE;
}

gboolean tick(gpointer widget) {
  gtk_widget_queue_draw(GTK_WIDGET(widget));
  return G_SOURCE_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), "Tessmark test noise");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add(33, tick, area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
