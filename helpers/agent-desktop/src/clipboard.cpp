#include "clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nrv/base/unique_fd.hpp"

namespace nrv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct XFreeRelease {
  void operator()(unsigned char* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};
using XData = std::unique_ptr<unsigned char, XFreeRelease>;

HelperError clipboard_error(std::string message) {
  return helper_error("CLIPBOARD_UNAVAILABLE", std::move(message),
                      "Check that the X display is reachable and try again.");
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Waits for an event that `wanted` accepts; other events are dropped (this connection only sees
// events of its own small window). False when the deadline passed first.
template <typename Wanted>
bool wait_event(Display* display, Clock::time_point deadline, Wanted wanted, XEvent& out) {
  while (true) {
    while (XPending(display) > 0) {
      XNextEvent(display, &out);
      if (wanted(out)) {
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd watched{ConnectionNumber(display), POLLIN, 0};
    ::poll(&watched, 1, static_cast<int>(left));
  }
}

// A window of our own that only receives property changes: the target of conversions, and the
// source of server timestamps.
Window own_window(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                       InputOnly, CopyFromParent, CWEventMask, &attributes);
}

// The server's current time, read from a property change of our own window: selection
// ownership wants a real timestamp, not CurrentTime.
std::optional<Time> server_time(Display* display, Window window, Clock::time_point deadline) {
  const Atom stamp = atom(display, "NRV_TIMESTAMP");
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  const bool seen = wait_event(
      display, deadline,
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window &&
               e.xproperty.atom == stamp;
      },
      event);
  if (!seen) {
    return std::nullopt;
  }
  return event.xproperty.time;
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format-32 items as longs, as Xlib hands them
};

// How a request for one form of the clipboard's content ended.
enum class Answer {
  kGiven,     // the owner put it on our window
  kRefused,   // the owner said it has no such form
  kSilent,    // no answer in time: the owner hangs or is stopped
  kTooLarge,  // more than the read takes; never cut short
};

struct Converted {
  Answer answer = Answer::kRefused;
  Property property;
};

// Reads and deletes a property of our window, unless it holds more than `limit` bytes: its size
// is asked first, so that an owner cannot make this process take in what it likes.
Converted take_property(Display* display, Window window, Atom property, std::size_t limit) {
  Converted out;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType,
                         &out.property.type, &out.property.format, &items, &after,
                         &raw) != Success) {
    return out;
  }
  XData sized(raw);
  if (out.property.type == None) {
    return out;
  }
  if (after > limit) {
    XDeleteProperty(display, window, property);
    out.answer = Answer::kTooLarge;
    return out;
  }
  raw = nullptr;
  const long length = static_cast<long>((after + 3) / 4);
  const int status =
      XGetWindowProperty(display, window, property, 0, length, True, AnyPropertyType,
                         &out.property.type, &out.property.format, &items, &after, &raw);
  XData data(raw);
  if (status != Success || out.property.type == None || data == nullptr) {
    out.property.type = None;
    return out;
  }
  const std::size_t unit =
      out.property.format == 32 ? sizeof(long) : static_cast<std::size_t>(out.property.format) / 8;
  out.property.bytes.assign(reinterpret_cast<const char*>(data.get()), items * unit);
  out.answer = Answer::kGiven;
  return out;
}

// Asks the clipboard's owner for one form of its content, of at most `limit` bytes, by the
// deadline. Incremental transfers are read to their end, or until they pass the limit.
Converted convert(Display* display, Window window, Atom target, Clock::time_point deadline,
                  std::size_t limit) {
  const Atom clipboard = atom(display, "CLIPBOARD");
  const Atom property = atom(display, "NRV_CLIPBOARD");
  const Atom incr = atom(display, "INCR");
  XDeleteProperty(display, window, property);
  XConvertSelection(display, clipboard, target, property, window, CurrentTime);
  XEvent event{};
  const bool answered = wait_event(
      display, deadline,
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window &&
               e.xselection.selection == clipboard;
      },
      event);
  if (!answered) {
    return Converted{Answer::kSilent, {}};
  }
  if (event.xselection.property == None) {
    return Converted{Answer::kRefused, {}};
  }
  Converted first = take_property(display, window, property, limit);
  if (first.answer != Answer::kGiven || first.property.type != incr) {
    return first;
  }
  // The INCR property holds a lower bound of the whole size.
  if (first.property.format == 32 && first.property.bytes.size() >= sizeof(long)) {
    long lower_bound = 0;
    std::memcpy(&lower_bound, first.property.bytes.data(), sizeof(long));
    if (lower_bound > 0 && static_cast<unsigned long>(lower_bound) > limit) {
      return Converted{Answer::kTooLarge, {}};
    }
  }
  // Deleting the INCR property (done by reading it) asks for the first piece; each piece comes
  // as a new value of the property, and an empty piece ends the transfer.
  Converted whole{Answer::kGiven, {}};
  while (true) {
    const bool piece = wait_event(
        display, deadline,
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window &&
                 e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        },
        event);
    if (!piece) {
      return Converted{Answer::kSilent, {}};
    }
    Converted part = take_property(display, window, property, limit - whole.property.bytes.size());
    if (part.answer != Answer::kGiven) {
      return Converted{part.answer == Answer::kRefused ? Answer::kSilent : part.answer, {}};
    }
    if (part.property.bytes.empty()) {
      return whole;
    }
    whole.property.type = part.property.type;
    whole.property.format = part.property.format;
    whole.property.bytes += part.property.bytes;
  }
}

