#include "envelope.hpp"

#include <utility>

namespace nrv::desktop {

HelperError helper_error(std::string code, std::string message, std::string suggestion) {
  return HelperError{std::move(code), std::move(message), std::move(suggestion)};
}

Json success_envelope(Json data) {
  Json out = Json::object();
  out["ok"] = true;
  out["data"] = std::move(data);
  return out;
}

Json failure_envelope(const HelperError& error) {
  Json detail = Json::object();
  detail["code"] = error.code;
  detail["message"] = error.message;
  if (!error.suggestion.empty()) {
    detail["suggestion"] = error.suggestion;
  }
  Json out = Json::object();
  out["ok"] = false;
  out["data"] = nullptr;
  out["error"] = std::move(detail);
  return out;
}

Json envelope_of(const CommandResult& result) {
  return result ? success_envelope(*result) : failure_envelope(result.error());
}

}  // namespace nrv::desktop
