// An engine identifier's text, for the toolkit commands (which see the
// engine): the 8-4-4-4-12 upper-case form the library's KTVHD_GUID2CString
// gives, so that both sides of "ktvhd info" print the same.
#pragma once

#include <string>

#include "vhd/unique_id.h"

namespace ktvhd_tool {

std::string IdentifierText(const vhd::UniqueId& id);

}  // namespace ktvhd_tool
