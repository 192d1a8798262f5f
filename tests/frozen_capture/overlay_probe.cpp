// Test helper on the application's display: `text WORD` shows a window with WORD in large
// letters until killed; `grab FILE` writes the whole screen, as the user sees it, to a PNG.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: overlay_probe text WORD | grab FILE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "grab") == 0) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr)) return 1;
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "OverlayProbe");
  gtk_window_move(GTK_WINDOW(window), 40, 60);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 300);
  GtkWidget* label = gtk_label_new(nullptr);
  const std::string markup = std::string("<span font_family='DejaVu Sans' weight='bold' size='48000' foreground='#000000'>") +
                             argv[2] + "</span>";
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background: #ffffff; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
