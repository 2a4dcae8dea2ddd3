// QLBASE - base library of the Quillon mail system.
//
// The window back end over GTK 3: draws the window layer's one frame with
// its menu bar and list, and turns GTK's events into the layer's messages.
//
// Threads: GTK's widgets belong to the thread that runs its main loop. In a
// process that already uses GTK that is the program's own loop; otherwise
// Start runs gtk_main on a thread of this module. Work from other threads
// reaches the loop through the default main context (g_main_context_invoke
// and g_idle_add), so a writer never waits for drawing.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qlbase/core/log.h"
#include "qlbase/platform/window.h"

namespace {

struct WorkItem {
  void (*fn)(void*);
  void* context;
};

// "10.System Monospaced" -> "Monospace 10": the face names of the old
// system mean a fixed-pitch font, which fontconfig knows as Monospace.
std::string PangoFontName(const char* font) {
  const char* dot = font != nullptr ? std::strchr(font, '.') : nullptr;
  if (dot == nullptr) return "Monospace 10";
  std::string face(dot + 1);
  if (face.find("Monospaced") != std::string::npos) face = "Monospace";
  return face + " " + std::string(font, dot);
}

// "E~xit\tAlt+F4" -> "E_xit": GTK's mnemonic mark, its own underscores
// doubled; the shortcut text is drawn from the accelerator instead.
std::string MnemonicLabel(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0' && *p != '\t'; ++p) {
    if (*p == '~') {
      out += '_';
    } else if (*p == '_') {
      out += "__";
    } else {
      out += *p;
    }
  }
  return out;
}

