/*
 * Turns the D-Bus replies that AT-SPI gives into plain values, and runs many calls at once through
 * CallPipe. Each reader shares small iterator helpers that give nothing when the reply has any
 * other shape, so a reply of the wrong type reads the same as a failed call. CallPipe::call only
 * builds and queues a message. run sends up to kMostWaiting of them, blocks on the oldest, and
 * passes its reply to the handler; a handler may queue further calls. route_to_app uses the pipe
 * to get an app's own bus address, then routes later calls to that app over a private connection.
 */
#include "atspi_pipe.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace nrv::desktop {

namespace {

// The iterator of a reply's arguments, or nothing for a failed call or an empty reply.
std::optional<DBusMessageIter> arguments_of(const Reply& reply) {
  // A failed, timed-out or refused call reaches the handlers as a null Reply, because run passes
  // on only method returns.
  if (!reply) {
    return std::nullopt;
  }
  DBusMessageIter iter;
  // dbus_message_iter_init is false for a message with no arguments, so an empty reply also gives
  // nothing.
  if (!dbus_message_iter_init(reply.get(), &iter)) {
    return std::nullopt;
  }
  return iter;
}

// Reads without advancing. Both s and o are accepted because an object reference pairs a bus name
// (s) with a path (o); a null pointer becomes an empty string.
std::optional<std::string> string_at(DBusMessageIter& iter) {
  const int type = dbus_message_iter_get_arg_type(&iter);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) {
    return std::nullopt;
  }
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  return std::string(text != nullptr ? text : "");
}

// An object reference (so) at the iterator.
std::optional<ObjectRef> ref_at(DBusMessageIter& iter) {
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) {
    return std::nullopt;
  }
  DBusMessageIter fields;
  dbus_message_iter_recurse(&iter, &fields);
  auto bus_name = string_at(fields);
  // The struct needs a second field: a lone bus name gives nothing rather than a reference with an
  // empty path.
  if (!bus_name || !dbus_message_iter_next(&fields)) {
    return std::nullopt;
  }
  auto path = string_at(fields);
  if (!path) {
    return std::nullopt;
  }
  return ObjectRef{std::move(*bus_name), std::move(*path)};
}

// One malformed element fails the whole array rather than giving a partial list; an empty array
// gives an empty vector.
std::optional<std::vector<ObjectRef>> refs_at(DBusMessageIter& iter) {
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<ObjectRef> refs;
  DBusMessageIter items;
  dbus_message_iter_recurse(&iter, &items);
  while (dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
    auto ref = ref_at(items);
    if (!ref) {
      return std::nullopt;
    }
    refs.push_back(std::move(*ref));
    dbus_message_iter_next(&items);
  }
  return refs;
}

// The value inside a variant at the iterator.
std::optional<DBusMessageIter> variant_at(DBusMessageIter& iter) {
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
    return std::nullopt;
  }
  DBusMessageIter inner;
  dbus_message_iter_recurse(&iter, &inner);
  return inner;
}

// The value of a Properties.Get reply.
std::optional<DBusMessageIter> property_value(const Reply& reply) {
  // Properties.Get answers with one variant, so the value is whatever that variant holds.
  auto iter = arguments_of(reply);
  return iter ? variant_at(*iter) : std::nullopt;
}

// The items of a reply that is an array of the element type; nothing for another shape.
std::optional<DBusMessageIter> array_items(const Reply& reply, int element_type) {
  auto iter = arguments_of(reply);
  // The element type is checked before recursing, so the read_uints and read_texts loops can stop
  // at the first other type, which is the end of the array.
  if (!iter || dbus_message_iter_get_arg_type(&*iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&*iter) != element_type) {
    return std::nullopt;
  }
  DBusMessageIter items;
  dbus_message_iter_recurse(&*iter, &items);
  return items;
}

std::optional<std::int32_t> int_at(DBusMessageIter& iter) {
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) {
    return std::nullopt;
  }
  dbus_int32_t value = 0;
  dbus_message_iter_get_basic(&iter, &value);
  return value;
}

}  // namespace

bool is_null_ref(const ObjectRef& ref) {
  // An empty bus name counts as null as well, so that such a reference is never sent a call.
  return ref.path == "/org/a11y/atspi/null" || ref.bus_name.empty();
}

