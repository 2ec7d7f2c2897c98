/* A GTK 3 input-method module for end-to-end tests. Its context is GTK's own simple input method
 * (compose sequences, Ctrl+Shift+U and hexadecimal digits), unchanged, except that it asks for the
 * surrounding text at every key press, as input methods that work on the text around the caret do,
 * and appends every surrounding text the application hands it to the file named by
 * TW_IM_PROBE_LOG, one JSON line a call:
 *   {"bytes": length in bytes, "units": UTF-16 units or -1 when the text is not valid UTF-8,
 *    "cursor": the caret's byte index, "text": the text in base64}
 * and {"created": true} for every context made.
 * Built by the test with the C compiler and loaded through GTK_IM_MODULE_FILE and GTK_IM_MODULE. */
#include <gtk/gtk.h>
#include <gtk/gtkimmodule.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  GtkIMContextSimple parent;
} ProbeContext;

typedef struct {
  GtkIMContextSimpleClass parent_class;
} ProbeContextClass;

static GType probe_type = 0;
static GtkIMContextClass *probe_parent_class = NULL;

static void probe_set_surrounding(GtkIMContext *context, const gchar *text, gint len, gint cursor) {
  const char *path = g_getenv("TW_IM_PROBE_LOG");
  if (path && text) {
    gsize bytes = len < 0 ? strlen(text) : (gsize)len;
    glong units = -1;
    gunichar2 *utf16 = g_utf8_to_utf16(text, (glong)bytes, NULL, &units, NULL);
    if (!utf16) units = -1;
    g_free(utf16);
    gchar *b64 = g_base64_encode((const guchar *)text, bytes);
    FILE *f = fopen(path, "a");
    if (f) {
      fprintf(f, "{\"bytes\":%zu,\"units\":%ld,\"cursor\":%d,\"text\":\"%s\"}\n", (size_t)bytes, units, cursor, b64);
      fclose(f);
    }
    g_free(b64);
  }
  if (probe_parent_class->set_surrounding) probe_parent_class->set_surrounding(context, text, len, cursor);
}

// The application answers a query through "retrieve-surrounding", which hands the text to
// `probe_set_surrounding`.
static gboolean probe_filter_keypress(GtkIMContext *context, GdkEventKey *event) {
  if (event->type == GDK_KEY_PRESS) {
    gchar *text = NULL;
    gint cursor = 0;
    if (gtk_im_context_get_surrounding(context, &text, &cursor)) g_free(text);
  }
  return probe_parent_class->filter_keypress(context, event);
}

static void probe_class_init(ProbeContextClass *klass, gpointer data) {
  (void)data;
  probe_parent_class = GTK_IM_CONTEXT_CLASS(g_type_class_peek_parent(klass));
  GTK_IM_CONTEXT_CLASS(klass)->set_surrounding = probe_set_surrounding;
  GTK_IM_CONTEXT_CLASS(klass)->filter_keypress = probe_filter_keypress;
}

static const GtkIMContextInfo probe_info = {"twprobe", "Surrounding-text probe", "gtk30", "", "*"};
static const GtkIMContextInfo *probe_infos[] = {&probe_info};

G_MODULE_EXPORT void im_module_init(GTypeModule *module) {
  const GTypeInfo info = {
      sizeof(ProbeContextClass), NULL, NULL, (GClassInitFunc)probe_class_init, NULL, NULL,
      sizeof(ProbeContext),      0,    NULL, NULL,
  };
  probe_type = g_type_module_register_type(module, GTK_TYPE_IM_CONTEXT_SIMPLE, "TwProbeContext", &info, 0);
}

G_MODULE_EXPORT void im_module_exit(void) {}

G_MODULE_EXPORT void im_module_list(const GtkIMContextInfo ***contexts, int *n_contexts) {
  *contexts = probe_infos;
  *n_contexts = 1;
}

G_MODULE_EXPORT GtkIMContext *im_module_create(const gchar *context_id) {
  if (strcmp(context_id, "twprobe") != 0) return NULL;
  const char *path = g_getenv("TW_IM_PROBE_LOG");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (f) {
    fputs("{\"created\":true}\n", f);
    fclose(f);
  }
  return GTK_IM_CONTEXT(g_object_new(probe_type, NULL));
}
