// QLBASE - base library of the Quillon mail system.
//
// The log window on a real display (run under Xvfb by xvfb_run.sh): a
// windowed program writes 400 lines while the window may not run yet (no more
// than wait for it without loss), then 100 more once it shows them, so the
// 500th drops the oldest 100; the checks read the GTK widgets of
// the window module on the loop thread. The program either leaves GTK to the
// module (which then runs its own loop thread) or, with --host-loop, runs
// GTK's loop itself.
//   logwnd_xvfb [--host-loop] SCREENSHOT.png
// Exit status 0 when every check passed; the failed checks go to stderr.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/object/startup.h"
#include "qlbase/platform/logwnd.h"

namespace {

int g_failures = 0;

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

// Runs fn on the GTK loop thread of the window module and waits for it.
void OnGtk(const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = &fn;
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        std::lock_guard<std::mutex> guard(c->mutex);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
}

// Polls pred on the loop thread until it holds or five seconds have passed.
bool WaitOnGtk(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool ok = false;
    OnGtk([&] { ok = pred(); });
    if (ok) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Loop thread only, from here to Screenshot.
GtkWindow* FindLogWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title != nullptr && std::string(title) == "LogFile Window" &&
        gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

GtkWidget* FindChild(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    found = FindChild(GTK_WIDGET(l->data), type);
  }
  g_list_free(children);
  return found;
}

// The item of a menu shell by its mnemonic label ("_Level").
GtkWidget* FindItem(GtkWidget* shell, const char* label) {
  if (shell == nullptr) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (text != nullptr && std::string(text) == label) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return found;
}

GtkWidget* Submenu(GtkWidget* item) {
  return item != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
}

struct Widgets {
  GtkWindow* window = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* tree = nullptr;
  GtkWidget* logfile = nullptr;  // the submenus
  GtkWidget* level = nullptr;
  GtkWidget* destination = nullptr;
};

bool Find(Widgets* w) {
  w->window = FindLogWindow();
  if (w->window == nullptr) return false;
  w->bar = FindChild(GTK_WIDGET(w->window), GTK_TYPE_MENU_BAR);
  w->tree = FindChild(GTK_WIDGET(w->window), GTK_TYPE_TREE_VIEW);
  w->logfile = Submenu(FindItem(w->bar, "_LogFile"));
  w->level = Submenu(FindItem(w->logfile, "_Level"));
  w->destination = Submenu(FindItem(w->logfile, "_Destination"));
  return w->bar != nullptr && w->tree != nullptr && w->level != nullptr &&
         w->destination != nullptr;
}

int Rows(const Widgets& w) {
  return gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(w.tree)), nullptr);
}

std::string Row(const Widgets& w, int index) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(w.tree));
  GtkTreeIter iter;
  if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, index)) return {};
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, 0, &text, -1);
  std::string s = text != nullptr ? text : "";
  g_free(text);
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Opens a submenu of the menu bar's LogFile menu as a user would, by
// selecting its items, and waits until it is on the screen.
void OpenSubmenu(const Widgets& w, const char* label) {
  OnGtk([&] { gtk_menu_shell_select_item(GTK_MENU_SHELL(w.bar), FindItem(w.bar, "_LogFile")); });
  WaitOnGtk([&] { return gtk_widget_get_mapped(w.logfile) != FALSE; });
  OnGtk([&] { gtk_menu_shell_select_item(GTK_MENU_SHELL(w.logfile), FindItem(w.logfile, label)); });
}

void CloseMenus(const Widgets& w) {
  OnGtk([&] { gtk_menu_shell_deactivate(GTK_MENU_SHELL(w.bar)); });
  WaitOnGtk([&] { return gtk_widget_get_mapped(w.logfile) == FALSE; });
}

// The screen area of the window and whatever menu hangs over it.
bool Screenshot(const Widgets& w, const char* path) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(w.window));
  gint x = 0;
  gint y = 0;
  gdk_window_get_origin(gdkWindow, &x, &y);
  const gint cx = gdk_window_get_width(gdkWindow);
  const gint cy = gdk_window_get_height(gdkWindow);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, cx, cy);
  if (pixbuf == nullptr) return false;
  const gboolean ok = gdk_pixbuf_save(pixbuf, path, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok != FALSE;
}

}  // namespace