std::optional<ObjectRef> read_ref(const Reply& reply) {
  auto iter = arguments_of(reply);
  return iter ? ref_at(*iter) : std::nullopt;
}

std::optional<std::uint32_t> read_uint(const Reply& reply) {
  auto iter = arguments_of(reply);
  if (!iter || dbus_message_iter_get_arg_type(&*iter) != DBUS_TYPE_UINT32) {
    return std::nullopt;
  }
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&*iter, &value);
  return value;
}

std::optional<std::vector<std::uint32_t>> read_uints(const Reply& reply) {
  auto items = array_items(reply, DBUS_TYPE_UINT32);
  if (!items) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> values;
  while (dbus_message_iter_get_arg_type(&*items) == DBUS_TYPE_UINT32) {
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&*items, &value);
    values.push_back(value);
    dbus_message_iter_next(&*items);
  }
  return values;
}

std::optional<std::string> read_text(const Reply& reply) {
  auto iter = arguments_of(reply);
  return iter ? string_at(*iter) : std::nullopt;
}

std::optional<std::vector<std::string>> read_texts(const Reply& reply) {
  auto items = array_items(reply, DBUS_TYPE_STRING);
  if (!items) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  // string_at gives nothing at the end of the array (DBUS_TYPE_INVALID), which ends the loop.
  while (auto text = string_at(*items)) {
    texts.push_back(std::move(*text));
    dbus_message_iter_next(&*items);
  }
  return texts;
}

std::optional<Rect> read_rect(const Reply& reply) {
  auto iter = arguments_of(reply);
  if (!iter || dbus_message_iter_get_arg_type(&*iter) != DBUS_TYPE_STRUCT) {
    return std::nullopt;
  }
  DBusMessageIter fields;
  dbus_message_iter_recurse(&*iter, &fields);
  // Four int32 fields are read, in the order the reply gives them, into the Rect. A struct with
  // fewer than four, or any other type among them, gives nothing.
  std::array<long, 4> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = int_at(fields);
    if (!value) {
      return std::nullopt;
    }
    values[i] = *value;
    dbus_message_iter_next(&fields);
  }
  return Rect{values[0], values[1], values[2], values[3]};
}

// Same as read_rect, but the four ints are separate top-level arguments rather than a single
// struct.
std::optional<Rect> read_four_ints(const Reply& reply) {
  auto iter = arguments_of(reply);
  if (!iter) {
    return std::nullopt;
  }
  std::array<long, 4> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = int_at(*iter);
    if (!value) {
      return std::nullopt;
    }
    values[i] = *value;
    dbus_message_iter_next(&*iter);
  }
  return Rect{values[0], values[1], values[2], values[3]};
}

std::optional<std::vector<ObjectRef>> read_refs(const Reply& reply) {
  auto iter = arguments_of(reply);
  return iter ? refs_at(*iter) : std::nullopt;
}

std::optional<std::string> read_text_property(const Reply& reply) {
  auto value = property_value(reply);
  return value ? string_at(*value) : std::nullopt;
}

std::optional<double> read_number_property(const Reply& reply) {
  auto value = property_value(reply);
  if (!value || dbus_message_iter_get_arg_type(&*value) != DBUS_TYPE_DOUBLE) {
    return std::nullopt;
  }
  double number = 0;
  dbus_message_iter_get_basic(&*value, &number);
  return number;
}

std::optional<std::int32_t> read_int(const Reply& reply) {
  auto iter = arguments_of(reply);
  return iter ? int_at(*iter) : std::nullopt;
}

std::optional<std::int32_t> read_int_property(const Reply& reply) {
  auto value = property_value(reply);
  return value ? int_at(*value) : std::nullopt;
}

std::optional<AccessibleProperties> read_accessible_properties(const Reply& reply) {
  auto iter = arguments_of(reply);
  if (!iter || dbus_message_iter_get_arg_type(&*iter) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  AccessibleProperties out;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&*iter, &entries);
  // Unknown keys, and entries whose value is not a variant, are skipped. A known key whose value
  // has another type leaves its field empty: a "Name" holding an int32 gives name == nullopt.
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    const auto key = string_at(entry);
    if (key && dbus_message_iter_next(&entry)) {
      if (auto value = variant_at(entry)) {
        if (*key == "Name") {
          out.name = string_at(*value);
        } else if (*key == "Description") {
          out.description = string_at(*value);
        } else if (*key == "ChildCount") {
          out.child_count = int_at(*value);
        }
      }
    }
    dbus_message_iter_next(&entries);
  }
  return out;
}