HelperError silent_owner_error() {
  return helper_error("CLIPBOARD_UNAVAILABLE",
                      "The clipboard's owner did not answer in time, so its content is unknown.",
                      "The app that copied last may be busy or hung; try again once it answers.");
}

HelperError too_large_error(std::size_t limit) {
  return helper_error("CLIPBOARD_TOO_LARGE",
                      fmt::format("The clipboard holds more than {} bytes of text, more than this "
                                  "helper reads.",
                                  limit),
                      "Copy a shorter text.");
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  for (const unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

bool is_text_target(std::string_view name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

// Targets that describe the selection rather than offer content.
bool is_meta_target(std::string_view name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

std::string atom_name(Display* display, Atom value) {
  char* raw = XGetAtomName(display, value);
  if (raw == nullptr) {
    return {};
  }
  std::string name(raw);
  XFree(raw);
  return name;
}

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

// ---- the owner process ----

volatile sig_atomic_t g_owner_stop = 0;

int ignore_error(Display*, XErrorEvent*) { return 0; }
[[noreturn]] int owner_connection_lost(Display*) { ::_exit(0); }

void answer_request(Display* display, const XSelectionRequestEvent& request,
                    const std::string& text, Time owned_since) {
  const Atom utf8 = atom(display, "UTF8_STRING");
  const Atom plain_utf8 = atom(display, "text/plain;charset=utf-8");
  const Atom text_atom = atom(display, "TEXT");
  const Atom targets = atom(display, "TARGETS");
  const Atom timestamp = atom(display, "TIMESTAMP");
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Clients of the old convention name no property: the target is then the property.
  const Atom property = request.property == None ? request.target : request.property;
  reply.property = property;
  if (request.target == targets) {
    const std::array<Atom, 5> offered{targets, timestamp, utf8, plain_utf8, text_atom};
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()),
                    static_cast<int>(offered.size()));
  } else if (request.target == timestamp) {
    const long stamp = static_cast<long>(owned_since);
    XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
  } else if (request.target == utf8 || request.target == plain_utf8 ||
             request.target == text_atom) {
    const Atom type = request.target == text_atom ? utf8 : request.target;
    XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  } else {
    reply.property = None;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

// The owner process's whole life: take the selection, say so on `confirm`, serve requests until
// another program takes the selection. Never returns.
[[noreturn]] void serve_clipboard(const std::string& text, UniqueFd confirm,
                                  std::chrono::milliseconds wait) {
  XSetErrorHandler(ignore_error);
  XSetIOErrorHandler(owner_connection_lost);
  DisplayPtr display = open_display();
  if (!display) {
    ::_exit(1);
  }
  Display* d = display.get();
  const Window window = own_window(d);
  const auto deadline = Clock::now() + wait;
  const auto since = server_time(d, window, deadline);
  const Atom clipboard = atom(d, "CLIPBOARD");
  if (!since) {
    ::_exit(1);
  }
  XSetSelectionOwner(d, clipboard, window, *since);
  if (XGetSelectionOwner(d, clipboard) != window) {
    ::_exit(1);
  }
  // A clipboard manager, where one runs, keeps a copy so the text outlives this process.
  const Atom manager = atom(d, "CLIPBOARD_MANAGER");
  if (XGetSelectionOwner(d, manager) != None) {
    XConvertSelection(d, manager, atom(d, "SAVE_TARGETS"), atom(d, "NRV_SAVED"), window, *since);
  }
  XFlush(d);
  [[maybe_unused]] const auto said = ::write(confirm.get(), "1", 1);
  confirm.reset();
  while (true) {
    XEvent event{};
    XNextEvent(d, &event);
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
      ::_exit(0);
    }
    if (event.type == SelectionRequest && event.xselectionrequest.selection == clipboard) {
      answer_request(d, event.xselectionrequest, text, *since);
    }
  }
}

}  // namespace

std::expected<ClipboardContent, HelperError> read_clipboard(bool want_picture,
                                                            const ClipboardLimits& limits) {
  DisplayPtr display = open_display();
  if (!display) {
    return std::unexpected(clipboard_error("Couldn't open the X display to read the clipboard."));
  }
  Display* d = display.get();
  ClipboardContent content;
  if (XGetSelectionOwner(d, atom(d, "CLIPBOARD")) == None) {
    return content;
  }
  const Window window = own_window(d);
  const auto deadline = Clock::now() + limits.answer_wait;
  std::vector<std::string> names;
  std::vector<Atom> offered;
  // A list of targets is small; an owner that offers more than a megabyte of them is not read.
  Converted targets = convert(d, window, atom(d, "TARGETS"), deadline, 1U << 20U);
  if (targets.answer == Answer::kSilent) {
    // An owner that does not answer is never an empty clipboard: the paste path would take it
    // for one and clear what the person copied.
    return std::unexpected(silent_owner_error());
  }
  if (targets.answer == Answer::kGiven && targets.property.format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(targets.property.bytes.data());
    offered.assign(atoms, atoms + targets.property.bytes.size() / sizeof(Atom));
    for (const Atom each : offered) {
      names.push_back(atom_name(d, each));
    }
  }
  const auto offers = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const auto& name : names) {
    if (!is_text_target(name) && !is_meta_target(name)) {
      content.found_other = true;
    }
  }
  // An owner that lists no targets may still give text when asked for it.
  const bool ask_anyway = names.empty();
  for (const char* form : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    if (!ask_anyway && !offers(form)) {
      continue;
    }
    // The text is never cut: the paste path puts back whole what it saved.
    Converted got = convert(d, window, atom(d, form), deadline, kMaxClipboardText);
    if (got.answer == Answer::kSilent) {
      return std::unexpected(silent_owner_error());
    }
    if (got.answer == Answer::kTooLarge) {
      return std::unexpected(too_large_error(kMaxClipboardText));
    }
    if (got.answer != Answer::kGiven || got.property.format != 8) {
      continue;
    }
    content.text = std::string_view(form) == "STRING" ? latin1_to_utf8(got.property.bytes)
                                                      : std::move(got.property.bytes);
    break;
  }
  if (want_picture && offers("image/png")) {
    Converted got = convert(d, window, atom(d, "image/png"), deadline, kMaxClipboardPicture);
    if (got.answer == Answer::kSilent) {
      return std::unexpected(silent_owner_error());
    }
    static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    if (got.answer == Answer::kGiven && got.property.format == 8 &&
        got.property.bytes.starts_with(kSignature)) {
      content.png = std::move(got.property.bytes);
    }
  }
  return content;
}

std::expected<long, HelperError> own_clipboard(const std::string& text,
                                               const ClipboardLimits& limits) {
  if (text.size() > kMaxClipboardText) {
    return std::unexpected(
        helper_error("TEXT_TOO_LONG",
                     fmt::format("The text has {} bytes; the clipboard takes at most {}.",
                                 text.size(), kMaxClipboardText),
                     "Put a shorter text on the clipboard."));
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return std::unexpected(clipboard_error("Couldn't make a pipe for the clipboard's owner."));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return std::unexpected(clipboard_error("Couldn't start the clipboard's owner."));
  }
  if (child == 0) {
    // Its own session, so that ending the helper's process group leaves it serving; no stream
    // or descriptor of the helper, so that nobody waiting for the helper's pipes waits for it.
    ::signal(SIGALRM, SIG_DFL);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(write_end.get(), 3) < 0) {
      ::_exit(1);
    }
    ::close_range(4, ~0U, 0);
    serve_clipboard(text, UniqueFd(3), limits.handshake_wait);
  }
  write_end.reset();
  // The answer waits for the owner's word, so that the next read sees the new text.
  pollfd watched{read_end.get(), POLLIN, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(limits.handshake_wait.count()));
  char word = 0;
  const bool confirmed = ready == 1 && ::read(read_end.get(), &word, 1) == 1 && word == '1';
  if (!confirmed) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::unexpected(clipboard_error(
        ready == 0 ? "The clipboard's owner did not confirm in time that it holds the clipboard."
                   : "The clipboard's owner could not take the clipboard."));
  }
  return static_cast<long>(child);
}

std::expected<void, HelperError> clear_clipboard() {
  DisplayPtr display = open_display();
  if (!display) {
    return std::unexpected(clipboard_error("Couldn't open the X display to clear the clipboard."));
  }
  Display* d = display.get();
  const Window window = own_window(d);
  const auto since = server_time(d, window, Clock::now() + ClipboardLimits{}.answer_wait);
  XSetSelectionOwner(d, atom(d, "CLIPBOARD"), None, since.value_or(CurrentTime));
  XSync(d, False);
  return {};
}

}  // namespace nrv::desktop
