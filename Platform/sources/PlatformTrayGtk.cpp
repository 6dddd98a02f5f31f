// The status icon of an X11 desktop's notification area (XEmbed system tray), through GTK 3. GTK
// runs on the tray thread only; the status icon is the one GTK 3 widget for that area.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformTray.h"
#include "VelkorLog.h"

namespace {

// What the tray thread and the backend share; the thread keeps it alive while it runs, so a thread
// that is still busy when the backend goes can end on its own.
struct TrayState {
  std::mutex mMutex;
  GMainLoop* mpLoop = nullptr;  // set while the thread's loop runs
  bool mbStop = false;
  std::string mTip;
  std::vector<unsigned char> mPixels;  // the icon's RGBA pixels, copied at the start
  int miWidth = 0;
  int miHeight = 0;
  void* mpUser = nullptr;
  ITrayBackend::Callback mpOnQuit = nullptr;
  ITrayBackend::Callback mpOnOpen = nullptr;
  GtkWidget* mpMenu = nullptr;
};

// Settings that GTK takes only before its first start in the process.
bool InitGtk() {
  static bool sPrepared = false;
  if (!sPrepared) {
    sPrepared = true;
    gdk_set_allowed_backends("x11");  // the status-icon area is an X11 protocol
    gtk_disable_setlocale();          // the program's number and date formats stay its own
  }
  return gtk_init_check(nullptr, nullptr);
}

void OnOpenItem(GtkMenuItem*, gpointer aState) {
  auto* lState = static_cast<TrayState*>(aState);
  if (lState->mpOnOpen) lState->mpOnOpen(lState->mpUser);
}

void OnQuitItem(GtkMenuItem*, gpointer aState) {
  auto* lState = static_cast<TrayState*>(aState);
  if (lState->mpOnQuit) lState->mpOnQuit(lState->mpUser);
}

// The menu's bottom edge at the pointer (above the icon of a panel at the bottom of the screen;
// GTK flips it below when there is no room above).
void ShowMenu(TrayState* aState, GdkEventButton* aEvent) {
  GtkMenu* lMenu = GTK_MENU(aState->mpMenu);
  if (aEvent && aEvent->window) {
    GdkRectangle lAt = {static_cast<int>(aEvent->x), static_cast<int>(aEvent->y), 1, 1};
    gtk_menu_popup_at_rect(lMenu, aEvent->window, &lAt, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST,
                           reinterpret_cast<GdkEvent*>(aEvent));
  } else {
    gtk_menu_popup_at_pointer(lMenu, nullptr);
  }
}

gboolean OnButtonPress(GtkStatusIcon*, GdkEventButton* aEvent, gpointer aState) {
  auto* lState = static_cast<TrayState*>(aState);
  if (aEvent->button == 1) {
    if (aEvent->type == GDK_2BUTTON_PRESS && lState->mpOnOpen) lState->mpOnOpen(lState->mpUser);
    return TRUE;  // a single click does nothing
  }
  if (aEvent->button == 3 && aEvent->type == GDK_BUTTON_PRESS) {
    ShowMenu(lState, aEvent);
    return TRUE;
  }
  return FALSE;
}

// The menu asked for from the keyboard.
void OnPopupMenu(GtkStatusIcon*, guint, guint, gpointer aState) { ShowMenu(static_cast<TrayState*>(aState), nullptr); }

GtkWidget* BuildMenu(TrayState* aState) {
  GtkWidget* lMenu = gtk_menu_new();
  GtkWidget* lName = gtk_menu_item_new_with_label(aState->mTip.c_str());
  GtkWidget* lQuit = gtk_menu_item_new_with_label("Quitter");
  g_signal_connect(lName, "activate", G_CALLBACK(OnOpenItem), aState);
  g_signal_connect(lQuit, "activate", G_CALLBACK(OnQuitItem), aState);
  gtk_menu_shell_append(GTK_MENU_SHELL(lMenu), lName);
  gtk_menu_shell_append(GTK_MENU_SHELL(lMenu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(lMenu), lQuit);
  gtk_widget_show_all(lMenu);
  g_object_ref_sink(lMenu);
  return lMenu;
}

void RunTray(const std::shared_ptr<TrayState>& aState) {
  if (!InitGtk()) {
    LogSystem("%s: the desktop cannot be reached, running without a notification-area icon", aState->mTip.c_str());
    return;
  }
  GdkPixbuf* lPixbuf = gdk_pixbuf_new_from_data(aState->mPixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, aState->miWidth,
                                                aState->miHeight, aState->miWidth * 4, nullptr, nullptr);

  aState->mpMenu = BuildMenu(aState.get());
  GtkStatusIcon* lStatusIcon = gtk_status_icon_new_from_pixbuf(lPixbuf);
  gtk_status_icon_set_name(lStatusIcon, aState->mTip.c_str());
  gtk_status_icon_set_title(lStatusIcon, aState->mTip.c_str());
  gtk_status_icon_set_tooltip_text(lStatusIcon, aState->mTip.c_str());
  g_signal_connect(lStatusIcon, "button-press-event", G_CALLBACK(OnButtonPress), aState.get());
  g_signal_connect(lStatusIcon, "popup-menu", G_CALLBACK(OnPopupMenu), aState.get());

  GMainLoop* lLoop = g_main_loop_new(nullptr, FALSE);
  bool lRun;
  {
    std::lock_guard<std::mutex> lLock(aState->mMutex);
    lRun = !aState->mbStop;
    if (lRun) aState->mpLoop = lLoop;
  }
  if (lRun) g_main_loop_run(lLoop);
  {
    std::lock_guard<std::mutex> lLock(aState->mMutex);
    aState->mpLoop = nullptr;
  }
  g_main_loop_unref(lLoop);

  gtk_menu_popdown(GTK_MENU(aState->mpMenu));
  gtk_status_icon_set_visible(lStatusIcon, FALSE);
  g_object_unref(lStatusIcon);
  gtk_widget_destroy(aState->mpMenu);
  g_object_unref(aState->mpMenu);
  aState->mpMenu = nullptr;
  g_object_unref(lPixbuf);
  // Let the removal reach the X server before the thread goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_flush(gdk_display_get_default());
}

void* TrayThread(void* aState) {
  std::unique_ptr<std::shared_ptr<TrayState>> lState(static_cast<std::shared_ptr<TrayState>*>(aState));
  pthread_setname_np(pthread_self(), "TrayIcon");
  RunTray(*lState);
  return nullptr;
}

class CGtkTrayBackend : public ITrayBackend {
 public:
  ~CGtkTrayBackend() override { Stop(); }

  void Start(const char* aTip, HICON aIcon, void* aUser, Callback aOnQuit, Callback aOnOpen) override {
    Stop();
    cpState = std::make_shared<TrayState>();
    cpState->mTip = aTip ? aTip : "";
    HICON lIcon = aIcon && aIcon->mpRGBA && aIcon->miWidth > 0 && aIcon->miHeight > 0 ? aIcon : Platform_LoadIcon(101);
    cpState->mPixels.assign(lIcon->mpRGBA, lIcon->mpRGBA + static_cast<size_t>(lIcon->miWidth) * lIcon->miHeight * 4);
    cpState->miWidth = lIcon->miWidth;
    cpState->miHeight = lIcon->miHeight;
    cpState->mpUser = aUser;
    cpState->mpOnQuit = aOnQuit;
    cpState->mpOnOpen = aOnOpen;
    auto* lShared = new std::shared_ptr<TrayState>(cpState);
    if (pthread_create(&ciThread, nullptr, TrayThread, lShared) != 0) {
      delete lShared;
      cpState.reset();
      LogSystem("%s: cannot start the notification-area icon's thread", aTip ? aTip : "");
    }
  }

  void Stop() override {
    if (!cpState) return;
    {
      std::lock_guard<std::mutex> lLock(cpState->mMutex);
      cpState->mbStop = true;
      if (cpState->mpLoop) g_main_loop_quit(cpState->mpLoop);
    }
    if (pthread_equal(ciThread, pthread_self())) {
      pthread_detach(ciThread);  // from a callback: the loop ends once it returns
    } else {
      // A desktop that no longer answers must not hold the program's end for long.
      timespec lLimit;
      clock_gettime(CLOCK_REALTIME, &lLimit);
      lLimit.tv_sec += 5;
      if (pthread_timedjoin_np(ciThread, nullptr, &lLimit) != 0) {
        LogSystem("%s: the notification-area icon did not end in time", cpState->mTip.c_str());
        pthread_detach(ciThread);
      }
    }
    cpState.reset();
  }

  const char* GetName() override { return "gtk"; }

 private:
  std::shared_ptr<TrayState> cpState;
  pthread_t ciThread{};
};

}  // namespace

ITrayBackend* Platform_CreateGtkTrayBackend() { return new CGtkTrayBackend(); }
