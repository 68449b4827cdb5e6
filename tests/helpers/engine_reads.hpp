#pragma once

// What the desktop engine's GUI tests look for in a read's elements.

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/agent_desktop.hpp"

namespace nrv::test {

// A read of one window through the engine, without a screenshot.
inline EngineResult read_window(boost::asio::io_context& io, AgentDesktopEngine& engine,
                                std::int64_t window_id) {
  return run_until_done(
      io, engine.call_tool("get_window_state",
                           {{"window_id", window_id}, {"include_screenshot", false}}, {}));
}

// The cells of a read's sheet by their labels ("B2").
inline std::map<std::string, Json> cells_read(const EngineResult& read) {
  std::map<std::string, Json> cells;
  if (read && read->structured) {
    for (const Json& element : read->structured->value("elements", Json::array())) {
      if (element.value("role", "") == "cell") {
        cells[element.value("label", "")] = element;
      }
    }
  }
  return cells;
}

// The first element of a read with this role and a token, or null.
inline Json element_of(const EngineResult& read, const std::string& role) {
  if (read && read->structured) {
    for (const Json& element : read->structured->value("elements", Json::array())) {
      if (element.value("role", "") == role && element.contains("element_token")) {
        return element;
      }
    }
  }
  return Json(nullptr);
}

}  // namespace nrv::test
