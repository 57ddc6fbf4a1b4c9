/*
 * Supplies the category for Failure codes: one static instance whose message ignores the code.
 */
#include "platform/result.hpp"

namespace tarquen {

const std::error_category& failure_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "tarquen"; }
    std::string message(int) const override { return "operation failed"; }
  };
  static const Category category;
  return category;
}

}  // namespace tarquen