class GTKBACKEND final : public WINBACKEND {
 public:
  BOOL Start() noexcept override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (bStarted_) return TRUE;
    // A program that runs GTK itself keeps its loop; the window joins it.
    if (gdk_display_get_default() != nullptr) {
      bStarted_ = true;
      return TRUE;
    }
    state_ = 0;
    try {
      std::thread([this] {
        if (!gtk_init_check(nullptr, nullptr)) {
          std::lock_guard<std::mutex> guard(mutex_);
          state_ = -1;
          started_.notify_all();
          return;
        }
        // Report only from inside the loop: until then another thread
        // could take the main context and call GTK beside this one.
        auto* ready = new WorkItem{[](void* self) {
                                     auto* be = static_cast<GTKBACKEND*>(self);
                                     std::lock_guard<std::mutex> guard(be->mutex_);
                                     be->state_ = 1;
                                     be->started_.notify_all();
                                   },
                                   this};
        g_idle_add(&RunOnce, ready);
        gtk_main();
      }).detach();
    } catch (...) {
      return FALSE;
    }
    started_.wait(lock, [&] { return state_ != 0; });
    if (state_ < 0) return FALSE;
    bStarted_ = true;
    return TRUE;
  }

  void Invoke(void (*fn)(void*), void* context) noexcept override {
    struct Call {
      WorkItem work;
      std::mutex mutex;
      std::condition_variable cv;
      bool bDone = false;
    } call{{fn, context}, {}, {}, false};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->work.fn(c->work.context);
          std::lock_guard<std::mutex> guard(c->mutex);
          c->bDone = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> lock(call.mutex);
    call.cv.wait(lock, [&] { return call.bDone; });
  }

  void Post(void (*fn)(void*), void* context) noexcept override {
    auto* work = new (std::nothrow) WorkItem{fn, context};
    if (work != nullptr) g_idle_add(&RunOnce, work);
  }

  BOOL FrameCreate(HWND hwnd, const WINFRAMEDESC* desc) noexcept override {
    hwnd_ = hwnd;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) return FALSE;
    gtk_window_set_title(GTK_WINDOW(window_), desc->pszTitle);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    g_object_unref(accel);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    std::map<USHORT, GtkWidget*> submenus;
    for (ULONG i = 0; i < desc->cMenu; ++i) {
      const WINMENUITEM& m = desc->pMenu[i];
      GtkWidget* shell = bar;
      if (m.usParent != 0) {
        auto it = submenus.find(m.usParent);
        if (it == submenus.end()) continue;
        shell = it->second;
      }
      GtkWidget* item = nullptr;
      if ((m.fsStyle & WMI_SEPARATOR) != 0 || m.pszText == nullptr) {
        item = gtk_separator_menu_item_new();
      } else {
        const std::string label = MnemonicLabel(m.pszText);
        item = (m.fsStyle & WMI_CHECKABLE) != 0
                   ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                   : gtk_menu_item_new_with_mnemonic(label.c_str());
        const gpointer id = GUINT_TO_POINTER(m.usId);
        if ((m.fsStyle & WMI_SUBMENU) != 0) {
          GtkWidget* menu = gtk_menu_new();
          gtk_menu_set_accel_group(GTK_MENU(menu), accel);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
          submenus[m.usId] = menu;
          g_signal_connect(menu, "show", G_CALLBACK(&OnMenuShow), id);
        } else {
          g_signal_connect(item, "activate", G_CALLBACK(&OnActivate), id);
        }
        items_[m.usId] = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
      if (m.usId != 0) {
        MenuSetItemAttr(m.usId, WMA_CHECKED, (m.fsAttr & WMA_CHECKED) != 0 ? TRUE : FALSE);
        MenuSetItemAttr(m.usId, WMA_DISABLED, (m.fsAttr & WMA_DISABLED) != 0 ? TRUE : FALSE);
      }
    }
    for (ULONG i = 0; i < desc->cAccel; ++i) {
      const WINACCEL& a = desc->pAccel[i];
      auto it = items_.find(a.usCmd);
      if (it == items_.end()) continue;
      const guint key = a.usKey == WK_F3 ? GDK_KEY_F3 : GDK_KEY_F4;
      const auto mods =
          static_cast<GdkModifierType>((a.fsModifiers & WKF_ALT) != 0 ? GDK_MOD1_MASK : 0);
      gtk_widget_add_accelerator(it->second, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    client_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), client_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&OnDelete), nullptr);
    return TRUE;
  }

  void FrameDestroy() noexcept override {
    GtkWidget* window = window_;
    window_ = nullptr;
    client_ = tree_ = nullptr;
    store_ = nullptr;
    renderer_ = nullptr;
    items_.clear();
    cx_ = cy_ = -1;
    hwnd_ = 0;
    if (window != nullptr) gtk_widget_destroy(window);
  }

  void FrameSetPos(LONG x, LONG y, LONG cx, LONG cy) noexcept override {
    if (window_ == nullptr) return;
    LONG screenCx = 0;
    LONG screenCy = 0;
    QueryScreenSize(&screenCx, &screenCy);
    gtk_window_move(GTK_WINDOW(window_), x, screenCy - y - cy);
    gtk_window_set_default_size(GTK_WINDOW(window_), cx, cy);
    gtk_window_resize(GTK_WINDOW(window_), cx, cy);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void QueryScreenSize(LONG* cx, LONG* cy) noexcept override {
    GdkRectangle r{0, 0, 640, 480};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &r);
    *cx = r.width;
    *cy = r.height;
  }

  BOOL ListCreate(USHORT /*id*/, const char* font) noexcept override {
    if (client_ == nullptr) return FALSE;
    store_ = gtk_list_store_new(1, G_TYPE_STRING);
    tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    g_object_unref(store_);  // the view holds it
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree_), FALSE);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree_), FALSE);
    renderer_ = gtk_cell_renderer_text_new();
    g_object_set(renderer_, "font", PangoFontName(font).c_str(), nullptr);
    GtkTreeViewColumn* column =
        gtk_tree_view_column_new_with_attributes("", renderer_, "text", 0, nullptr);
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), column);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scroller), tree_);
    gtk_box_pack_start(GTK_BOX(client_), scroller, TRUE, TRUE, 0);
    g_signal_connect(scroller, "size-allocate", G_CALLBACK(&OnSize), nullptr);
    return TRUE;
  }

  // The list always fills the client; GTK lays it out.
  void ListSetSize(LONG /*cx*/, LONG /*cy*/) noexcept override {}

  LONG ListQueryCharHeight() noexcept override {
    if (renderer_ == nullptr || tree_ == nullptr) return 10;
    g_object_set(renderer_, "text", "Xg", nullptr);
    gint minimum = 0;
    gint natural = 0;
    gtk_cell_renderer_get_preferred_height(renderer_, tree_, &minimum, &natural);
    gint separator = 0;
    gtk_widget_style_get(tree_, "vertical-separator", &separator, nullptr);
    return natural + separator;
  }

  void ListInsertItem(const char* text) noexcept override {
    if (store_ == nullptr) return;
    // Log lines may carry bytes of any code page; GTK draws UTF-8 only.
    gchar* valid = g_utf8_make_valid(text, -1);
    gtk_list_store_insert_with_values(store_, nullptr, -1, 0, valid, -1);
    g_free(valid);
  }

  void ListDeleteItem(LONG index) noexcept override {
    GtkTreeIter iter;
    if (store_ != nullptr &&
        gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), &iter, nullptr, index)) {
      gtk_list_store_remove(store_, &iter);
    }
  }

  void ListDeleteAll() noexcept override {
    if (store_ != nullptr) gtk_list_store_clear(store_);
  }

  void ListSetTopIndex(LONG index) noexcept override {
    if (store_ == nullptr ||
        index >= gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr)) {
      return;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(tree_), path, nullptr, TRUE, 0.0F, 0.0F);
    gtk_tree_path_free(path);
  }

  void MenuSetItemAttr(USHORT id, USHORT fsAttr, BOOL on) noexcept override {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    if ((fsAttr & WMA_DISABLED) != 0) gtk_widget_set_sensitive(it->second, on ? FALSE : TRUE);
    if ((fsAttr & WMA_CHECKED) != 0 && GTK_IS_CHECK_MENU_ITEM(it->second)) {
      // Setting the mark activates the item in GTK; that is no command.
      bUpdating_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), on ? TRUE : FALSE);
      bUpdating_ = false;
    }
  }

  static GTKBACKEND& Instance() {
    // Never destroyed: the loop thread may still run while the process ends.
    static auto* instance = new GTKBACKEND;
    return *instance;
  }

 private:
  static gboolean RunOnce(gpointer data) {
    auto* work = static_cast<WorkItem*>(data);
    work->fn(work->context);
    delete work;
    return G_SOURCE_REMOVE;
  }

  static void OnActivate(GtkMenuItem* /*item*/, gpointer id) {
    GTKBACKEND& be = Instance();
    if (be.bUpdating_) return;
    WinSendMsg(be.hwnd_, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(GPOINTER_TO_UINT(id))), 0);
  }

  static void OnMenuShow(GtkWidget* menu, gpointer id) {
    GTKBACKEND& be = Instance();
    WinSendMsg(be.hwnd_, WM_INITMENU, MPFROMSHORT(static_cast<USHORT>(GPOINTER_TO_UINT(id))),
               MPFROMP(menu));
  }

  static gboolean OnDelete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer /*data*/) {
    WinSendMsg(Instance().hwnd_, WM_CLOSE, 0, 0);
    return TRUE;  // the window procedure destroys the window itself
  }

  static void OnSize(GtkWidget* /*widget*/, GdkRectangle* r, gpointer /*data*/) {
    GTKBACKEND& be = Instance();
    if (r->width == be.cx_ && r->height == be.cy_) return;
    be.cx_ = r->width;
    be.cy_ = r->height;
    WinSendMsg(be.hwnd_, WM_SIZE, 0,
               MPFROM2SHORT(static_cast<USHORT>(r->width), static_cast<USHORT>(r->height)));
  }

  std::mutex mutex_;
  std::condition_variable started_;
  bool bStarted_ = false;  // GUARDED_BY(mutex_)
  int state_ = 0;          // GUARDED_BY(mutex_); own loop: 0 starting, 1 running, -1 no display

  // Loop thread only.
  HWND hwnd_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* client_ = nullptr;
  GtkWidget* tree_ = nullptr;
  GtkListStore* store_ = nullptr;        // owned by tree_
  GtkCellRenderer* renderer_ = nullptr;  // owned by its column
  std::map<USHORT, GtkWidget*> items_;   // menu items by id; owned by the menus
  bool bUpdating_ = false;
  gint cx_ = -1;  // client size last sent
  gint cy_ = -1;
};

}  // namespace

QLBASE_MODULE_ENTRY WINBACKEND* QLWINGTKQueryBackEnd() { return &GTKBACKEND::Instance(); }