std::optional<std::vector<Relation>> read_relations(const Reply& reply) {
  auto iter = arguments_of(reply);
  if (!iter || dbus_message_iter_get_arg_type(&*iter) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<Relation> relations;
  DBusMessageIter items;
  dbus_message_iter_recurse(&*iter, &items);
  // A single malformed relation fails the whole list. Null targets are dropped, so a relation may
  // be left with no targets at all.
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&items, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32) {
      return std::nullopt;
    }
    Relation relation;
    dbus_message_iter_get_basic(&fields, &relation.type);
    if (!dbus_message_iter_next(&fields)) {
      return std::nullopt;
    }
    auto targets = refs_at(fields);
    if (!targets) {
      return std::nullopt;
    }
    std::erase_if(*targets, is_null_ref);
    relation.targets = std::move(*targets);
    relations.push_back(std::move(relation));
    dbus_message_iter_next(&items);
  }
  return relations;
}

CallPipe::CallPipe(DBusConnection* bus, std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds call_limit)
    : bus_(bus), deadline_(deadline), call_limit_(call_limit) {}

// Only one app is routed at a time, and a later call replaces it. Only calls queued after this
// take the route, because call picks the connection when it queues.
void CallPipe::route_directly(std::string bus_name, DBusConnection* direct) {
  direct_name_ = std::move(bus_name);
  direct_ = direct;
}

CallPipe::~CallPipe() {
  // Cancels the calls still on the way. Queued messages are freed by their owners, and none of
  // these handlers ever runs.
  for (auto& waiting : waiting_) {
    dbus_pending_call_cancel(waiting.pending.get());
  }
}

DBusConnection* CallPipe::connection_for(const ObjectRef& target) const {
  return direct_ != nullptr && target.bus_name == direct_name_ ? direct_ : bus_;
}

