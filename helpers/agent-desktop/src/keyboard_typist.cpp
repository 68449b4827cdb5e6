#include "keyboard_typist.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "nrv/base/json.hpp"
#include "nrv/base/state_file.hpp"

namespace nrv::desktop {

namespace {

struct KeyboardRelease {
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardRelease>;

HelperError keyboard_error(std::string message) {
  return helper_error("KEYBOARD_UNAVAILABLE", std::move(message),
                      "Check the X keyboard map and try again.");
}

bool keypad(KeySym keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_9; }

// What each key gives in the active group without and with Shift, the locked modifiers (Caps
// Lock) applied as the clients will apply them. The first key found for a character wins, and
// unshifted keys before shifted ones.
std::map<char32_t, KeyStroke> keys_of_map(XkbDescPtr keyboard, const XkbStateRec& state,
                                          const std::set<unsigned>& only = {}) {
  std::map<char32_t, KeyStroke> found;
  const unsigned locked = state.locked_mods & LockMask;
  for (const bool shift : {false, true}) {
    const unsigned mods = (shift ? ShiftMask : 0U) | locked;
    for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
      if (!only.empty() && !only.contains(code)) {
        continue;
      }
      unsigned consumed = 0;
      KeySym keysym = NoSymbol;
      if (!XkbTranslateKeyCode(keyboard, static_cast<KeyCode>(code),
                               XkbBuildCoreState(mods, state.group), &consumed, &keysym) ||
          keysym == NoSymbol || keypad(keysym)) {
        continue;
      }
      // Lock that the key type leaves unconsumed turns letters to capitals, as clients do.
      if ((mods & LockMask) != 0 && (consumed & LockMask) == 0) {
        KeySym lower = NoSymbol;
        KeySym upper = NoSymbol;
        XConvertCase(keysym, &lower, &upper);
        keysym = upper;
      }
      const char32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
      if (keysym == XK_Return) {
        found.try_emplace(U'\n', KeyStroke{code, shift});
      } else if (character != 0) {
        found.try_emplace(character, KeyStroke{code, shift});
      }
    }
  }
  return found;
}

// The record of an earlier run is read without following a link and up to a size no honest
// record reaches; whatever else stands at its place (a folder, a link, a damaged or wrong-typed
// record) is no record, so nothing is given back for it.
constexpr std::size_t kMaxRecordBytes = 64U << 10U;

std::vector<BorrowedKey> recorded_keys(const std::filesystem::path& record) {
  const std::optional<std::string> text = read_state_text(record, kMaxRecordBytes);
  if (!text) {
    return {};
  }
  const auto parsed = read_json(*text);
  std::vector<BorrowedKey> out;
  if (!parsed || !parsed->is_object()) {
    return out;
  }
  const auto keys = parsed->find("keys");
  if (keys == parsed->end() || !keys->is_array()) {
    return out;
  }
  for (const auto& entry : *keys) {
    if (!entry.is_object()) {
      continue;
    }
    const auto keycode = entry.find("keycode");
    if (keycode == entry.end() || !keycode->is_number_unsigned() ||
        keycode->get<std::uint64_t>() < 8 || keycode->get<std::uint64_t>() > 255) {
      continue;
    }
    BorrowedKey key{static_cast<unsigned>(keycode->get<std::uint64_t>()), {}};
    if (const auto keysyms = entry.find("keysyms"); keysyms != entry.end() && keysyms->is_array()) {
      for (const auto& keysym : *keysyms) {
        if (keysym.is_number_unsigned() && key.keysyms.size() < 8) {
          key.keysyms.push_back(
              static_cast<unsigned long>(keysym.get<std::uint64_t>() & 0x1fffffffULL));
        }
      }
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Written before the map changes, so that whatever happens next, the next run can put it back.
bool write_record(const std::filesystem::path& record, const std::string& text) {
  return write_state_file(record, text).has_value();
}

void remove_record(const std::filesystem::path& record) { ::unlink(record.c_str()); }

Json record_json(const std::vector<BorrowedKey>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) {
    list.push_back(Json{{"keycode", key.keycode}, {"keysyms", key.keysyms}});
  }
  return Json{{"keys", std::move(list)}};
}

// Keys of multimedia and vendor functions (volume, mail, browser...): a text may borrow them for
// a moment when the keyboard has too few keys without any function.
bool vendor_key(const KeySym* keysyms, int count) {
  bool any = false;
  for (int i = 0; i < count; ++i) {
    if (keysyms[i] == NoSymbol) {
      continue;
    }
    if ((keysyms[i] & 0xffff0000UL) != 0x10080000UL) {
      return false;
    }
    any = true;
  }
  return any;
}

// A spare key lent to one or two characters: a letter with its capital (Shift gives the
// capital, as on any key), or two characters without case (Shift gives the second).
struct LentKey {
  std::array<KeySym, 2> keysyms{};
  bool cased = false;
  bool full = false;
};

KeySym keysym_of(char32_t c) { return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)); }

// Finds a place for `c` on the keys lent so far, or lends one more when fewer than `available`
// are lent; false when neither is possible.
bool lend(std::vector<LentKey>& keys, char32_t c, std::size_t available) {
  const KeySym keysym = keysym_of(c);
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  XConvertCase(keysym, &lower, &upper);
  const bool cased = lower != upper;
  for (auto& key : keys) {
    if (key.full) {
      continue;
    }
    if (cased && key.cased && (key.keysyms[0] == lower || key.keysyms[0] == upper)) {
      key.keysyms = {lower, upper};
      key.full = true;
      return true;
    }
    if (!cased && !key.cased) {
      key.keysyms[1] = keysym;
      key.full = true;
      return true;
    }
  }
  if (keys.size() >= available) {
    return false;
  }
  keys.push_back(LentKey{{keysym, keysym}, cased, false});
  return true;
}

// A run of keycodes and what each gives, `width` keysyms a key.
struct KeymapSpan {
  int first = 0;
  int count = 0;
  int width = 0;
  std::vector<KeySym> table;
};

// Sets the keysyms of the keys named, in one change of the map: every change makes each client
// re-read the map, and a window manager re-grabs its keys on each, so a change per key kept it
// busy long enough that the next activation failed. The change spans from the lowest keycode
// named to the highest; the keys between keep what they give now. Answers the span as it was.
KeymapSpan remap(Display* display, const std::map<unsigned, std::vector<KeySym>>& keys) {
  KeymapSpan before;
  if (keys.empty()) {
    return before;
  }
  before.first = static_cast<int>(keys.begin()->first);
  before.count = static_cast<int>(keys.rbegin()->first) - before.first + 1;
  int per = 0;
  std::unique_ptr<KeySym, int (*)(void*)> now(
      XGetKeyboardMapping(display, static_cast<KeyCode>(before.first), before.count, &per), XFree);
  before.width = now ? per : 1;
  if (now) {
    before.table.assign(now.get(), now.get() + static_cast<std::ptrdiff_t>(before.count) * per);
  } else {
    before.table.assign(static_cast<std::size_t>(before.count), NoSymbol);
  }
  int width = before.width;
  for (const auto& [code, keysyms] : keys) {
    width = std::max(width, static_cast<int>(keysyms.size()));
  }
  std::vector<KeySym> table(
      static_cast<std::size_t>(before.count) * static_cast<std::size_t>(width), NoSymbol);
  for (int i = 0; i < before.count; ++i) {
    KeySym* row = table.data() + static_cast<std::ptrdiff_t>(i) * width;
    const auto given = keys.find(static_cast<unsigned>(before.first + i));
    if (given != keys.end()) {
      std::copy(given->second.begin(), given->second.end(), row);
    } else {
      std::copy_n(before.table.data() + static_cast<std::ptrdiff_t>(i) * before.width, before.width,
                  row);
    }
  }
  XChangeKeyboardMapping(display, before.first, width, table.data(), before.count);
  XSync(display, False);
  return before;
}

// What an overrunning run puts back when its alarm ends it: the span as it was before the keys
// were lent, written through a connection of its own, which the interrupted code never uses.
struct OverdueGiveBack {
  Display* display = nullptr;
  KeymapSpan span;
  std::string record;
};
OverdueGiveBack g_overdue;
volatile sig_atomic_t g_overdue_armed = 0;

void arm_overdue(Display* display, const KeymapSpan& span, const std::filesystem::path& record) {
  g_overdue_armed = 0;
  if (g_overdue.display == nullptr) {
    g_overdue.display = XOpenDisplay(DisplayString(display));
  }
  g_overdue.span = span;
  g_overdue.record = record.string();
  g_overdue_armed = g_overdue.display != nullptr && span.count > 0 ? 1 : 0;
}

void disarm_overdue() {
  g_overdue_armed = 0;
  if (g_overdue.display != nullptr) {
    XCloseDisplay(g_overdue.display);
    g_overdue.display = nullptr;
  }
}

void give_back(Display* display, const std::vector<BorrowedKey>& keys) {
  std::map<unsigned, std::vector<KeySym>> before;
  for (const auto& key : keys) {
    before[key.keycode] = std::vector<KeySym>(key.keysyms.begin(), key.keysyms.end());
  }
  remap(display, before);
}

// The `wanted` keys to lend out of `candidates` (sorted keycodes): those that lie closest
// together, so that the one change of the map that lends them spans as few other keys as can be.
std::vector<BorrowedKey> closest(std::vector<BorrowedKey> candidates, std::size_t wanted) {
  if (candidates.size() <= wanted) {
    return candidates;
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.keycode < b.keycode; });
  std::size_t best = 0;
  for (std::size_t i = 1; i + wanted <= candidates.size(); ++i) {
    if (candidates[i + wanted - 1].keycode - candidates[i].keycode <
        candidates[best + wanted - 1].keycode - candidates[best].keycode) {
      best = i;
    }
  }
  return {candidates.begin() + static_cast<std::ptrdiff_t>(best),
          candidates.begin() + static_cast<std::ptrdiff_t>(best + wanted)};
}

}  // namespace

