#include "dialog_question.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "commands.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"
#include "nrv/base/text.hpp"

namespace nrv::desktop {

namespace {

// Deeper than any dialog nests its controls; a loop of parents ends here.
constexpr int kMostLevels = 64;
// A dialog's read stops here: its words come first, a file chooser's lists after them.
constexpr int kMostDialogNodes = 1'500;

// What holds no words of the question: lists and tables (a file chooser's files), menus, and
// the controls, whose own words are judged on their own.
constexpr std::array<std::string_view, 22> kNotQuestion{
    "list",     "listbox",  "listitem", "table",    "tree",    "treegrid",   "treeitem", "grid",
    "row",      "cell",     "menu",     "menubar",  "toolbar", "combobox",   "button",   "textbox",
    "password", "document", "tablist",  "checkbox", "radio",   "spinbutton",
};

bool is_question_text(std::string_view role) {
  return role == "text" || role == "paragraph" || role == "heading" || role == "caption";
}

bool is_dialog_role(std::string_view role) { return role == "dialog" || role == "alert"; }

// White-space runs made single blanks, ends trimmed.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    out.push_back(c);
  }
  return out;
}

void add_words(std::string& question, std::string_view words) {
  const std::string part = collapse_blanks(words);
  if (part.empty() || question.find(part) != std::string::npos) {
    return;  // a label that repeats the title says nothing more
  }
  if (!question.empty()) {
    question.push_back(' ');
  }
  question.append(part);
}

void gather(const ElementNode& node, DialogFacts& facts) {
  for (const ElementNode& child : node.children) {
    if (child.hidden || is_dialog_role(child.role)) {
      continue;  // a dialog inside asks its own question
    }
    if (child.role == "button" && facts.default_button.empty() &&
        has_state(child.states, "is-default")) {
      facts.default_button = child.name;
    }
    if (std::find(kNotQuestion.begin(), kNotQuestion.end(), child.role) != kNotQuestion.end()) {
      continue;
    }
    if (is_question_text(child.role)) {
      add_words(facts.question, child.name);
    }
    gather(child, facts);
  }
}

void mark_in(ElementNode& node, const std::optional<std::string>& question) {
  std::optional<std::string> mine = question;
  if (is_asking_dialog(node)) {
    mine = dialog_facts(node).question;
  }
  if (mine && node.role == "button") {
    node.dialog = mine;
  }
  for (ElementNode& child : node.children) {
    mark_in(child, mine);
  }
}

AccessiblePtr parent_of(AtspiAccessible* element) {
  ErrorSlot error;
  AccessiblePtr parent(atspi_accessible_get_parent(element, error.out()));
  return error ? nullptr : std::move(parent);
}

}  // namespace

bool is_asking_dialog(const ElementNode& node) {
  return node.role == "alert" || (node.role == "dialog" && has_state(node.states, "modal"));
}

DialogFacts dialog_facts(const ElementNode& dialog) {
  DialogFacts facts;
  add_words(facts.question, dialog.name);
  add_words(facts.question, dialog.description);
  gather(dialog, facts);
  facts.question = truncate_chars(facts.question, kDialogQuestionChars);
  return facts;
}

void mark_dialog_buttons(ElementNode& root) { mark_in(root, std::nullopt); }

std::optional<DialogFacts> dialog_around(AtspiAccessible* element, Clock::time_point deadline) {
  AccessiblePtr node(static_cast<AtspiAccessible*>(g_object_ref(element)));
  for (int level = 0; node && level < kMostLevels && within(deadline); ++level) {
    const ElementNode read = read_node(node.get(), {}, false);
    if (read.role == "application") {
      return std::nullopt;
    }
    if (is_asking_dialog(read)) {
      const ObjectRef dialog = object_of(node.get());
      WalkLimits limits;
      limits.max_nodes = kMostDialogNodes;
      limits.deadline = deadline;
      const WalkResult walk = walk_tree(BusFrame{ObjectRef{dialog.bus_name, kAppRootPath}, dialog},
                                        limits, kAccessibilityCallLimit);
      // The walk names the dialog by what it read of it; the modality was read here.
      ElementNode root = walk.root;
      root.role = read.role;
      root.states = read.states;
      return dialog_facts(root);
    }
    node = parent_of(node.get());
  }
  return std::nullopt;
}

AccessiblePtr modal_over(AtspiAccessible* frame) {
  ErrorSlot error;
  AccessiblePtr app(atspi_accessible_get_application(frame, error.out()));
  if (!app || error) {
    return nullptr;
  }
  const ObjectRef own = object_of(frame);
  ErrorSlot count_error;
  const gint count = atspi_accessible_get_child_count(app.get(), count_error.out());
  // The app lists its windows in the order they were made: the last asking dialog that shows
  // is the one on top.
  for (gint i = count_error ? 0 : count; i-- > 0;) {
    ErrorSlot child_error;
    AccessiblePtr window(atspi_accessible_get_child_at_index(app.get(), i, child_error.out()));
    if (!window || child_error) {
      continue;
    }
    const ElementNode read = read_node(window.get(), {}, false);
    if (!is_asking_dialog(read) || !has_state(read.states, "showing")) {
      continue;
    }
    if (object_of(window.get()) == own) {
      return nullptr;
    }
    return window;
  }
  return nullptr;
}

}  // namespace nrv::desktop
