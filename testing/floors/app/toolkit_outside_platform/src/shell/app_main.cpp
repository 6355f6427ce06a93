#include <gio/gio.h>
#include <gtk/gtk.h>
