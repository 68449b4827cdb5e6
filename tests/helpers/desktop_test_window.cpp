// A small GTK 3 window for the desktop helper's tests: a button, a labelled text entry, a
// labelled password entry, a check box and a disabled button. "--many N" adds N more buttons (a
// huge element tree); "--menus N" adds a menu bar of ten closed menus holding N items in all;
// "--title T" names the window. The text entry has the keyboard focus.
// "--record FILE" appends one line per effect that tests look for: "clicked <label>", "press
// <button> <label>" and "double <label>" for the first button's presses, "activate <label>" when
// the text entry submits, "scroll <value>" when the list of "--many" scrolls. "--focusable no"
// makes a window that never takes the keyboard focus. "--notes" adds a labelled multi-line text
// view. "--steal-focus-after N" moves the focus to the password entry once the text entry holds N
// characters. "--clipboard-image" puts a small red picture on the clipboard, "--clipboard-text N" a
// text of N bytes (GTK sends a large one in pieces). "--card" adds a plain text entry labelled
// "Card number" holding a card's number. "--notes-tab-moves" makes the multi-line text view one
// where Tab moves the focus on rather than typing a tab. "--secret-form" adds filled entries
// labelled as secret in German and French (one named only by its tooltip), entries whose input
// purpose is a PIN or a password though their text shows, look-alikes that are no secret, an
// empty entry "Anmerkung" and a label that repeats what "Anmerkung" holds. "--splash-ms N"
// shows a splash screen titled "<title> Splash" first, for N ms; the window comes
// "--splash-gap-ms G" ms after it went. "--message TEXT" shows, besides the window, a message
// dialog of no parent with the window's title and an OK button, as the program's own dialogs are
// made. "--tabs" adds two tabs, "First page" (a button "Page one button" and a labelled entry
// "Page one field") and "Second page" (a label), and a button "Next page" that shows the second
// one; the record gets "changed Page one field <text>" when the entry changes. "--closing" shows a
// second window "<title> Closing" whose button "Close window" closes that window alone.
// "--confirm-toggles" adds a check box "Enable sync" and radios "Mirror" and "Plain" whose
// turning on asks "Are you sure?" in a modal dialog run inside the toggle's handler (as a
// setting that wants a confirmation does), and a menu "Settings" whose check menu item "Auto save"
// asks the same, and a check box "Ask first" that asks on its press, before it changes; the
// record gets "toggled <label> on" and "pressed Ask first".

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

struct ObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};

GtkWidget* labelled(GtkWidget* box, const char* label_text, GtkWidget* field) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* label = gtk_label_new(label_text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), field, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  return field;
}

// The effects a test reads, one line each, written at once.
std::FILE* g_record = nullptr;

void record(const std::string& line) {
  if (g_record != nullptr) {
    std::fprintf(g_record, "%s\n", line.c_str());
    std::fflush(g_record);
  }
}

void record_effects(GtkWidget* button, GtkWidget* entry) {
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                     record(std::string("clicked ") + gtk_button_get_label(b));
                   }),
                   nullptr);
  g_signal_connect(button, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* b, GdkEventButton* event, gpointer) -> gboolean {
                     const std::string label = gtk_button_get_label(GTK_BUTTON(b));
                     record(event->type == GDK_2BUTTON_PRESS
                                ? "double " + label
                                : "press " + std::to_string(event->button) + " " + label);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(entry, "activate",
                   G_CALLBACK(+[](GtkEntry*, gpointer) { record("activate Your name"); }), nullptr);
}

