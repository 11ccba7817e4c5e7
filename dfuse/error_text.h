#pragma once
// The one place where result codes become text.
#include <string>
#include <string_view>

#include "dfuse/types.h"

namespace oskadi::dfuse {

// "<func> (0x<8 upper-case hex digits>): <text>"; a code without a text gives
// the line up to and including ": ".
std::string HandleSTDFUErrCode(std::string_view func, DWORD dwRet);

// The text of a code, or an empty view for a code that has none.
std::string_view ResultCodeText(DWORD dwRet);

}  // namespace oskadi::dfuse
