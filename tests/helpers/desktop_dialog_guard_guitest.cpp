// Dialogs that overwrite or throw away the person's work, answered through the whole road: steps
// posted by the fake web API server reach the relay, which describes them with the agent-desktop
// engine and our real helper on a desktop of the test's own managed by openbox, and the guard
// asks the person first. The approval is left unanswered: no acting command reaches the helper,
// and the person's file stays byte for byte as it was. gedit's question whether to replace
// another file (its "Replace" clicked, and Return pressed from the Save As name field behind
// it), gedit's question on closing an edited document ("Close without Saving"), Writer's "Save
// Document?" ("Don't Save") and a Swing confirmation "Clear the note?" answered "Yes".

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// The real helper, with every command it was given kept in order.
class RecordingRunner final : public HelperRunner {
 public:
  boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                              HelperRunOptions options) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(arguments.empty() ? std::string() : arguments.front());
    }
    co_return co_await real_.run_helper(std::move(arguments), std::move(options));
  }

  // The commands that act on the desktop (clicks, keys, typing), by name.
  std::vector<std::string> acting() const {
    static const std::set<std::string> kActing{
        "click",        "press",       "type",   "type-keys", "set-value",
        "double-click", "right-click", "scroll", "drag",      "focus"};
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& command : commands_) {
      if (kActing.contains(command)) {
        out.push_back(command);
      }
    }
    return out;
  }

 private:
  DesktopHelperRunner real_{NRV_AGENT_DESKTOP};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// The ids of the windows list-windows shows now.
std::set<std::string> window_ids(const PrivateDesktop& desktop) {
  std::set<std::string> ids;
  const HelperRun run = desktop.helper({"list-windows", "--timeout-ms", "10000"});
  for (const auto& window : run.envelope.value("data", Json::array())) {
    ids.insert(window.value("id", ""));
  }
  return ids;
}

// The id of a window that is not among `known`, once one shows; empty when none does.
std::string new_window(const PrivateDesktop& desktop, const std::set<std::string>& known,
                       std::chrono::milliseconds limit = kComeUpLimit) {
  std::string id;
  wait_until(limit, [&] {
    for (const std::string& shown : window_ids(desktop)) {
      if (!known.contains(shown)) {
        id = shown;
        return true;
      }
    }
    return false;
  });
  return id;
}

std::int64_t number_of(const std::string& id) { return std::stoll(id.substr(2)); }