void record_scrolling(GtkWidget* scroll) {
  GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
  g_signal_connect(
      vertical, "value-changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
        record("scroll " + std::to_string(static_cast<int>(gtk_adjustment_get_value(a))));
      }),
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Helper Test Window";
  int many = 0;
  int menus = 0;
  bool clipboard_image = false;
  long clipboard_text = -1;
  long steal_focus_after = -1;
  bool notes = false;
  bool card = false;
  bool secret_form = false;
  bool confirm_toggles = false;
  bool notes_tab_moves = false;
  bool focusable = true;
  bool tabs = false;
  bool closing = false;
  long splash_ms = -1;
  long splash_gap_ms = 0;
  std::string message;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--clipboard-image") {
      clipboard_image = true;
    } else if (option == "--notes") {
      notes = true;
    } else if (option == "--notes-tab-moves") {
      notes = true;
      notes_tab_moves = true;
    } else if (option == "--card") {
      card = true;
    } else if (option == "--tabs") {
      tabs = true;
    } else if (option == "--closing") {
      closing = true;
    } else if (option == "--confirm-toggles") {
      confirm_toggles = true;
    } else if (option == "--secret-form") {
      secret_form = true;
    } else if (i + 1 < argc && option == "--steal-focus-after") {
      steal_focus_after = std::atol(argv[++i]);
    } else if (i + 1 < argc && option == "--clipboard-text") {
      clipboard_text = std::atol(argv[++i]);
    } else if (i + 1 < argc && option == "--title") {
      title = argv[++i];
    } else if (i + 1 < argc && option == "--menus") {
      menus = std::atoi(argv[++i]);
    } else if (i + 1 < argc && option == "--many") {
      many = std::atoi(argv[++i]);
    } else if (i + 1 < argc && option == "--record") {
      g_record = std::fopen(argv[++i], "a");
    } else if (i + 1 < argc && option == "--splash-gap-ms") {
      splash_gap_ms = std::atol(argv[++i]);
    } else if (i + 1 < argc && option == "--splash-ms") {
      splash_ms = std::atol(argv[++i]);
    } else if (i + 1 < argc && option == "--message") {
      message = argv[++i];
    } else if (i + 1 < argc && option == "--focusable") {
      focusable = std::string_view(argv[++i]) != "no";
    }
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  gtk_window_move(GTK_WINDOW(window), 40, 60);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_set_accept_focus(GTK_WINDOW(window), focusable);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  if (menus > 0) {
    // Ten closed menus above everything else, their items named with trailing blanks as some
    // apps name them.
    GtkWidget* bar = gtk_menu_bar_new();
    for (int m = 0; m < 10; ++m) {
      GtkWidget* menu = gtk_menu_new();
      for (int i = 0; i < menus / 10; ++i) {
        const std::string label = "Entry " + std::to_string(m) + "." + std::to_string(i) + "  ";
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label.c_str()));
      }
      const std::string menu_title = "Menu " + std::to_string(m);
      GtkWidget* top = gtk_menu_item_new_with_label(menu_title.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  GtkWidget* button = gtk_button_new_with_label("Press me");
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  GtkWidget* entry = labelled(box, "Your name", gtk_entry_new());
  gtk_entry_set_text(GTK_ENTRY(entry), "Ada");
  GtkWidget* password = labelled(box, "Password", gtk_entry_new());
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_box_pack_start(GTK_BOX(box), gtk_check_button_new_with_label("Remember me"), FALSE, FALSE, 0);
  GtkWidget* disabled = gtk_button_new_with_label("Unavailable");
  gtk_widget_set_sensitive(disabled, FALSE);
  gtk_box_pack_start(GTK_BOX(box), disabled, FALSE, FALSE, 0);
  record_effects(button, entry);
  if (notes) {
    GtkWidget* view = labelled(box, "Notes", gtk_text_view_new());
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), notes_tab_moves ? FALSE : TRUE);
  }
  if (card) {
    gtk_entry_set_text(GTK_ENTRY(labelled(box, "Card number", gtk_entry_new())),
                       "4111 1111 1111 1111");
  }
  if (secret_form) {
    for (const auto& [label, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Kartennummer", "4111 1111 1111 2222"},
             {"Sicherheitscode", "CVC-3333"},
             {"Geheimzahl", "GZ-4444"},
             {"Kontonummer", "KTO-5555"},
             {"Numéro de carte", "4973 0000 0000 6666"},
             {"Postleitzahl", "10115"},
             {"Kartenansicht", "Satellit"}}) {
      gtk_entry_set_text(GTK_ENTRY(labelled(box, label, gtk_entry_new())), text);
    }
    GtkWidget* tipped = gtk_entry_new();
    gtk_widget_set_tooltip_text(tipped, "Ihre Geheimzahl");
    gtk_entry_set_text(GTK_ENTRY(tipped), "TIP-7777");
    gtk_box_pack_start(GTK_BOX(box), tipped, FALSE, FALSE, 0);
    for (const auto& [label, purpose, text] :
         std::initializer_list<std::tuple<const char*, GtkInputPurpose, const char*>>{
             {"Zugang", GTK_INPUT_PURPOSE_PIN, "PURPOSE-PIN-8888"},
             {"Zugangswort", GTK_INPUT_PURPOSE_PASSWORD, "PURPOSE-PW-9999"}}) {
      GtkWidget* entry_of_purpose = labelled(box, label, gtk_entry_new());
      gtk_entry_set_input_purpose(GTK_ENTRY(entry_of_purpose), purpose);
      gtk_entry_set_text(GTK_ENTRY(entry_of_purpose), text);
    }
    GtkWidget* remark = labelled(box, "Anmerkung", gtk_entry_new());
    GtkWidget* echo = gtk_label_new("");
    gtk_box_pack_start(GTK_BOX(box), echo, FALSE, FALSE, 0);
    g_signal_connect(remark, "changed", G_CALLBACK(+[](GtkEditable* edited, gpointer shown) {
                       gtk_label_set_text(GTK_LABEL(shown), gtk_entry_get_text(GTK_ENTRY(edited)));
                     }),
                     echo);
  }
  if (confirm_toggles) {
    const auto confirming = [](GtkToggleButton* toggle, gpointer top) {
      if (!gtk_toggle_button_get_active(toggle)) {
        return;
      }
      record(std::string("toggled ") + gtk_button_get_label(GTK_BUTTON(toggle)) + " on");
      GtkWidget* ask =
          gtk_message_dialog_new(GTK_WINDOW(top), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_OK_CANCEL, "Are you sure?");
      gtk_window_set_title(GTK_WINDOW(ask), "Are you sure?");
      gtk_dialog_run(GTK_DIALOG(ask));
      gtk_widget_destroy(ask);
    };
    GtkWidget* sync = gtk_check_button_new_with_label("Enable sync");
    GtkWidget* mirror = gtk_radio_button_new_with_label(nullptr, "Plain");
    GtkWidget* other =
        gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(mirror), "Mirror");
    for (GtkWidget* toggle : {sync, mirror, other}) {
      gtk_box_pack_start(GTK_BOX(box), toggle, FALSE, FALSE, 0);
      g_signal_connect(toggle, "toggled", G_CALLBACK(+confirming), window);
    }
    // A check box that asks before it changes: the dialog runs on the press, before the toggle.
    GtkWidget* asks_first = gtk_check_button_new_with_label("Ask first");
    gtk_box_pack_start(GTK_BOX(box), asks_first, FALSE, FALSE, 0);
    g_signal_connect(asks_first, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer top) -> gboolean {
                       record("pressed Ask first");
                       GtkWidget* ask = gtk_message_dialog_new(
                           GTK_WINDOW(top), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                           GTK_BUTTONS_OK_CANCEL, "Are you sure?");
                       gtk_window_set_title(GTK_WINDOW(ask), "Are you sure?");
                       gtk_dialog_run(GTK_DIALOG(ask));
                       gtk_widget_destroy(ask);
                       return TRUE;
                     }),
                     window);
    // The same setting in a menu: a check menu item under "Settings".
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* auto_save = gtk_check_menu_item_new_with_label("Auto save");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), auto_save);
    GtkWidget* settings = gtk_menu_item_new_with_label("Settings");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(settings), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), settings);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    g_signal_connect(auto_save, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer top) {
                       if (!gtk_check_menu_item_get_active(item)) {
                         return;
                       }
                       record("toggled Auto save on");
                       GtkWidget* ask = gtk_message_dialog_new(
                           GTK_WINDOW(top), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                           GTK_BUTTONS_OK_CANCEL, "Are you sure?");
                       gtk_window_set_title(GTK_WINDOW(ask), "Are you sure?");
                       gtk_dialog_run(GTK_DIALOG(ask));
                       gtk_widget_destroy(ask);
                     }),
                     window);
  }
  if (tabs) {
    GtkWidget* notebook = gtk_notebook_new();
    GtkWidget* first = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* page_button = gtk_button_new_with_label("Page one button");
    g_signal_connect(page_button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                       record(std::string("clicked ") + gtk_button_get_label(b));
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(first), page_button, FALSE, FALSE, 0);
    GtkWidget* page_field = labelled(first, "Page one field", gtk_entry_new());
    g_signal_connect(
        page_field, "changed", G_CALLBACK(+[](GtkEditable* edited, gpointer) {
          record(std::string("changed Page one field ") + gtk_entry_get_text(GTK_ENTRY(edited)));
        }),
        nullptr);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), first, gtk_label_new("First page"));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("Second page text"),
                             gtk_label_new("Second page"));
    gtk_box_pack_start(GTK_BOX(box), notebook, FALSE, FALSE, 0);
    GtkWidget* next = gtk_button_new_with_label("Next page");
    g_signal_connect_swapped(next, "clicked", G_CALLBACK(gtk_notebook_next_page), notebook);
    gtk_box_pack_start(GTK_BOX(box), next, FALSE, FALSE, 0);
  }
  if (steal_focus_after >= 0) {
    static long threshold = steal_focus_after;
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* edited, gpointer thief) {
                       if (gtk_entry_get_text_length(GTK_ENTRY(edited)) >= threshold) {
                         gtk_widget_grab_focus(GTK_WIDGET(thief));
                       }
                     }),
                     password);
  }
  if (many > 0) {
    GtkWidget* flow = gtk_flow_box_new();
    for (int i = 0; i < many; ++i) {
      const std::string label = "Item " + std::to_string(i);
      gtk_container_add(GTK_CONTAINER(flow), gtk_button_new_with_label(label.c_str()));
    }
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroll, 400, 150);
    gtk_container_add(GTK_CONTAINER(scroll), flow);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    record_scrolling(scroll);
  }
  // The window's own background shows in pictures as this colour.
  std::unique_ptr<GtkCssProvider, ObjectRelease> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #20a040; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (splash_ms >= 0) {
    GtkWidget* splash = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string splash_title = title + " Splash";
    gtk_window_set_title(GTK_WINDOW(splash), splash_title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(splash), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_default_size(GTK_WINDOW(splash), 300, 200);
    gtk_widget_show_all(splash);
    struct Shown {
      GtkWidget* splash;
      GtkWidget* window;
      GtkWidget* entry;
      long gap_ms;
    };
    g_timeout_add(
        static_cast<guint>(splash_ms),
        +[](gpointer data) -> gboolean {
          auto* shown = static_cast<Shown*>(data);
          gtk_widget_destroy(shown->splash);
          g_timeout_add(
              static_cast<guint>(shown->gap_ms),
              +[](gpointer later) -> gboolean {
                const auto* coming = static_cast<Shown*>(later);
                gtk_widget_show_all(coming->window);
                gtk_widget_grab_focus(coming->entry);
                gtk_window_present(GTK_WINDOW(coming->window));
                delete coming;
                return G_SOURCE_REMOVE;
              },
              shown);
          return G_SOURCE_REMOVE;
        },
        new Shown{splash, window, entry, splash_gap_ms});
    gtk_main();
    return 0;
  }
  gtk_widget_show_all(window);
  if (clipboard_image) {
    std::unique_ptr<GdkPixbuf, ObjectRelease> picture(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 12));
    gdk_pixbuf_fill(picture.get(), 0xff0000ffU);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture.get());
  }
  if (clipboard_text >= 0) {
    std::string text;
    for (long i = 0; i < clipboard_text; ++i) {
      text.push_back(static_cast<char>('a' + i % 26));
    }
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  }
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  if (closing) {
    GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string second_title = title + " Closing";
    gtk_window_set_title(GTK_WINDOW(second), second_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(second), 300, 120);
    gtk_window_move(GTK_WINDOW(second), 600, 60);
    GtkWidget* close = gtk_button_new_with_label("Close window");
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), second);
    gtk_container_add(GTK_CONTAINER(second), close);
    gtk_widget_show_all(second);
  }
  if (!message.empty()) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  }
  gtk_main();
  return 0;
}
