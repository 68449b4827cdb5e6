// The desktop helper reading the apps people use (installed from Debian by scripts/install-deps),
// each on a desktop of its own with openbox and the accessibility bus: the values of their
// fields, what of a big window is read first, GTK 4's states and positions, dialogs, and names.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

std::vector<Json> nodes_where(const Json& tree, const std::function<bool(const Json&)>& keep) {
  std::vector<Json> out;
  each_node(tree, [&](const Json& node) {
    if (keep(node)) {
      out.push_back(node);
    }
  });
  return out;
}

std::vector<Json> nodes_with(const Json& tree, const std::string& role, const std::string& name) {
  return nodes_where(tree, [&](const Json& node) {
    return node.value("role", "") == role && node.value("name", "") == name;
  });
}

// The text field inside one of Writer's font boxes ("Font Name", "Font Size"), which holds the
// font's name or size once Writer has filled its toolbar for the document; null when the box or
// its field is not read.
Json font_box_field(const Json& tree, const std::string& box) {
  const auto found = nodes_where(tree, [&](const Json& n) { return n.value("name", "") == box; });
  if (found.empty()) {
    return Json();
  }
  const auto fields = nodes_where(found.at(0), [](const Json& n) {
    return n.value("role", "") == "textbox" && !n.value("ref_id", "").empty();
  });
  return fields.empty() ? Json() : fields.at(0);
}

bool has_state(const Json& node, const std::string& state) {
  const Json& states = node.at("states");
  return std::find(states.begin(), states.end(), Json(state)) != states.end();
}

// Firefox on the page, with a profile of its own.
std::vector<std::string> firefox_command(const PrivateDesktop& desktop, const std::string& page) {
  const auto profile = firefox_profile(desktop.home());
  const auto file = desktop.home() / "page.html";
  write_file(file, page);
  return {"firefox-esr", "--no-remote",    "--new-instance",
          "-profile",    profile.string(), "file://" + file.string()};
}

constexpr const char* kSmallPage =
    "<!doctype html><title>Small Form</title>"
    "<label>User name <input value=\"bob\"></label>"
    "<label>Pass phrase <input type=\"password\" value=\"hunter2\"></label>"
    "<label>Notes <textarea>first line</textarea></label>"
    "<div>clicked 2</div>";

// A login form among numbered paragraphs: `before` of them above it, `after` below.
std::string form_page(const std::string& title, int before, int after) {
  std::string page = "<!doctype html><title>" + title + "</title>";
  for (int i = 0; i < before + after; ++i) {
    if (i == before) {
      page +=
          "<form><label>User name <input></label><label>Secret <input type=\"password\"></label>"
          "<button>Sign in</button></form>";
    }
    page += "<p>Paragraph " + std::to_string(i) + "</p>";
  }
  return page;
}

// The element with the ref of this role and name, or null.
Json with_ref(const Json& tree, const std::string& role, const std::string& name) {
  for (const auto& node : nodes_with(tree, role, name)) {
    if (!node.value("ref_id", "").empty()) {
      return node;
    }
  }
  return Json(nullptr);
}

// Firefox has loaded the page (its document is no longer busy), and its paragraphs are read.
bool page_read(const Json& data) {
  const Json& tree = data.at("tree");
  const auto loaded = nodes_where(tree, [](const Json& n) {
    return n.value("role", "") == "document" && !has_state(n, "busy");
  });
  return !loaded.empty() && !nodes_where(tree, [](const Json& n) {
                               return n.value("name", "").starts_with("Paragraph");
                             }).empty();
}

// The form's fields are read, each with a ref to act on.
void expect_form_fields(const Json& tree) {
  for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
           {"textbox", "User name"}, {"password", "Secret"}, {"button", "Sign in"}}) {
    const auto found = nodes_with(tree, role, name);
    ASSERT_EQ(found.size(), 1U) << role << " " << name;
    EXPECT_FALSE(found.at(0).value("ref_id", "").empty()) << name;
  }
}

// GTK 4 names a button by its label twice over: "7 7".
std::vector<Json> calculator_buttons(const Json& tree, const std::string& label) {
  return nodes_where(tree, [&](const Json& node) {
    const std::string name = node.value("name", "");
    return node.value("role", "") == "button" && (name == label || name == label + " " + label);
  });
}

struct AppCase {
  std::string label;
  // The command line, given the desktop (for files in its home).
  std::function<std::vector<std::string>(const PrivateDesktop&)> command;
  Environment environment;
  bool qt = false;  // finds the accessibility bus on the root window
  std::string title_part;
  // True once the snapshot shows what the case looks for; the expectations run on it then.
  std::function<bool(const Json& data)> ready;
  std::function<void(const Json& data, PrivateDesktop& desktop, const Json& window)> expect;
  // When given: what is done in the window once it shows, and the title of the window it opens,
  // which is the one read.
  std::function<void(PrivateDesktop& desktop, const std::string& id)> act = nullptr;
  std::string next_title_part = "";
  // When given, starts the app instead of `command` and `environment`, and names a file it leaves
  // outside its home, removed once it has ended.
  std::function<WriterStart(const PrivateDesktop&)> start = nullptr;
};

void PrintTo(const AppCase& c, std::ostream* out) { *out << c.label; }