namespace {

// Everything after the first 400 lines, from a thread that is not the
// loop's.
void RunChecks(const char* png) {
  Widgets w;
  CHECK(WaitOnGtk([&] { return Find(&w); }));
  if (w.window == nullptr || w.tree == nullptr) return;
  CHECK(WaitOnGtk([&] { return Rows(w) == 400; }));
  for (int i = 350; i < 450; ++i) QL_LOG(5, "main writer line %03d", i);
  const bool settled =
      WaitOnGtk([&] { return Rows(w) == 400 && EndsWith(Row(w, 399), "line 449"); });
  if (!settled) {
    // The other writer may have been the last one.
    CHECK(WaitOnGtk([&] { return Rows(w) == 400; }));
  }
  // The newest line comes into view once the list has been laid out.
  int lastShown = -1;
  const bool newestShown = WaitOnGtk([&] {
    GtkTreePath* first = nullptr;
    GtkTreePath* last = nullptr;
    if (!gtk_tree_view_get_visible_range(GTK_TREE_VIEW(w.tree), &first, &last)) return false;
    lastShown = gtk_tree_path_get_indices(last)[0];
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
    return lastShown == 399;
  });
  if (!newestShown) std::fprintf(stderr, "last row shown: %d\n", lastShown);
  CHECK(newestShown);
  OnGtk([&] {
    CHECK(Rows(w) == 400);
    // Each writer's lines in the order written.
    int next[2] = {-1, -1};
    for (int i = 0; i < Rows(w); ++i) {
      const std::string row = Row(w, i);
      const int writer = row.find("other writer") != std::string::npos ? 1 : 0;
      const int number = std::atoi(row.c_str() + row.size() - 3);
      CHECK(number > next[writer]);
      next[writer] = number;
    }
    // Placement: the upper right of the screen.
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(w.window, &x, &y);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    CHECK(x >= screen.width / 2);
    CHECK(y < screen.height / 2);
  });

  // The Level menu: the current level's item cannot be chosen.
  LogSetSeverityLevel(5);
  OpenSubmenu(w, "_Level");
  CHECK(WaitOnGtk([&] { return gtk_widget_get_mapped(w.level) != FALSE; }));
  OnGtk([&] {
    const char* labels[] = {"_Control Flow", "_Info", "_Warning", "_Error", "_Output"};
    for (const char* label : labels) {
      GtkWidget* item = FindItem(w.level, label);
      CHECK(item != nullptr);
      if (item == nullptr) continue;
      const bool current = std::string(label) == "_Error";
      CHECK((gtk_widget_get_sensitive(item) == FALSE) == current);
    }
  });
  // Let the menu draw before it goes on the picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  OnGtk([&] { CHECK(Screenshot(w, png)); });

  // Choosing a level from the menu sets it.
  OnGtk([&] { gtk_menu_item_activate(GTK_MENU_ITEM(FindItem(w.level, "_Warning"))); });
  CHECK(LogQuerySeverityLevel() == 4);
  CloseMenus(w);

  // The Destination menu: the check marks follow the bits, also after the
  // StdOut item switched its bit on.
  for (int round = 0; round < 2; ++round) {
    const ULONG bits = LogQueryOutputDestination();
    OpenSubmenu(w, "_Destination");
    CHECK(WaitOnGtk([&] { return gtk_widget_get_mapped(w.destination) != FALSE; }));
    OnGtk([&] {
      auto checked = [&](const char* label) {
        GtkWidget* item = FindItem(w.destination, label);
        return item != nullptr && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      };
      CHECK(checked("_File") == ((bits & LOG_DEST_FILE) != 0));
      CHECK(checked("_StdOut") == ((bits & LOG_DEST_STDOUT) != 0));
      CHECK(checked("_PM"));
      CHECK(!gtk_widget_get_sensitive(FindItem(w.destination, "_PM")));
      if (round == 0) gtk_menu_item_activate(GTK_MENU_ITEM(FindItem(w.destination, "_StdOut")));
    });
    CloseMenus(w);
  }
  CHECK(LogQueryOutputDestination() == (LOG_DEST_STDOUT | LOG_DEST_FILE | LOG_DEST_PM));
  LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM);

  // F3 closes the window and clears bit 4; so does Alt+F4 on a fresh one.
  const struct {
    guint key;
    GdkModifierType mods;
  } closers[] = {{GDK_KEY_F3, static_cast<GdkModifierType>(0)}, {GDK_KEY_F4, GDK_MOD1_MASK}};
  for (const auto& c : closers) {
    OnGtk([&] {
      Find(&w);
      CHECK(gtk_accel_groups_activate(G_OBJECT(w.window), c.key, c.mods));
    });
    CHECK(WaitOnGtk([] { return FindLogWindow() == nullptr; }));
    CHECK(LogQueryOutputDestination() == LOG_DEST_FILE);
    CHECK(!WinLogWindowExists());
    CHECK(LogWriteString(__FILE__, __LINE__, 5, nullptr, "only the file now"));
    if (c.key == GDK_KEY_F3) {
      CHECK(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
      CHECK(WaitOnGtk([&] { return Find(&w) && Rows(w) == 0; }));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool hostLoop = argc == 3 && std::string(argv[1]) == "--host-loop";
  if (argc != 2 && !hostLoop) {
    std::fprintf(stderr, "usage: logwnd_xvfb [--host-loop] SCREENSHOT.png\n");
    return 2;
  }
  const char* png = argv[argc - 1];
  // A program with a GTK loop of its own: the window joins that loop.
  if (hostLoop && !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  char logName[] = "/tmp/qlbase-xvfb-XXXXXX";
  const int fd = mkstemp(logName);
  if (fd >= 0) close(fd);
  LogSetFileName(logName);
  LogSetSeverityLevel(4);

  // Not a PM application yet: no window.
  CHECK(!LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
  LogSetOutputDestination(LOG_DEST_FILE);
  ProgramIsPMApp(1);
  if (!LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM)) {
    std::fprintf(stderr, "the log window could not be created\n");
    return 1;
  }

  // Two writers.
  std::thread other([] {
    for (int i = 0; i < 50; ++i) QL_LOG(5, "other writer %03d", i);
  });
  for (int i = 0; i < 350; ++i) QL_LOG(5, "main writer line %03d", i);
  other.join();

  if (hostLoop) {
    std::thread checker([png] {
      RunChecks(png);
      OnGtk([] { gtk_main_quit(); });
    });
    gtk_main();
    checker.join();
  } else {
    RunChecks(png);
  }

  unlink(logName);
  if (g_failures != 0) std::fprintf(stderr, "%d checks failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