void CallPipe::call(const ObjectRef& target, const char* interface, const char* method,
                    std::initializer_list<Argument> arguments, Handler handler) {
  // A reference that names no valid object (an app's answer is not to be trusted, and libdbus
  // aborts the process on an invalid name) gets a failed call.
  const bool valid = dbus_validate_bus_name(target.bus_name.c_str(), nullptr) &&
                     dbus_validate_path(target.path.c_str(), nullptr);
  // A null message here makes send answer the call as failed, without ever touching libdbus with
  // the bad name.
  std::unique_ptr<DBusMessage, MessageRelease> message(
      valid ? dbus_message_new_method_call(target.bus_name.c_str(), target.path.c_str(), interface,
                                           method)
            : nullptr);
  bool built = message != nullptr;
  for (const auto& argument : arguments) {
    // Once one append fails, the rest are skipped, and the whole call is answered as failed.
    if (!built) {
      break;
    }
    if (const auto* number = std::get_if<std::int32_t>(&argument)) {
      const dbus_int32_t value = *number;
      built = dbus_message_append_args(message.get(), DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
    } else if (const auto* unsigned_number = std::get_if<std::uint32_t>(&argument)) {
      const dbus_uint32_t value = *unsigned_number;
      built = dbus_message_append_args(message.get(), DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
    } else {
      const char* text = std::get<const char*>(argument);
      built = dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    }
  }
  if (!built) {
    message.reset();  // answered as a failed call
  }
  // The connection is chosen now, at queue time, not when the message is sent.
  queued_.push_back(Queued{std::move(message), connection_for(target), std::move(handler)});
}

void CallPipe::get_property(const ObjectRef& target, const char* interface, const char* property,
                            Handler handler) {
  // Properties.Get takes the interface name, then the property name, as its two string arguments.
  call(target, DBUS_INTERFACE_PROPERTIES, "Get", {interface, property}, std::move(handler));
}

void CallPipe::send(Queued queued) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto left = duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // The timeout is the time left, between 1 ms and call_limit_. With call_limit_ at 2000 ms: 300
  // ms left gives 300, 5 s left gives 2000, and a deadline already past gives 1.
  const int timeout = static_cast<int>(std::clamp(left, milliseconds(1), call_limit_).count());
  DBusPendingCall* pending = nullptr;
  if (queued.message && queued.connection != nullptr &&
      dbus_connection_send_with_reply(queued.connection, queued.message.get(), &pending, timeout) &&
      pending != nullptr) {
    waiting_.push_back(Waiting{std::unique_ptr<DBusPendingCall, PendingRelease>(pending),
                               std::move(queued.handler)});
    return;
  }
  // Not sent (the connection is gone): answered at once as a failed call.
  queued.handler(Reply(nullptr));
}

bool CallPipe::run() {
  // Each pass fills the window of calls on the way, then answers one. Handlers run in the order
  // their calls were sent, and whatever they queue goes out on the next pass.
  while (!queued_.empty() || !waiting_.empty()) {
    // At the deadline every unanswered call is cancelled and dropped, queued ones included, so
    // their handlers never run.
    if (std::chrono::steady_clock::now() >= deadline_) {
      for (auto& waiting : waiting_) {
        dbus_pending_call_cancel(waiting.pending.get());
      }
      waiting_.clear();
      queued_.clear();
      return false;
    }
    while (!queued_.empty() && waiting_.size() < kMostWaiting) {
      Queued next = std::move(queued_.front());
      queued_.pop_front();
      send(std::move(next));
    }
    if (waiting_.empty()) {
      // Nothing is on the way when every send failed at once. Those handlers have already run and
      // may have queued more, so the loop checks again.
      continue;
    }
    Waiting oldest = std::move(waiting_.front());
    waiting_.pop_front();
    // Only the oldest call is waited for; later answers that have already come in are taken in
    // turn without blocking.
    dbus_pending_call_block(oldest.pending.get());
    std::unique_ptr<DBusMessage, MessageRelease> reply(
        dbus_pending_call_steal_reply(oldest.pending.get()));
    const int type = reply ? dbus_message_get_type(reply.get()) : DBUS_MESSAGE_TYPE_INVALID;
    // libdbus answers a call that timed out or lost its connection with an error of its own.
    const bool refused = type == DBUS_MESSAGE_TYPE_ERROR &&
                         !dbus_message_is_error(reply.get(), DBUS_ERROR_NO_REPLY) &&
                         !dbus_message_is_error(reply.get(), DBUS_ERROR_DISCONNECTED);
    oldest.handler(Reply(type == DBUS_MESSAGE_TYPE_METHOD_RETURN ? reply.get() : nullptr, refused));
  }
  return true;
}

void DirectRelease::operator()(DBusConnection* connection) const {
  // A private connection must be closed by its owner before its last reference is dropped.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

namespace {

// A connection to the app at the address it gives for direct calls; none for an address that is
// not a local socket (an app's answer is not to be trusted with where we connect).
DirectConnection open_direct(const std::optional<std::string>& address) {
  // Only unix: addresses are opened. Any other address, or none at all, leaves the app on the
  // accessibility bus.
  if (!address || !address->starts_with("unix:")) {
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  // A private connection, so that it is not shared with anyone else and DirectRelease can close
  // it.
  DirectConnection connection(dbus_connection_open_private(address->c_str(), &error));
  dbus_error_free(&error);
  if (connection) {
    // So that the app closing its end does not end this process.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  }
  return connection;
}

}  // namespace

AppRoute route_to_app(CallPipe& pipe, const ObjectRef& app) {
  AppRoute route;
  std::optional<std::string> address;
  // The three questions go out together in a single run. If the deadline comes first, address
  // stays empty and no direct route is made. The handlers capture locals by reference, which is
  // fine because run either answers or drops them before this returns.
  pipe.call(app, "org.a11y.atspi.Application", "GetApplicationBusAddress", {},
            [&address](const Reply& reply) { address = read_text(reply); });
  pipe.get_property(app, "org.a11y.atspi.Application", "ToolkitName",
                    [&route](const Reply& reply) { route.toolkit = read_text_property(reply); });
  pipe.get_property(app, "org.a11y.atspi.Application", "Version",
                    [&route](const Reply& reply) { route.version = read_text_property(reply); });
  pipe.run();
  route.direct = open_direct(address);
  if (route.direct) {
    // The pipe keeps only a raw pointer. The returned AppRoute owns the connection and must
    // outlive the pipe's later calls to this app.
    pipe.route_directly(app.bus_name, route.direct.get());
  }
  return route;
}

}  // namespace nrv::desktop