std::expected<KeyboardTypist, HelperError> KeyboardTypist::prepare(
    Display* display, const std::u32string& text, const std::filesystem::path& state_folder,
    std::chrono::milliseconds restore_pause) {
  KeyboardTypist typist;
  typist.display_ = display;
  typist.restore_pause_ = restore_pause;
  if (::mkdir(state_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(keyboard_error("Couldn't make the helper's state folder."));
  }
  typist.lock_ = UniqueFd(::open((state_folder / "keyboard.lock").c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!typist.lock_) {
    return std::unexpected(keyboard_error("Couldn't open the keyboard's lock."));
  }
  while (::flock(typist.lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(keyboard_error("Couldn't lock the keyboard."));
    }
  }
  typist.record_ = state_folder / "borrowed-keycodes.json";
  // A run that was killed while it typed left its borrowed keycodes mapped.
  if (const auto left = recorded_keys(typist.record_); !left.empty()) {
    give_back(display, left);
  }
  remove_record(typist.record_);

  XkbStateRec state{};
  KeyboardPtr keyboard(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd));
  if (!keyboard || XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    return std::unexpected(keyboard_error("Couldn't read the keyboard map."));
  }
  typist.strokes_ = keys_of_map(keyboard.get(), state);
  typist.shift_keycode_ = XKeysymToKeycode(display, XK_Shift_L);

  // Keys without any function first, then keys of vendor functions.
  int per = 0;
  const int first = keyboard->min_key_code;
  const int count = keyboard->max_key_code - keyboard->min_key_code + 1;
  std::unique_ptr<KeySym, int (*)(void*)> core(
      XGetKeyboardMapping(display, static_cast<KeyCode>(first), count, &per), XFree);
  if (!core) {
    return std::unexpected(keyboard_error("Couldn't read the keyboard map."));
  }
  std::vector<BorrowedKey> spare;
  std::vector<BorrowedKey> vendor;
  for (int code = first; code < first + count; ++code) {
    const KeySym* keysyms = core.get() + static_cast<std::ptrdiff_t>(code - first) * per;
    if (XkbKeyNumGroups(keyboard.get(), code) == 0) {
      spare.push_back(BorrowedKey{static_cast<unsigned>(code), {}});
    } else if (vendor_key(keysyms, per)) {
      vendor.push_back(BorrowedKey{static_cast<unsigned>(code),
                                   std::vector<unsigned long>(keysyms, keysyms + per)});
    }
  }
  spare.insert(spare.end(), vendor.begin(), vendor.end());
  // The longest start of the text whose missing characters fit on the spare keys.
  std::vector<LentKey> lent_keys;
  std::vector<char32_t> missing;
  typist.prefix_ = 0;
  for (const char32_t c : text) {
    if (!typist.strokes_.contains(c) &&
        std::find(missing.begin(), missing.end(), c) == missing.end()) {
      if (!lend(lent_keys, c, spare.size())) {
        break;
      }
      missing.push_back(c);
    }
    ++typist.prefix_;
  }
  if (typist.prefix_ == 0) {
    return std::unexpected(helper_error(
        "UNTYPABLE_TEXT", "The keyboard has no free key to lend to a character of the text.",
        "Use set-value for this text."));
  }
  if (missing.empty()) {
    return typist;
  }
  // Keys without any function when there are enough of them, else keys of vendor functions too.
  std::vector<BorrowedKey> lent_to =
      closest(spare.size() - vendor.size() >= lent_keys.size()
                  ? std::vector<BorrowedKey>(
                        spare.begin(), spare.end() - static_cast<std::ptrdiff_t>(vendor.size()))
                  : spare,
              lent_keys.size());
  if (!write_record(typist.record_, write_json(record_json(lent_to)))) {
    remove_record(typist.record_);
    return std::unexpected(keyboard_error("Couldn't record the keys lent to the text."));
  }
  typist.borrowed_ = lent_to;
  std::map<unsigned, std::vector<KeySym>> lending;
  for (std::size_t i = 0; i < lent_keys.size(); ++i) {
    lending[lent_to[i].keycode] = {lent_keys[i].keysyms[0], lent_keys[i].keysyms[1]};
  }
  arm_overdue(display, remap(display, lending), typist.record_);
  // What the lent keys give is read back from the server, so Caps Lock is minded for them too.
  KeyboardPtr changed(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd));
  if (!changed) {
    return std::unexpected(keyboard_error("Couldn't read the keyboard map."));
  }
  std::set<unsigned> lent_codes;
  for (const auto& key : lent_to) {
    lent_codes.insert(key.keycode);
  }
  const auto lent = keys_of_map(changed.get(), state, lent_codes);
  for (const char32_t c : missing) {
    const auto found = lent.find(c);
    if (found == lent.end()) {
      return std::unexpected(
          helper_error("UNTYPABLE_TEXT",
                       fmt::format("The character U+{:04X} can't be typed on this keyboard.",
                                   static_cast<std::uint32_t>(c)),
                       "Use set-value for this text."));
    }
    typist.strokes_[c] = found->second;
  }
  return typist;
}

