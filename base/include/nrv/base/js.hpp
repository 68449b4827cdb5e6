#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nrv {

// A JSON value as a page script's String() writes it; nullptr stands for an absent value.
std::string js_text(const nlohmann::json* value);
std::string js_text(const nlohmann::json& value);

// A number as a page script's String() writes it, except that whole numbers below 10^21 keep
// their exact digits.
std::string js_number_text(double value);

}  // namespace nrv
