// The floor for the helper's element-tree read: the same window's tree walked in process with
// libatspi alone, reading what a read cannot do without (role, name, description, states and
// children), with no process start, no window lookup and no reply to write. With `text` it also
// reads the whole text of every node that has one (a terminal's screen, a document), as a read
// that gives values must.
//
//     nrv_atspi_floor_walk <pid> <title> [text]   prints: <nodes> nodes in <ms> ms
//
// The frame is the process's first whose name holds <title> (apps add their own name to it).

#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ArrayFree {
  void operator()(GArray* array) const { g_array_free(array, TRUE); }
};

bool g_read_text = false;

void read_text(AtspiAccessible* node) {
  Owned<AtspiText> text(atspi_accessible_get_text_iface(node));
  if (!text) {
    return;
  }
  const gint characters = atspi_text_get_character_count(text.get(), nullptr);
  if (characters > 0) {
    std::unique_ptr<gchar, Free> all(atspi_text_get_text(text.get(), 0, characters, nullptr));
  }
}

int walk(AtspiAccessible* node) {
  int count = 1;
  atspi_accessible_get_role(node, nullptr);
  std::unique_ptr<gchar, Free> name(atspi_accessible_get_name(node, nullptr));
  std::unique_ptr<gchar, Free> description(atspi_accessible_get_description(node, nullptr));
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  std::unique_ptr<GArray, ArrayFree> list(states ? atspi_state_set_get_states(states.get())
                                                 : nullptr);
  if (g_read_text) {
    read_text(node);
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (child) {
      count += walk(child.get());
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "text")) {
    std::fprintf(stderr, "usage: %s <pid> <title> [text]\n", argv[0]);
    return 2;
  }
  g_read_text = argc == 4;
  const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
  const std::string title = argv[2];
  atspi_init();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  Owned<AtspiAccessible> frame;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint a = 0; a < apps && !frame; ++a) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
    if (!app || atspi_accessible_get_process_id(app.get(), nullptr) != pid) {
      continue;
    }
    const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
    for (gint w = 0; w < windows && !frame; ++w) {
      Owned<AtspiAccessible> candidate(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
      std::unique_ptr<gchar, Free> name(
          candidate ? atspi_accessible_get_name(candidate.get(), nullptr) : nullptr);
      if (name && std::string_view(name.get()).find(title) != std::string_view::npos) {
        frame = std::move(candidate);
      }
    }
  }
  if (!frame) {
    std::fprintf(stderr, "no frame titled %s in process %u\n", title.c_str(), pid);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const int nodes = walk(frame.get());
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%d nodes in %.1f ms\n", nodes, ms.count());
  return 0;
}
