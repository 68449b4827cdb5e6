// Message and choice dialogs, shown without waiting; the answer comes through a callback.

#include <gtk/gtk.h>

#include "gtk/platform_backend.hpp"
#include "gtk/web_window.hpp"

namespace nrv::framework::gtk {
namespace {

// Our own response ids: GTK's DELETE_EVENT (closing, Escape) is none of them, so it is never a yes.
constexpr int kConfirmResponse = 1;
constexpr int kCancelResponse = 2;

// A message dialog without buttons yet: kind, title, message, parent.
GtkWidget* new_message_dialog(const MessageDialog& dialog, NativeWindow* parent) {
  GtkWindow* parent_window = nullptr;
  if (auto* window = dynamic_cast<GtkWebWindow*>(parent);
      window != nullptr && !window->destroyed()) {
    parent_window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window->view())));
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == MessageDialog::Kind::Warning) {
    type = GTK_MESSAGE_WARNING;
  } else if (dialog.kind == MessageDialog::Kind::Error) {
    type = GTK_MESSAGE_ERROR;
  }
  GtkWidget* widget = gtk_message_dialog_new(parent_window, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  return widget;
}

}  // namespace

void GtkBackend::show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                                     std::function<void(bool)> answer) {
  GtkWidget* widget = new_message_dialog(dialog, parent);
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
  if (dialog.buttons == MessageDialog::Buttons::YesNo) {
    ok_label = "Yes";
    cancel_label = "No";
  }
  ok_label = dialog.ok_label.value_or(ok_label);
  cancel_label = dialog.cancel_label.value_or(cancel_label);
  if (dialog.buttons != MessageDialog::Buttons::Ok) {
    gtk_dialog_add_button(GTK_DIALOG(widget), cancel_label.c_str(), kCancelResponse);
  }
  gtk_dialog_add_button(GTK_DIALOG(widget), ok_label.c_str(), kConfirmResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kConfirmResponse);
  auto* boxed = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        auto deliver = std::move(*callback);
        *callback = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (deliver) {
          deliver(response == kConfirmResponse);
        }
      }),
      boxed,
      [](gpointer data, GClosure*) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        // Destroyed without an answer (its parent went): that is a no.
        if (*callback) {
          (*callback)(false);
        }
        delete callback;
      },
      G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

// Button i answers with the response id i + 1: GTK's own ids (DELETE_EVENT for closing and
// Escape) are all negative, so they never stand for a button.
void GtkBackend::show_choice_dialog(const MessageDialog& dialog,
                                    const std::vector<std::string>& buttons, NativeWindow* parent,
                                    std::function<void(DialogChoice)> answer) {
  GtkWidget* widget = new_message_dialog(dialog, parent);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), buttons[i].c_str(), static_cast<gint>(i + 1));
  }
  struct Pending {
    std::function<void(DialogChoice)> answer;
    std::size_t count;
  };
  auto* boxed = new Pending{std::move(answer), buttons.size()};
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        auto deliver = std::move(pending->answer);
        pending->answer = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!deliver) {
          return;
        }
        DialogChoice choice;
        if (response >= 1 && static_cast<std::size_t>(response) <= pending->count) {
          choice = static_cast<std::size_t>(response) - 1;
        }
        deliver(choice);
      }),
      boxed,
      [](gpointer data, GClosure*) {
        auto* pending = static_cast<Pending*>(data);
        // Destroyed without an answer (its parent went): no button was pressed.
        if (pending->answer) {
          pending->answer(std::nullopt);
        }
        delete pending;
      },
      G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

}  // namespace nrv::framework::gtk