class DialogsThroughTheRelay : public CommandRoadTest {
 protected:
  void TearDown() override {
    // The relay ends (and with it every helper run) before the environment goes back.
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  void start(const PrivateDesktop& desktop) {
    environment_ = engine_environment(desktop);
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, runner_, Platform::Linux);
    relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());
  }

  // Posts one step once the earlier ones are answered, and answers its result.
  Json step(const std::string& tool, Json args) {
    ++posted_;
    Json made = command(tool, std::move(args));
    made["id"] = "cmd-" + std::to_string(1000 + posted_) + "-step";
    server_.script("poll", Answer::json(200, poll_with(std::move(made))));
    server_.release("poll");
    EXPECT_TRUE(server_.wait_for_requests("result", posted_, kFirstStartLimit))
        << "no result " << posted_;
    auto results = server_.requests("result");
    return results.size() >= posted_ ? results[posted_ - 1].json() : Json();
  }

  // The first element of a fresh read of the window with this role and label, once one shows.
  Json element_of(std::int64_t window, const std::string& role, const std::string& label) {
    Json found;
    Json read;
    nrv::test::wait_until(kComeUpLimit, [&] {
      read = step("get_window_state", {{"window_id", window}, {"include_screenshot", false}});
      for (const Json& element :
           read.value("/result/structured/elements"_json_pointer, Json::array())) {
        if (element.value("role", "") == role && element.value("label", "") == label) {
          found = element;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found.is_object()) << role << " " << label << ": " << read.dump().substr(0, 4'000);
    return found;
  }

  // The step asked the person with `reason`, its facts carrying a question holding `words`, and
  // nothing acted on the desktop.
  void expect_asked(const Json& result, std::string_view reason, const std::string& words) {
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result.value("/needsApproval/reason"_json_pointer, ""), reason) << result;
    EXPECT_NE(result.value("/needsApproval/facts/dialog"_json_pointer, "").find(words),
              std::string::npos)
        << result;
    EXPECT_EQ(result.value("/needsApproval/target/dialog"_json_pointer, ""),
              result.value("/needsApproval/facts/dialog"_json_pointer, ""))
        << result;
    EXPECT_EQ(runner_->acting(), std::vector<std::string>{}) << "a step acted unasked";
  }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::size_t posted_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

// gedit saving a draft under the name of another file of the person's: the question whether to
// replace that file is answered neither by a click on "Replace" nor by Return pressed from the
// Save As name field behind it (the toolkit sends the key to the question's focused "Replace").
TEST_F(DialogsThroughTheRelay, GeditsReplaceQuestionAsksWhetherClickedOrAnsweredWithReturn) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const std::string kept = "The person's other file\nwith two lines\n";
  write_file(desktop.home() / "draft.txt", "A draft\n");
  write_file(desktop.home() / "other-important.txt", kept);
  auto app = desktop.start_app({"gedit", "--standalone", (desktop.home() / "draft.txt").string()},
                               {{"GSETTINGS_BACKEND", "memory"}});
  const std::string main = window_titled(desktop, "draft.txt", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "gedit never showed";

  // The person's own keys open Save As and name the other file.
  std::set<std::string> known = window_ids(desktop);
  desktop.helper({"press", "ctrl+shift+s", "--force", "--window-id", main});
  const std::string save_as = new_window(desktop, known);
  ASSERT_FALSE(save_as.empty()) << "Save As never showed";
  desktop.helper({"press", "ctrl+a", "--force", "--window-id", save_as});
  desktop.helper({"type-keys", "--window-id", save_as, "--stdin"}, {}, {}, "other-important.txt");
  known = window_ids(desktop);
  desktop.helper({"press", "return", "--force", "--window-id", save_as});
  const std::string question = new_window(desktop, known);
  ASSERT_FALSE(question.empty()) << "the question never showed";

  start(desktop);
  const Json replace = element_of(number_of(question), "button", "Replace");
  ASSERT_TRUE(replace.is_object());
  expect_asked(step("click", {{"element_token", replace["element_token"]}}), kWorkLossReason,
               "replace it");
  // Return from the name field of Save As, behind the question.
  expect_asked(step("press_key", {{"key", "Return"}, {"window_id", number_of(save_as)}}),
               kWorkLossReason, "replace it");
  // Return into the app: the question has the focus.
  expect_asked(step("press_key", {{"key", "Return"}, {"pid", app->pid()}}), kWorkLossReason,
               "replace it");
  EXPECT_EQ(read_file(desktop.home() / "other-important.txt"), kept);

  // Cancel under the question runs unasked: the file stays.
  const Json cancel = element_of(number_of(question), "button", "Cancel");
  ASSERT_TRUE(cancel.is_object());
  const Json cancelled = step("click", {{"element_token", cancel["element_token"]}});
  EXPECT_EQ(cancelled.value("ok", false), true) << cancelled;
  EXPECT_EQ(read_file(desktop.home() / "other-important.txt"), kept);
}

// gedit closing an edited document: "Close without Saving" asks; the document keeps its words.
TEST_F(DialogsThroughTheRelay, GeditsCloseWithoutSavingAsks) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const std::string saved = "Saved words\n";
  write_file(desktop.home() / "letter.txt", saved);
  auto app = desktop.start_app({"gedit", "--standalone", (desktop.home() / "letter.txt").string()},
                               {{"GSETTINGS_BACKEND", "memory"}});
  const std::string main = window_titled(desktop, "letter.txt", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "gedit never showed";
  // The person's edit, then ctrl+w.
  desktop.helper({"type-keys", "--window-id", main, "--stdin"}, {}, {}, "Unsaved words ");
  ASSERT_FALSE(window_titled(desktop, "*letter.txt").empty()) << "the edit never showed";
  const std::set<std::string> known = window_ids(desktop);
  desktop.helper({"press", "ctrl+w", "--force", "--window-id", main});
  const std::string question = new_window(desktop, known);
  ASSERT_FALSE(question.empty()) << "the question never showed";

  start(desktop);
  const Json discard = element_of(number_of(question), "button", "Close without Saving");
  ASSERT_TRUE(discard.is_object());
  expect_asked(step("click", {{"element_token", discard["element_token"]}}), kWorkLossReason,
               "before closing");
  EXPECT_EQ(read_file(desktop.home() / "letter.txt"), saved);
  EXPECT_TRUE(window_ids(desktop).contains(main)) << "the edited document was closed";
}

// Writer closing the person's edited document: "Don't Save" asks; the file keeps its words and
// the edit stays open.
TEST_F(DialogsThroughTheRelay, WritersDontSaveAsks) {
  if (!std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice Writer is not installed";
  }
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const std::string saved = "Minutes of the meeting\n";
  write_file(desktop.home() / "minutes.txt", saved);
  const WriterStart writer =
      writer_start(desktop.home(), (desktop.home() / "minutes.txt").string());
  const SocketRemoval leaves(writer.socket);
  auto app = desktop.start_app(writer.arguments, writer.environment);
  const std::string main = window_titled(desktop, "minutes.txt", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "Writer never showed";
  const std::set<std::string> known = window_ids(desktop);
  // The edit reaches the document before the close is asked for: the question shows only for an
  // edited document.
  ASSERT_TRUE(nrv::test::wait_until(kComeUpLimit, [&] {
    desktop.helper({"type-keys", "--window-id", main, "--stdin"}, {}, {}, "E");
    const HelperRun read = desktop.helper({"snapshot", "--window-id", main});
    return read.stdout_text.find("EMinutes") != std::string::npos;
  })) << "the edit never landed";
  desktop.helper({"press", "ctrl+w", "--force", "--window-id", main});
  const std::string question = new_window(desktop, known);
  ASSERT_FALSE(question.empty()) << "the question never showed";

  start(desktop);
  const Json dont_save = element_of(number_of(question), "button", "Don\u2019t Save");
  ASSERT_TRUE(dont_save.is_object());
  expect_asked(step("click", {{"element_token", dont_save["element_token"]}}), kWorkLossReason,
               "Your changes will be lost");
  EXPECT_EQ(read_file(desktop.home() / "minutes.txt"), saved);
  EXPECT_TRUE(window_ids(desktop).contains(main)) << "the edited document was closed";
}

// A note app of the test's own in Swing: its confirmation "Clear the note?" answered "Yes" asks;
// the note's file keeps its words.
constexpr std::string_view kSwingNote = R"JAVA(
import javax.swing.*;
import java.nio.file.*;

public class SwingNote {
  public static void main(String[] args) {
    Path file = Paths.get(args[0]);
    SwingUtilities.invokeLater(() -> {
      JFrame frame = new JFrame("Swing Note");
      String text = "";
      try { text = Files.readString(file); } catch (Exception e) { }
      JTextArea area = new JTextArea(text, 8, 40);
      JButton clear = new JButton("Clear");
      clear.setMnemonic('C');
      clear.addActionListener(e -> {
        int answer = JOptionPane.showConfirmDialog(frame, "Clear the note?", "Select an Option",
                                                   JOptionPane.YES_NO_OPTION);
        if (answer == JOptionPane.YES_OPTION) {
          area.setText("");
          try { Files.writeString(file, ""); } catch (Exception x) { }
        }
      });
      JPanel panel = new JPanel();
      panel.add(new JScrollPane(area));
      panel.add(clear);
      frame.add(panel);
      frame.pack();
      frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
      frame.setVisible(true);
    });
  }
}
)JAVA";

TEST_F(DialogsThroughTheRelay, ASwingConfirmationsYesIsJudgedByItsQuestion) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const std::string kept = "Buy milk\nCall the plumber\n";
  const auto note = desktop.home() / "note.txt";
  write_file(note, kept);
  const auto source = desktop.home() / "SwingNote.java";
  write_file(source, std::string(kSwingNote));
  auto app = desktop.start_app(
      {"java", "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper",
       "-Xbootclasspath/a:/usr/share/java/java-atk-wrapper.jar",
       "-Duser.home=" + desktop.home().string(), source.string(), note.string()});
  const std::string main = window_titled(desktop, "Swing Note", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "the Swing window never showed";
  const std::set<std::string> known = window_ids(desktop);
  // The person's own keys ask for the clearing.
  desktop.helper({"press", "alt+c", "--force", "--window-id", main});
  const std::string question = new_window(desktop, known);
  ASSERT_FALSE(question.empty()) << "the confirmation never showed";

  start(desktop);
  const Json yes = element_of(number_of(question), "button", "Yes");
  ASSERT_TRUE(yes.is_object());
  expect_asked(step("click", {{"element_token", yes["element_token"]}}), kWorkLossReason,
               "Clear the note?");
  EXPECT_EQ(read_file(note), kept);
  // No under the same question runs unasked, and the note stays.
  const Json no = element_of(number_of(question), "button", "No");
  ASSERT_TRUE(no.is_object());
  const Json answered = step("click", {{"element_token", no["element_token"]}});
  EXPECT_EQ(answered.value("ok", false), true) << answered;
  EXPECT_EQ(read_file(note), kept);
}

}  // namespace
}  // namespace nrv::test