// The cells of a read's sheets by their names ("B2").
std::map<std::string, Json> cells_of(const Json& tree) {
  std::map<std::string, Json> cells;
  for (const auto& cell :
       nodes_where(tree, [](const Json& n) { return n.value("role", "") == "cell"; })) {
    cells[cell.value("name", "")] = cell;
  }
  return cells;
}

// A read of the sheet gives the cells a person sees with their text: the used range, with the
// row below it and the column after it, not the blanks across the rest of the view. Typing by
// the refs of two cells from that read (another read between them) lands in those cells, and
// the sum is read back; the refs of the Name Box and the input line still act after later reads.
void expect_sheet_read_and_typed(const Json& data, PrivateDesktop& desktop, const Json& window) {
  const std::string id = window.at("id");
  const Json& tree = data.at("tree");
  EXPECT_EQ(data.at("truncated"), false);
  const auto cells = cells_of(tree);
  std::vector<std::string> names;
  for (const auto& [name, cell] : cells) {
    names.push_back(name);
    EXPECT_FALSE(cell.value("ref_id", "").empty()) << cell;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A1", "A2", "A3", "A4", "A5", "B1", "B2", "B3", "B4",
                                             "B5", "C1", "C2", "C3", "C4", "C5"}));
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"A1", "Item"},
                                                        {"B1", "Amount"},
                                                        {"A2", "Rent"},
                                                        {"B2", "950"},
                                                        {"B3", "320"},
                                                        {"A4", "Total"},
                                                        {"B4", "1270"},
                                                        {"C2", ""}}) {
    ASSERT_TRUE(cells.contains(name)) << name;
    EXPECT_EQ(cells.at(name).value("value", Json()), value) << name;
  }
  std::vector<std::string> formula_bar;
  for (const auto& bar : nodes_with(tree, "toolbar", "Formula Tool Bar")) {
    for (const auto& box : nodes_where(bar, [](const Json& n) {
           return n.value("role", "") == "textbox" && !n.value("ref_id", "").empty();
         })) {
      formula_bar.push_back(box.value("ref_id", ""));
    }
  }
  EXPECT_EQ(formula_bar.size(), 2U) << "the Name Box and the input line";

  const auto read_sheet = [&] {
    return cells_of(desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"})
                        .envelope.value("/data/tree"_json_pointer, Json()));
  };
  for (const auto& [cell, entry] :
       std::vector<std::pair<std::string, std::string>>{{"B2", "1000"}, {"B3", "500"}}) {
    // Calc made new objects for the cells at this read: the refs of the first still act.
    read_sheet();
    const HelperRun typed = desktop.helper(
        {"type", cells.at(cell).value("ref_id", ""), "--stdin", "--session", "norvessa"}, {}, {},
        entry);
    ASSERT_EQ(typed.envelope.value("ok", false), true) << cell << ": " << typed.stdout_text;
    const HelperRun committed = desktop.helper({"press", "return", "--force", "--window-id", id});
    ASSERT_EQ(committed.envelope.value("ok", false), true) << committed.stdout_text;
  }
  std::map<std::string, Json> after;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    after = read_sheet();
    return after.contains("B4") && after.at("B4").value("value", Json()) == "1500";
  })) << (after.contains("B4") ? after.at("B4").dump() : "no B4");
  if (after.contains("B2")) {
    EXPECT_EQ(after.at("B2").value("value", Json()), "1000");
  }
  for (const std::string& ref : formula_bar) {
    const HelperRun clicked = desktop.helper({"click", ref, "--session", "norvessa"});
    EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  }
}

// A terminal's element by its role, with the ref a read gives it.
std::vector<Json> terminals_in(const Json& tree) {
  return nodes_where(tree, [](const Json& n) {
    return n.value("role", "") == "terminal" && !n.value("ref_id", "").empty();
  });
}

// The terminal shows its shell's prompt.
bool terminal_ready(const Json& data) {
  const auto found = terminals_in(data.at("tree"));
  return !found.empty() && found[0].value("value", "").find("ready>") != std::string::npos;
}

// A terminal takes a command typed by its ref, and by the ref of the element the focus search
// finds, each run by its shell (the file it writes); what the command prints is read back as the
// terminal's value, the end of its screen.
void expect_terminal_runs_commands(const Json& data, PrivateDesktop& desktop, const Json& window) {
  const auto terminals = terminals_in(data.at("tree"));
  ASSERT_EQ(terminals.size(), 1U) << data.dump(1).substr(0, 4'000);
  const std::string id = window.at("id");
  const auto by_ref = desktop.home() / "by-ref.txt";
  const HelperRun typed = desktop.helper(
      {"type", terminals[0].at("ref_id"), "--stdin", "--session", "norvessa"}, {}, {},
      "echo $((6 * 7)) > " + by_ref.string() + "; echo marker-$((40 + 2))-out\n");
  ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    return std::filesystem::exists(by_ref) && read_file(by_ref) == "42\n";
  })) << "the command typed by ref never ran";
  // The line typed says "$((40 + 2))": only the command's output says 42.
  std::string screen;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun read = desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
    const auto found = terminals_in(read.envelope.value("/data/tree"_json_pointer, Json()));
    screen = found.empty() ? "" : found[0].value("value", "");
    return screen.find("marker-42-out") != std::string::npos;
  })) << screen;

  const HelperRun focused = desktop.helper({"find", "--window-id", id, "--state", "focused=true",
                                            "--limit", "2", "--session", "norvessa"});
  const Json matches = focused.envelope.value("/data/matches"_json_pointer, Json());
  ASSERT_EQ(matches.size(), 1U) << focused.stdout_text;
  EXPECT_EQ(matches[0].value("role", ""), "terminal");
  const auto by_focus = desktop.home() / "by-focus.txt";
  const HelperRun again =
      desktop.helper({"type", matches[0].value("ref_id", ""), "--stdin", "--session", "norvessa"},
                     {}, {}, "echo focus > " + by_focus.string() + "\n");
  ASSERT_EQ(again.envelope.value("ok", false), true) << again.stdout_text;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    return std::filesystem::exists(by_focus) && read_file(by_focus) == "focus\n";
  })) << "the command typed into the focus never ran";
}

