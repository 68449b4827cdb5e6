// The backend's desktop services on a bare X server: dialogs answer yes only for their
// confirming button (closing is a no), and a missing notification daemon or tray host is a
// reported failure or nothing at all, never a crash.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gui_harness.hpp"

namespace nrv::framework::testing {
namespace {

// The message dialog now on screen.
GtkDialog* open_dialog() {
  // The list is freed at the end with g_list_free; the loop keeps the last visible message dialog
  // it meets, and nullptr when there is none, which every posted check asserts against.
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// The environment member is built before SetUp runs, so HOME and the XDG folders already point
// into a private temporary root when the backend is made.
class DesktopServicesGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a display: run under xvfb-run";
    }
    auto made = make_platform_backend();
    ASSERT_TRUE(made.has_value()) << made.error();
    backend = *made;
  }

  GuiEnvironment environment;
  std::shared_ptr<Backend> backend;
};

TEST_F(DesktopServicesGuiTest, DialogIsAYesOnlyForItsConfirmingButton) {
  std::vector<std::pair<std::string, bool>> answers;
  // run_loop returns the code given to quit_loop, so 0 here means the last callback was reached.
  const int code = backend->run_loop([&] {
    MessageDialog ask;
    ask.title = "Question";
    ask.message = "Go on?";
    ask.buttons = MessageDialog::Buttons::OkCancel;
    // Closed by the person (the window manager's close, or Escape): no.
    backend->show_message_dialog(ask, nullptr, [&, ask](bool yes) {
      answers.emplace_back("closed", yes);
      // Then the confirming button: yes.
      MessageDialog again = ask;
      again.ok_label = "Continue";
      backend->show_message_dialog(again, nullptr, [&](bool yes_again) {
        answers.emplace_back("confirmed", yes_again);
        backend->quit_loop(0);
      });
      // Posted after the second dialog is shown; the test relies on that dialog being on screen
      // when this runs.
      backend->post([] {
        GtkDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        // The confirming button is looked up by response 1, and its label must be the ok_label set
        // above.
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, 1);
        ASSERT_NE(button, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Continue");
        gtk_button_clicked(GTK_BUTTON(button));
      });
    });
    backend->post([] {
      GtkDialog* dialog = open_dialog();
      ASSERT_NE(dialog, nullptr);
      // Closing the window, as a window manager would, must answer false rather than leave the
      // callback unanswered.
      gtk_window_close(GTK_WINDOW(dialog));
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answers,
            (std::vector<std::pair<std::string, bool>>{{"closed", false}, {"confirmed", true}}));
}

TEST_F(DesktopServicesGuiTest, ChoiceDialogReportsThePressedButtonAndNoneWhenClosed) {
  std::vector<DialogChoice> answers;
  const std::vector<std::string> buttons{"First", "Second", "Third"};
  const int code = backend->run_loop([&] {
    MessageDialog ask;
    ask.title = "Question";
    ask.message = "Which one?";
    backend->show_choice_dialog(ask, buttons, nullptr, [&, ask](DialogChoice closed) {
      answers.push_back(closed);
      backend->show_choice_dialog(ask, buttons, nullptr, [&](DialogChoice pressed) {
        answers.push_back(pressed);
        backend->quit_loop(0);
      });
      backend->post([] {
        GtkDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        // Response 2 carries "Second", which is reported as choice 1, its index in buttons; a
        // closed dialog reports std::nullopt.
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, 2);
        ASSERT_NE(button, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Second");
        gtk_button_clicked(GTK_BUTTON(button));
      });
    });
    backend->post([] {
      GtkDialog* dialog = open_dialog();
      ASSERT_NE(dialog, nullptr);
      gtk_window_close(GTK_WINDOW(dialog));
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answers, (std::vector<DialogChoice>{std::nullopt, 1}));
}

// Ignores every tray event; it is declared outside the loop so it outlives the tray made inside
// it.
struct NoTrayEvents : TrayObserver {
  void on_tray_event(const TrayIconEvent&) override {}
};

TEST_F(DesktopServicesGuiTest, MissingDaemonAndTrayHostFailSoftly) {
  NoTrayEvents tray_events;
  const int code = backend->run_loop([&] {
    // No notification daemon on this bus: an error to log, not a crash.
    auto shown = backend->show_notification({"Title", "Body"});
    // Showing may succeed or fail depending on the bus; only a failure with an empty message fails
    // the test.
    if (!shown) {
      EXPECT_FALSE(shown.error().empty());
    }
    TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Norvessa";
    // 2 by 2 pixels at four bytes each gives the 16 bytes supplied.
    spec.icon = RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
    spec.menu = Menu{{MenuItem::custom("show", "Show"), MenuItem::separator(),
                      MenuItem::check("pin", "Pin", true),
                      MenuItem::submenu("More", {MenuItem::custom("quit", "Quit")})}};
    auto tray = backend->create_tray(spec, tray_events);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_TRUE((*tray)->set_icon(RgbaImage{1, 1, {1, 2, 3, 4}}).has_value());
    // 3 by 3 pixels need 36 bytes; one byte must be refused, not read past.
    EXPECT_FALSE((*tray)->set_icon(RgbaImage{3, 3, {1}}).has_value());  // wrong pixel count
    auto monitors = backend->available_monitors();
    ASSERT_TRUE(monitors.has_value());
    // Even a bare X server reports a monitor with a nonzero width.
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT(monitors->front().size.width, 0u);
    backend->quit_loop(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace nrv::framework::testing
