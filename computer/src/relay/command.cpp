#include "nrv/computer/command.hpp"

#include <concepts>
#include <type_traits>

namespace nrv {

std::string_view tool_name(Tool tool) noexcept {
  const auto index = static_cast<std::size_t>(tool);
  return index < kToolNames.size() ? kToolNames[index] : std::string_view{};
}

std::optional<Tool> tool_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kToolNames.size(); ++i) {
    if (kToolNames[i] == name) {
      return static_cast<Tool>(i);
    }
  }
  return std::nullopt;
}

const Json* raw_args(const ToolCall& call) noexcept {
  return std::visit(
      [](const auto& args) -> const Json* {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (requires(const Args& a) {
                        { a.args } -> std::convertible_to<const Json&>;
                      }) {
          return &args.args;
        } else {
          return nullptr;
        }
      },
      call);
}

}  // namespace nrv
