// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace qpm::utils {

// The text without leading and trailing blanks, tabs and line ends.
std::string Trim(std::string_view s);
// Equal when compared without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qpm::utils