KeyboardTypist::KeyboardTypist(KeyboardTypist&& other) noexcept
    : display_(other.display_),
      lock_(std::move(other.lock_)),
      record_(std::move(other.record_)),
      restore_pause_(other.restore_pause_),
      strokes_(std::move(other.strokes_)),
      borrowed_(std::move(other.borrowed_)),
      shift_keycode_(other.shift_keycode_),
      prefix_(other.prefix_) {
  other.borrowed_.clear();
  other.display_ = nullptr;
}

KeyboardTypist::~KeyboardTypist() { restore(); }

void KeyboardTypist::restore() {
  if (display_ == nullptr || borrowed_.empty()) {
    return;
  }
  std::this_thread::sleep_for(restore_pause_);
  give_back(display_, borrowed_);
  disarm_overdue();
  borrowed_.clear();
  remove_record(record_);
}

void KeyboardTypist::type(const std::u32string& characters) {
  for (const char32_t c : characters) {
    const auto found = strokes_.find(c);
    if (found == strokes_.end()) {
      continue;  // prepare() saw every character of the text
    }
    const KeyStroke stroke = found->second;
    if (stroke.shift) {
      XTestFakeKeyEvent(display_, shift_keycode_, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, stroke.keycode, False, CurrentTime);
    if (stroke.shift) {
      XTestFakeKeyEvent(display_, shift_keycode_, False, CurrentTime);
    }
  }
  XSync(display_, False);
}

void give_back_lent_keys_now() {
  if (g_overdue_armed == 0) {
    return;
  }
  g_overdue_armed = 0;
  KeymapSpan& span = g_overdue.span;
  XChangeKeyboardMapping(g_overdue.display, span.first, span.width, span.table.data(), span.count);
  XSync(g_overdue.display, False);
  ::unlink(g_overdue.record.c_str());
}

}  // namespace nrv::desktop