// A PDF of the given pages, each page's lines in Helvetica of the size given from its top: a file
// as small as a PDF can be, with its cross-reference table's offsets counted.
std::string pdf_of(const std::vector<std::vector<std::string>>& pages, int font_size = 18) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += (i > 0 ? " " : "") + std::to_string(3 + 2 * i) + " 0 R";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  const std::size_t font = 3 + 2 * pages.size();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 " +
        std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    std::string stream = fmt::format("BT /F1 {} Tf 36 760 Td {} TL", font_size, font_size + 2);
    for (const auto& line : pages[i]) {
      stream += " (" + line + ") Tj T*";
    }
    stream += " ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t table = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  return out;
}

// Konsole's terminal, read by the view a person sees: the prompt at its end without the blank
// rows below it, and after output longer than its screen the latest output, not the lines that
// scrolled away. A command typed by the terminal's ref runs, and its output is read back.
void expect_konsole_view(const Json& data, PrivateDesktop& desktop, const Json& window) {
  const auto terminals = terminals_in(data.at("tree"));
  ASSERT_EQ(terminals.size(), 1U) << data.dump(1).substr(0, 4'000);
  const std::string first = terminals[0].value("value", "");
  EXPECT_TRUE(first.ends_with("ready>")) << first;
  EXPECT_EQ(first.find("cut short"), std::string::npos) << first;
  const std::string id = window.at("id");
  const HelperRun typed =
      desktop.helper({"type", terminals[0].at("ref_id"), "--stdin", "--session", "norvessa"}, {},
                     {}, "seq 1 150; echo marker-$((40 + 2))-out\n");
  ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  std::string screen;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun read = desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
    const auto found = terminals_in(read.envelope.value("/data/tree"_json_pointer, Json()));
    screen = found.empty() ? "" : found[0].value("value", "");
    return screen.find("marker-42-out") != std::string::npos;
  })) << screen;
  EXPECT_TRUE(screen.ends_with("marker-42-out\nready>")) << screen;
  // The view shows the end of the numbers; their start scrolled away.
  EXPECT_NE(screen.find("\n150\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\n2\n3\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("cut short"), std::string::npos) << screen;
  // An element search reads the terminal one question at a time: the same view.
  const HelperRun found = desktop.helper({"find", "--window-id", id, "--state", "showing=true",
                                          "--limit", "100", "--session", "norvessa"});
  std::string searched;
  for (const auto& match : found.envelope.value("/data/matches"_json_pointer, Json::array())) {
    if (match.value("role", "") == "terminal") {
      searched = match.value("value", "");
    }
  }
  EXPECT_EQ(searched, screen) << found.stdout_text.substr(0, 4'000);
}

// The text of a tree's text elements, in tree order, one a line.
std::string text_lines(const Json& tree) {
  std::string lines;
  for (const auto& node :
       nodes_where(tree, [](const Json& n) { return n.value("role", "") == "text"; })) {
    lines += node.value("name", "") + "\n";
  }
  return lines;
}

std::vector<AppCase> app_cases() {
  return {
      {"FirefoxFieldValues",
       [](const PrivateDesktop& d) { return firefox_command(d, kSmallPage); },
       {{"GNOME_ACCESSIBILITY", "1"}},
       false,
       "Small Form",
       [](const Json& data) {
         return !nodes_with(data.at("tree"), "textbox", "User name").empty();
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         const Json& tree = data.at("tree");
         EXPECT_EQ(nodes_with(tree, "textbox", "User name").at(0).value("value", Json()), "bob");
         const auto notes = nodes_with(tree, "textbox", "Notes");
         ASSERT_FALSE(notes.empty()) << tree.dump(1);
         EXPECT_EQ(notes.at(0).value("value", Json()), "first line");
         const auto secret = nodes_with(tree, "password", "Pass phrase");
         ASSERT_EQ(secret.size(), 1U) << tree.dump(1);
         EXPECT_FALSE(secret.at(0).contains("value"));
         EXPECT_EQ(tree.dump().find("hunter2"), std::string::npos);
         // Page text that is no element's name is read where it stands.
         EXPECT_FALSE(
             nodes_where(tree, [](const Json& n) { return n.value("name", "") == "clicked 2"; })
                 .empty())
             << tree.dump(1);
       }},
      // A read of the page as soon as Firefox holds the words of its form's first label: what
      // the read spends its budget on. Gecko gathers a page's words only once asked and tells
      // no one when they are in, so a read right at the page's load can still find the label's
      // words cut short (which the read cannot tell from a short label); what shows and which
      // names come from text, Firefox's other late answers, are read right on the first read
      // (FirefoxFormBelowTheView).
      {"FirefoxLongPageFormFirst",
       [](const PrivateDesktop& d) { return firefox_command(d, form_page("Long Page", 0, 3000)); },
       {{"GNOME_ACCESSIBILITY", "1"}},
       false,
       "Long Page",
       [](const Json& data) {
         return page_read(data) && !nodes_where(data.at("tree"), [](const Json& n) {
                                      return n.value("role", "") == "text" &&
                                             n.value("name", "") == "User name";
                                    }).empty();
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         const Json& tree = data.at("tree");
         EXPECT_EQ(data.at("truncated"), true);
         expect_form_fields(tree);
         EXPECT_FALSE(nodes_with(tree, "paragraph", "Paragraph 0").empty());
       }},
      // Below the view, as a person scrolls to it: Firefox marks it as not showing.
      {"FirefoxFormBelowTheView",
       [](const PrivateDesktop& d) { return firefox_command(d, form_page("Low Form", 150, 1)); },
       {{"GNOME_ACCESSIBILITY", "1"}},
       false,
       "Low Form",
       // A read taken as soon as the load had ended and the first paragraphs showed once lacked
       // the form: the test waits until the read reaches the page's last paragraph, below it.
       [](const Json& data) {
         return page_read(data) &&
                !nodes_with(data.at("tree"), "paragraph", "Paragraph 150").empty();
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         const Json& tree = data.at("tree");
         expect_form_fields(tree);
         const auto last = nodes_with(tree, "paragraph", "Paragraph 150");
         ASSERT_EQ(last.size(), 1U);
         EXPECT_FALSE(has_state(last.at(0), "showing"));
       }},
      // The person typed into a field and the page scrolled it out of view: it keeps the focus, and
      // the search for what has the focus finds it, as the read shows it.
      {.label = "FirefoxFocusedFieldScrolledAway",
       .command =
           [](const PrivateDesktop& d) {
             return firefox_command(
                 d, form_page("Scrolled Form", 0, 150) +
                        "<script>onload = () => { scrollTo(0, document.body.scrollHeight);"
                        " document.querySelector('input').focus({preventScroll: true});"
                        " document.title += ' Ready'; };</script>");
           },
       .environment = {{"GNOME_ACCESSIBILITY", "1"}},
       .qt = false,
       .title_part = "Scrolled Form Ready",
       .ready =
           [](const Json& data) {
             return page_read(data) && !nodes_where(data.at("tree"), [](const Json& n) {
                                          return n.value("name", "") == "User name" &&
                                                 n.value("role", "") == "textbox" &&
                                                 !has_state(n, "showing");
                                        }).empty();
           },
       .expect =
           [](const Json& data, PrivateDesktop& desktop, const Json& window) {
             const auto field = nodes_with(data.at("tree"), "textbox", "User name");
             ASSERT_EQ(field.size(), 1U);
             EXPECT_TRUE(has_state(field.at(0), "focused"));
             const HelperRun focused =
                 desktop.helper({"find", "--window-id", window.at("id"), "--state", "focused=true",
                                 "--session", "norvessa"});
             const Json matches = focused.envelope.value("/data/matches"_json_pointer, Json());
             ASSERT_EQ(matches.size(), 1U) << focused.stdout_text;
             EXPECT_EQ(matches[0].value("name", ""), "User name");
             EXPECT_FALSE(matches[0].value("ref_id", "").empty());
           }},
      {"FeatherPadDocumentValue",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "notes.txt", "hello from a file\n");
         return std::vector<std::string>{"featherpad", (d.home() / "notes.txt").string()};
       },
       {},
       true,
       "notes.txt",
       [](const Json& data) {
         return !nodes_where(data.at("tree"), [](const Json& n) {
                   return n.value("role", "") == "textbox" && n.contains("value") &&
                          n.at("value").is_string() &&
                          n.at("value").get<std::string>().starts_with("hello from a file");
                 }).empty();
       },
       [](const Json&, PrivateDesktop&, const Json&) {}},
      // A document longer than a read reports says so: its start, a mark with its whole length,
      // and that length beside it.
      {"GeditLongFileSaysItWasCut",
       [](const PrivateDesktop& d) {
         std::string text;
         for (int line = 1; line <= 800; ++line) {
           std::string words = "Line " + std::to_string(line) + " of the long file ";
           words.resize(55, '.');
           text += words + "\n";
         }
         write_file(d.home() / "long.txt", text);
         return std::vector<std::string>{"gedit", (d.home() / "long.txt").string()};
       },
       {{"GSETTINGS_BACKEND", "memory"}},
       false,
       "long.txt",
       [](const Json& data) {
         return !nodes_where(data.at("tree"), [](const Json& n) {
                   return n.value("role", "") == "textbox" && n.contains("value_length");
                 }).empty();
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         const auto documents = nodes_where(data.at("tree"), [](const Json& n) {
           return n.value("role", "") == "textbox" && n.contains("value_length");
         });
         ASSERT_EQ(documents.size(), 1U);
         const Json& document = documents.at(0);
         // gedit keeps a file's last line break out of its text.
         EXPECT_EQ(document.at("value_length"), 44'799);
         const std::string value = document.value("value", "");
         EXPECT_TRUE(value.starts_with("Line 1 of the long file ....")) << value.substr(0, 100);
         EXPECT_TRUE(value.ends_with("\u2026 [cut short: 44,799 characters in all]"))
             << value.substr(value.size() - 100);
         EXPECT_LE(count_chars(value), 2'000U);
         EXPECT_GT(count_chars(value), 1'900U);
       }},
      {"XfceTerminalTakesCommands",
       [](const PrivateDesktop&) {
         return std::vector<std::string>{
             "xfce4-terminal", "--disable-server", "-T", "Shell Window", "-x", "sh"};
       },
       {{"PS1", "ready> "}},
       false,
       "Shell Window",
       terminal_ready,
       expect_terminal_runs_commands},
      // It starts only under a UTF-8 locale; its window belongs to its server, which the session
      // bus starts.
      {"GnomeTerminalTakesCommands",
       [](const PrivateDesktop&) {
         return std::vector<std::string>{"gnome-terminal", "--", "sh"};
       },
       {{"PS1", "ready> "}, {"LANG", "C.UTF-8"}},
       false,
       "Terminal",
       terminal_ready,
       expect_terminal_runs_commands},
      // Konsole counts its terminal's text as its screen's cells, placed over its history.
      {"KonsoleReadsItsView",
       [](const PrivateDesktop&) {
         return std::vector<std::string>{"konsole", "--separate", "-e", "sh"};
       },
       {{"PS1", "ready> "}},
       true,
       "Konsole",
       terminal_ready,
       expect_konsole_view},
      // Evince's pages hold their text; the "Loading…" it showed while opening the document stays
      // in its tree, hidden, once the document is in.
      {"EvincePagesGiveTheirText",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "invoice.pdf",
                    pdf_of({{"Invoice number INV-4711", "Due in thirty days"},
                            {"Page two terms", "Paid by transfer"}}));
         return std::vector<std::string>{"evince", (d.home() / "invoice.pdf").string()};
       },
       {},
       false,
       "invoice.pdf",
       [](const Json& data) {
         return text_lines(data.at("tree")).find("Paid by transfer") != std::string::npos;
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         const Json& tree = data.at("tree");
         const auto views = nodes_with(tree, "document", "Document View");
         ASSERT_EQ(views.size(), 1U) << tree.dump(1).substr(0, 8'000);
         EXPECT_EQ(text_lines(views[0]),
                   "Invoice number INV-4711\nDue in thirty days\nPage two terms\nPaid by "
                   "transfer\n");
         EXPECT_TRUE(
             nodes_where(tree,
                         [](const Json& n) { return n.value("name", "").starts_with("Loading"); })
                 .empty())
             << tree.dump(1).substr(0, 8'000);
       }},
      // Four pages of 70 long lines hold more text than a read takes of a document: the pages
      // give their lines in order up to the read's share, and the page where it ends says its cut.
      {"EvinceLongDocumentSaysItsCut",
       [](const PrivateDesktop& d) {
         std::vector<std::vector<std::string>> pages(4);
         for (std::size_t page = 0; page < pages.size(); ++page) {
           for (int line = 1; line <= 70; ++line) {
             pages[page].push_back(fmt::format(
                 "Page {} line {} of the long report with words that run on across the page",
                 page + 1, line));
           }
         }
         write_file(d.home() / "report.pdf", pdf_of(pages, 8));
         return std::vector<std::string>{"evince", (d.home() / "report.pdf").string()};
       },
       {},
       false,
       "report.pdf",
       [](const Json& data) {
         return text_lines(data.at("tree")).find("cut short") != std::string::npos;
       },
       [](const Json& data, PrivateDesktop& desktop, const Json& window) {
         const std::string lines = text_lines(data.at("tree"));
         EXPECT_TRUE(lines.starts_with("Page 1 line 1 of the long report")) << lines.substr(0, 200);
         EXPECT_NE(lines.find("Page 3 line 70 of"), std::string::npos);
         const auto mark = lines.find("… [cut short: ");
         ASSERT_NE(mark, std::string::npos);
         EXPECT_TRUE(lines.substr(mark).ends_with("characters in all]\n")) << lines.substr(mark);
         EXPECT_LE(count_chars(lines.substr(0, mark)), 20'000U + 300U);
         EXPECT_EQ(lines.find("Page 4 line 70 of"), std::string::npos);
         // A read of fewer nodes takes fewer lines, and says where it stopped.
         const HelperRun small = desktop.helper({"snapshot", "--window-id", window.at("id"),
                                                 "--max-nodes", "60", "--session", "norvessa"});
         const std::string few =
             text_lines(small.envelope.value("/data/tree"_json_pointer, Json()));
         EXPECT_TRUE(few.starts_with("Page 1 line 1 of the long report")) << few.substr(0, 200);
         EXPECT_NE(few.find("… [cut short: "), std::string::npos) << few;
         EXPECT_EQ(few.find("Page 1 line 70 of"), std::string::npos) << few;
         EXPECT_EQ(small.envelope.value("/data/truncated"_json_pointer, false), true);
       }},
      // Qt marks the document's containers, its tab and the status bar's buttons as focused too:
      // the search for the focus finds the document, and typing by its ref lands there.
      {"KWriteFocusedDocument",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "draft.txt", "first words\n");
         return std::vector<std::string>{"kwrite", (d.home() / "draft.txt").string()};
       },
       {},
       true,
       "draft.txt",
       [](const Json& data) {
         return !nodes_where(data.at("tree"), [](const Json& n) {
                   return n.value("role", "") == "textbox" &&
                          n.value("value", "").starts_with("first words");
                 }).empty();
       },
       [](const Json&, PrivateDesktop& desktop, const Json& window) {
         const std::string id = window.at("id");
         const HelperRun focused =
             desktop.helper({"find", "--window-id", id, "--state", "focused=true", "--limit", "2",
                             "--session", "norvessa"});
         const Json matches = focused.envelope.value("/data/matches"_json_pointer, Json());
         ASSERT_EQ(matches.size(), 1U) << focused.stdout_text;
         EXPECT_EQ(focused.envelope.value("/data/truncated"_json_pointer, true), false);
         EXPECT_EQ(matches[0].value("role", ""), "textbox") << matches[0];
         const HelperRun typed = desktop.helper(
             {"type", matches[0].value("ref_id", ""), "--stdin", "--session", "norvessa"}, {}, {},
             "typed by focus ");
         ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
         std::string value;
         EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
           const HelperRun read =
               desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
           const auto boxes =
               nodes_where(read.envelope.value("/data/tree"_json_pointer, Json()),
                           [](const Json& n) { return n.value("role", "") == "textbox"; });
           // The document's box, not the find bar's hidden one.
           value.clear();
           for (const auto& box : boxes) {
             if (box.value("value", "").find("first words") != std::string::npos) {
               value = box.value("value", "");
             }
           }
           return value.find("typed by focus") != std::string::npos;
         })) << value;
       }},
      // Qt lists the controls of KCalc's other modes, neither showing nor visible: they get no ref,
      // and a click on one is refused rather than answered done.
      {"KCalcHiddenControls",
       [](const PrivateDesktop&) { return std::vector<std::string>{"kcalc"}; },
       {},
       true,
       "KCalc",
       [](const Json& data) { return !with_ref(data.at("tree"), "button", "7").is_null(); },
       [](const Json& data, PrivateDesktop& desktop, const Json& window) {
         each_node(data.at("tree"), [](const Json& node) {
           if (!has_state(node, "showing") && !has_state(node, "visible")) {
             EXPECT_FALSE(node.contains("ref_id")) << node;
           }
         });
         const auto hex = nodes_with(data.at("tree"), "radio", "Hex");
         ASSERT_EQ(hex.size(), 1U);
         const HelperRun hidden = desktop.helper({"find", "--window-id", window.at("id"), "--state",
                                                  "showing=false", "--state", "visible=false",
                                                  "--limit", "100", "--session", "norvessa"});
         std::string ref;
         for (const auto& match : hidden.envelope.value("/data/matches"_json_pointer, Json())) {
           if (match.value("name", "") == "Hex") {
             ref = match.value("ref_id", "");
           }
         }
         ASSERT_FALSE(ref.empty()) << hidden.stdout_text;
         const HelperRun clicked = desktop.helper({"click", ref, "--session", "norvessa"});
         EXPECT_EQ(clicked.envelope.value("/error/code"_json_pointer, ""), "ELEMENT_HIDDEN")
             << clicked.stdout_text;
       }},
      // Calc says which cell has the focus on its sheet, whose billions of cells it makes anew
      // whenever asked: the focus search answers the sheet at once, and typing by its ref goes
      // into the focused cell.
      {.label = "CalcTypesIntoTheFocusedCell",
       .command = nullptr,
       .environment = {},
       .qt = false,
       .title_part = "budget.fods",
       .ready =
           [](const Json& data) {
             return !nodes_with(data.at("tree"), "table", "Sheet Budget").empty();
           },
       .expect =
           [](const Json&, PrivateDesktop& desktop, const Json& window) {
             const std::string id = window.at("id");
             const HelperRun focused =
                 desktop.helper({"find", "--window-id", id, "--state", "focused=true", "--limit",
                                 "2", "--session", "norvessa"});
             const Json matches = focused.envelope.value("/data/matches"_json_pointer, Json());
             ASSERT_EQ(matches.size(), 1U) << focused.stdout_text;
             EXPECT_EQ(focused.envelope.value("/data/truncated"_json_pointer, true), false);
             // Return commits a cell and moves on to the one below.
             for (const char* entry : {"42", "=A1+B2"}) {
               const HelperRun typed = desktop.helper(
                   {"type", matches[0].value("ref_id", ""), "--stdin", "--session", "norvessa"}, {},
                   {}, entry);
               ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
               const HelperRun committed =
                   desktop.helper({"press", "return", "--force", "--window-id", id});
               ASSERT_EQ(committed.envelope.value("ok", false), true) << committed.stdout_text;
             }
             // The second cell's sum, copied as a person would: back up to it, copy.
             desktop.helper({"press", "up", "--force", "--window-id", id});
             desktop.helper({"press", "ctrl+c", "--force", "--window-id", id});
             std::string copied;
             EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
               copied =
                   desktop.helper({"clipboard-get"}).envelope.value("/data/text"_json_pointer, "");
               return copied.starts_with("992");
             })) << copied;
           },
       .start = [](const PrivateDesktop& d) { return calc_start(d.home()); }},
      {.label = "CalcSheetValuesAndCellRefs",
       .command = nullptr,
       .environment = {},
       .qt = false,
       .title_part = "budget.fods",
       .ready =
           [](const Json& data) {
             const auto cells = cells_of(data.at("tree"));
             return cells.contains("B4") && cells.at("B4").value("value", Json()) == "1270";
           },
       .expect = expect_sheet_read_and_typed,
       .start = [](const PrivateDesktop& d) { return calc_start(d.home()); }},
      // Gnumeric shows no sheet on the bus: its Name Box and its entry line are read with their
      // text, and their refs act after a later read.
      {"GnumericNameBoxAndEntry",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "budget.csv", "Item,Amount\nRent,950\nFood,320\n");
         return std::vector<std::string>{"gnumeric", (d.home() / "budget.csv").string()};
       },
       {{"GSETTINGS_BACKEND", "memory"}},
       false,
       "budget.csv",
       [](const Json& data) {
         return !nodes_where(data.at("tree"), [](const Json& n) {
                   return n.value("role", "") == "textbox" && n.value("value", "") == "Item";
                 }).empty();
       },
       [](const Json& data, PrivateDesktop& desktop, const Json& window) {
         std::vector<std::string> refs;
         for (const char* value : {"A1", "Item"}) {
           const auto boxes = nodes_where(data.at("tree"), [&](const Json& n) {
             return n.value("role", "") == "textbox" && n.value("value", "") == value;
           });
           ASSERT_EQ(boxes.size(), 1U) << value;
           refs.push_back(boxes.at(0).value("ref_id", ""));
         }
         desktop.helper({"snapshot", "--window-id", window.at("id"), "--session", "norvessa"});
         for (const std::string& ref : refs) {
           const HelperRun clicked = desktop.helper({"click", ref, "--session", "norvessa"});
           EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
         }
       }},
      {"GnomeCalculatorGtk4",
       [](const PrivateDesktop&) { return std::vector<std::string>{"gnome-calculator"}; },
       {},
       false,
       "Calculator",
       [](const Json& data) { return !calculator_buttons(data.at("tree"), "7").empty(); },
       [](const Json& data, PrivateDesktop& desktop, const Json& window) {
         const Json& tree = data.at("tree");
         const Json seven = calculator_buttons(tree, "7").at(0);
         EXPECT_FALSE(has_state(seven, "disabled")) << seven;
         // A label inside a button repeats its name: it gets no ref of its own.
         const auto seven_labels = nodes_with(tree, "text", "7");
         for (const auto& label : seven_labels) {
           EXPECT_FALSE(label.contains("ref_id")) << label;
         }
         const std::string id = window.at("id");
         const HelperRun focused = desktop.helper(
             {"find", "--window-id", id, "--state", "focused=true", "--session", "norvessa"});
         const Json matches = focused.envelope.value("/data/matches"_json_pointer, Json());
         ASSERT_EQ(matches.size(), 1U) << focused.stdout_text;
         // Positions are the screen's: inside the window where it stands.
         const Json& bounds = matches[0].at("bounds");
         const Json& frame = window.at("bounds");
         EXPECT_GE(bounds.at("x").get<long>(), frame.at("x").get<long>()) << bounds << frame;
         EXPECT_GE(bounds.at("y").get<long>(), frame.at("y").get<long>()) << bounds << frame;
         EXPECT_LE(bounds.at("x").get<long>() + bounds.at("width").get<long>(),
                   frame.at("x").get<long>() + frame.at("width").get<long>());
       }},
      {"MousepadDocumentAndMenus",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "letter.txt", "Dear reader\n");
         return std::vector<std::string>{"mousepad", (d.home() / "letter.txt").string()};
       },
       {},
       false,
       "letter.txt",
       [](const Json& data) {
         return !nodes_where(data.at("tree"), [](const Json& n) {
                   return n.value("role", "") == "textbox" && n.contains("value") &&
                          n.at("value").is_string() &&
                          n.at("value").get<std::string>().starts_with("Dear reader");
                 }).empty();
       },
       [](const Json& data, PrivateDesktop&, const Json&) {
         each_node(data.at("tree"), [](const Json& node) {
           const std::string name = node.value("name", "");
           EXPECT_EQ(name.find_last_not_of(" \t\n") + 1, name.size()) << '"' << name << '"';
         });
       }},
      // The dialog is named "Question" on the bus, not by its title.
      {"MousepadSaveChangesDialog",
       [](const PrivateDesktop& d) {
         write_file(d.home() / "draft.txt", "Unsaved words\n");
         return std::vector<std::string>{"mousepad", (d.home() / "draft.txt").string()};
       },
       {},
       false,
       "draft.txt",
       [](const Json& data) { return !nodes_with(data.at("tree"), "button", "Save").empty(); },
       [](const Json& data, PrivateDesktop&, const Json&) {
         EXPECT_FALSE(data.contains("tree_unavailable")) << data.value("tree_unavailable", "");
         EXPECT_FALSE(
             nodes_with(data.at("tree"), "button", "Save").at(0).value("ref_id", "").empty());
       },
       [](PrivateDesktop& desktop, const std::string& id) {
         desktop.helper({"press", "return", "--force", "--window-id", id});
         desktop.helper({"press", "ctrl+w", "--force", "--window-id", id});
       },
       "Save Changes"},
      // Hundreds of items of closed menus and toolbar buttons that do not show: the refs go to
      // what shows, the document a person types into and its paragraphs first.
      {.label = "WriterToolbarsAndDocument",
       .command = nullptr,
       .environment = {},
       .qt = false,
       .title_part = "notes.txt",
       .ready =
           [](const Json& data) {
             // Writer fills its font boxes for the document a moment after showing it.
             const auto filled = [&](const std::string& box) {
               const Json field = font_box_field(data.at("tree"), box);
               return field.is_object() && !field.value("value", "").empty();
             };
             return !nodes_with(data.at("tree"), "paragraph", "Fourth one").empty() &&
                    !nodes_with(data.at("tree"), "button", "Bold").empty() && filled("Font Name") &&
                    filled("Font Size");
           },
       .expect =
           [](const Json& data, PrivateDesktop&, const Json&) {
             const Json& tree = data.at("tree");
             for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
                      {"button", "Bold"},
                      {"button", "Italic"},
                      {"button", "Save"},
                      {"paragraph", "First paragraph of text"},
                      {"paragraph", "Third paragraph here"},
                      {"paragraph", "Fourth one"}}) {
               EXPECT_FALSE(with_ref(tree, role, name).is_null()) << role << " " << name;
             }
             const auto documents = nodes_where(tree, [](const Json& n) {
               return n.value("role", "") == "document" && has_state(n, "editable");
             });
             ASSERT_EQ(documents.size(), 1U);
             EXPECT_FALSE(documents.at(0).value("ref_id", "").empty()) << documents.at(0).dump();
             // The font boxes: the text field inside each, holding the font's name and size.
             for (const char* box : {"Font Name", "Font Size"}) {
               const Json field = font_box_field(tree, box);
               ASSERT_TRUE(field.is_object()) << box;
               EXPECT_NE(field.value("value", ""), "") << box;
             }
             // Items of closed menus are not read at all.
             EXPECT_TRUE(nodes_with(tree, "menuitem", "Open...").empty());
           },
       .start =
           [](const PrivateDesktop& d) {
             write_file(d.home() / "notes.txt",
                        "First paragraph of text\n\nThird paragraph here\nFourth one\n");
             return writer_start(d.home(), (d.home() / "notes.txt").string());
           }},
      // A new document: the text area is typed into, with nothing in it yet.
      {.label = "WriterEmptyDocument",
       .command = nullptr,
       .environment = {},
       .qt = false,
       .title_part = "Untitled",
       .ready =
           [](const Json& data) {
             return !nodes_where(data.at("tree"), [](const Json& n) {
                       return n.value("role", "") == "document";
                     }).empty();
           },
       .expect =
           [](const Json& data, PrivateDesktop&, const Json&) {
             const auto documents = nodes_where(data.at("tree"), [](const Json& n) {
               return n.value("role", "") == "document" && has_state(n, "editable");
             });
             ASSERT_EQ(documents.size(), 1U);
             EXPECT_FALSE(documents.at(0).value("ref_id", "").empty()) << documents.at(0).dump();
           },
       .start = [](const PrivateDesktop& d) { return writer_start(d.home()); }},
  };
}

