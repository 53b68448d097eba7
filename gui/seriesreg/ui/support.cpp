// Widget registry lookup and the pixmap support of the window constructors.
#include <sys/stat.h>

#include <string>

#include "seriesreg_ui.h"

namespace {

// Pixmap directories shared by the whole process. add_pixmap_directory fills the list and
// FindPixmap searches it for create_pixmap and create_pixbuf, so directories must be added before
// the windows that need their images are built.
GList *g_pixmap_dirs = nullptr;

// The first directory of the list that holds file, "" when none does.
std::string FindPixmap(const gchar *file) {
  for (GList *e = g_pixmap_dirs; e != nullptr; e = e->next) {
    std::string path = std::string(static_cast<const char *>(e->data)) + "/" + file;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) return path;
  }
  return {};
}

}  // namespace

extern "C" {

GtkWidget *lookup_widget(GtkWidget *widget, const gchar *name) {
  for (;;) {
    GtkWidget *parent;
    // A popped-up menu's parent chain does not lead to the window it belongs to, so the climb goes
    // on from the widget it is attached to.
    if (GTK_IS_MENU(widget))
      parent = gtk_menu_get_attach_widget(GTK_MENU(widget));
    else
      parent = widget->parent;
    if (parent == nullptr) parent = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(widget), "GladeParentKey"));
    if (parent == nullptr) break;
    widget = parent;
  }
  // widget is now the root of the climb, and names are looked up on that object alone.
  auto *found = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(widget), name));
  if (found == nullptr) g_warning("Widget not found: %s", name);
  return found;
}

void add_pixmap_directory(const gchar *directory) {
  // Prepending lets the latest directory win: after adding A, then B, a file in both comes from B.
  g_pixmap_dirs = g_list_prepend(g_pixmap_dirs, g_strdup(directory));
}

GtkWidget *create_pixmap(GtkWidget *, const gchar *filename) {
  if (filename == nullptr || filename[0] == '\0') return gtk_image_new();
  const std::string path = FindPixmap(filename);
  if (path.empty()) {
    g_warning("Couldn't find pixmap file: %s", filename);
    // An empty image, not NULL, so callers can still pack the result.
    return gtk_image_new();
  }
  return gtk_image_new_from_file(path.c_str());
}

GdkPixbuf *create_pixbuf(const gchar *filename) {
  if (filename == nullptr || filename[0] == '\0') return nullptr;
  const std::string path = FindPixmap(filename);
  if (path.empty()) {
    g_warning("Couldn't find pixmap file: %s", filename);
    return nullptr;
  }
  GError *error = nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    fprintf(stderr, "Failed to load pixbuf file: %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
  }
  // NULL after a failed load; otherwise the caller owns the reference.
  return pixbuf;
}

void glade_set_atk_action_description(AtkAction *action, const gchar *action_name, const gchar *description) {
  const gint n = atk_action_get_n_actions(action);
  for (gint i = 0; i < n; ++i)
    if (g_strcmp0(atk_action_get_name(action, i), action_name) == 0)
      atk_action_set_description(action, i, description);
}

}  // extern "C"
