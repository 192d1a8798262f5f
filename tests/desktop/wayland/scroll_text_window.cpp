// A window of numbered lines taller than the screen, scrolled by the wheel:
//   scroll_text_window LINES
// Line N reads "Line N" and four words of a fixed list, begun at a place that moves with N
// (so no two nearby lines look alike).
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  const int lines = std::atoi(argv[1]);
  static const char* kWords[] = {"apple", "river", "stone", "cloud", "maple", "tiger", "lemon", "orbit"};
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += "Line " + std::to_string(i);
    for (int w = 0; w < 1 + i % 4; ++w) text += std::string(" ") + kWords[(i * 3 + w * 5) % 8];
    if (i < lines) text += "\n";
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), "Tessmark scroll text");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, "window, scrolledwindow, viewport { background: #ffffff; } label { color: #111111; padding: 16px 40px; }", -1,
      nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_USER);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_kinetic_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
  GtkWidget* label = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<span font_family=\"DejaVu Sans\" size=\"20000\">%s</span>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(scrolled), label);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