class AppReadingTest : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppReadingTest, ReadsWhatThePersonSees) {
  const AppCase& c = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  if (c.qt) {
    ASSERT_TRUE(desktop.publish_accessibility_bus());
  }
  if (c.start && !std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  const WriterStart started = c.start ? c.start(desktop) : WriterStart{};
  // Removed after the app has ended, which it is before this goes.
  const SocketRemoval leaves(started.socket);
  auto app = c.start ? desktop.start_app(started.arguments, started.environment)
                     : desktop.start_app(c.command(desktop), c.environment);
  Json window;
  std::string listed;
  // Firefox and Writer make a new profile at their first start.
  ASSERT_TRUE(
      wait_until(kFirstStartLimit,
                 [&] {
                   const HelperRun run = desktop.helper({"list-windows", "--timeout-ms", "10000"});
                   listed = run.stdout_text;
                   for (const auto& w : run.envelope.value("data", Json::array())) {
                     if (w.value("title", "").find(c.title_part) != std::string::npos) {
                       window = w;
                       return true;
                     }
                   }
                   return false;
                 }))
      << "no window titled with " << c.title_part << " among " << listed;
  if (c.act) {
    c.act(desktop, window.at("id"));
    const auto next = desktop.wait_for_window(c.next_title_part);
    ASSERT_TRUE(next.has_value()) << "no window titled " << c.next_title_part;
    window = *next;
  }
  const std::string id = window.at("id");
  Json data;
  const bool shown = wait_until(
      kComeUpLimit,
      [&] {
        const HelperRun run =
            desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
        data = run.envelope.value("data", Json(nullptr));
        return data.is_object() && c.ready(data);
      },
      std::chrono::milliseconds(250));
  ASSERT_TRUE(shown) << data.dump(1).substr(0, 20000);
  c.expect(data, desktop, window);
}

INSTANTIATE_TEST_SUITE_P(RealApps, AppReadingTest, ::testing::ValuesIn(app_cases()),
                         [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace nrv::test
