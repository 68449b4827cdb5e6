#pragma once

// AT-SPI calls sent without waiting for the earlier ones to come back. libatspi asks one thing at
// a time and waits for each answer; reading a window's tree that way costs a round trip to the
// app for every role, name and state of every element. Here the questions of many elements are
// on the way at once and the answers are taken in turn, over the accessibility bus or a direct
// connection to the app.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <dbus/dbus.h>

#include "x_desktop.hpp"

namespace nrv::desktop {

// An accessible object on the bus: the app's bus name and the object's path.
struct ObjectRef {
  std::string bus_name;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

// A successful reply, or nothing when the call failed, timed out or was never answered.
class Reply {
 public:
  explicit Reply(DBusMessage* message, bool refused = false)
      : message_(message), refused_(refused) {}
  DBusMessage* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }
  // Whether the app answered with an error (a method or interface it does not have), rather
  // than not at all.
  bool refused() const { return refused_; }

 private:
  DBusMessage* message_;
  bool refused_;
};

// What a reply holds, for the shapes AT-SPI answers with; nothing when the reply has another.
std::optional<std::int32_t> read_int(const Reply& reply);                  // i
std::optional<std::uint32_t> read_uint(const Reply& reply);                // u
std::optional<std::vector<std::uint32_t>> read_uints(const Reply& reply);  // au
std::optional<std::string> read_text(const Reply& reply);                  // s
std::optional<std::vector<std::string>> read_texts(const Reply& reply);    // as
std::optional<ObjectRef> read_ref(const Reply& reply);                     // (so)
std::optional<std::vector<ObjectRef>> read_refs(const Reply& reply);       // a(so)
std::optional<Rect> read_rect(const Reply& reply);                         // (iiii)
std::optional<Rect> read_four_ints(const Reply& reply);                    // iiii
// The null object that AT-SPI gives where there is none.
bool is_null_ref(const ObjectRef& ref);
// A property's value (v), as the type it should have.
std::optional<std::string> read_text_property(const Reply& reply);
std::optional<double> read_number_property(const Reply& reply);
std::optional<std::int32_t> read_int_property(const Reply& reply);

struct AccessibleProperties {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int32_t> child_count;
};
// Properties.GetAll of the accessible interface (a{sv}).
std::optional<AccessibleProperties> read_accessible_properties(const Reply& reply);

struct Relation {
  std::uint32_t type = 0;
  std::vector<ObjectRef> targets;
};
std::optional<std::vector<Relation>> read_relations(const Reply& reply);  // a(ua(so))

class CallPipe {
 public:
  using Argument = std::variant<std::int32_t, std::uint32_t, const char*>;
  using Handler = std::function<void(const Reply&)>;

  // Calls go through `bus` (the accessibility bus), or through a direct connection given for
  // an app. Every call is answered by `deadline` or given up, and waits at most `call_limit`.
  CallPipe(DBusConnection* bus, std::chrono::steady_clock::time_point deadline,
           std::chrono::milliseconds call_limit);
  ~CallPipe();
  CallPipe(const CallPipe&) = delete;
  CallPipe& operator=(const CallPipe&) = delete;

  // The calls to the app of this bus name go through `direct` (a connection to the app itself:
  // one hop, where the bus would take two).
  void route_directly(std::string bus_name, DBusConnection* direct);

  // Queues a call; its handler runs from `run`, and may queue more.
  void call(const ObjectRef& target, const char* interface, const char* method,
            std::initializer_list<Argument> arguments, Handler handler);
  // A property of `target`'s `interface`, through org.freedesktop.DBus.Properties.Get.
  void get_property(const ObjectRef& target, const char* interface, const char* property,
                    Handler handler);

  // Sends and answers until every queued call (and every call its handlers queue) is answered.
  // False when the deadline came first: the calls still unanswered are dropped, their handlers
  // never run.
  bool run();

 private:
  struct MessageRelease {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
  };
  struct PendingRelease {
    void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
  };
  struct Queued {
    std::unique_ptr<DBusMessage, MessageRelease> message;
    DBusConnection* connection;
    Handler handler;
  };
  struct Waiting {
    std::unique_ptr<DBusPendingCall, PendingRelease> pending;
    Handler handler;
  };
  // Calls on the way at once: enough to keep the app busy, few enough that a huge tree's
  // questions never pile up unsent in the app's queue.
  static constexpr std::size_t kMostWaiting = 256;

  DBusConnection* connection_for(const ObjectRef& target) const;
  void send(Queued queued);

  DBusConnection* bus_;
  std::string direct_name_;
  DBusConnection* direct_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds call_limit_;
  std::deque<Queued> queued_;
  std::deque<Waiting> waiting_;
};

// A connection of our own to an app, closed when dropped.
struct DirectRelease {
  void operator()(DBusConnection* connection) const;
};
using DirectConnection = std::unique_ptr<DBusConnection, DirectRelease>;

// What an app's root says of its toolkit, and a connection of our own to the app where it offers
// one, which the pipe's calls to the app then go through (one hop, where the bus takes two). The
// route is kept for as long as the pipe is used.
struct AppRoute {
  std::optional<std::string> toolkit;
  std::optional<std::string> version;
  DirectConnection direct;
};
AppRoute route_to_app(CallPipe& pipe, const ObjectRef& app);

}  // namespace nrv::desktop
