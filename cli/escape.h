#pragma once
// Text from devices and file names as the tool prints it: control characters
// and escape sequences made visible, so a product string or a file name can
// neither add a line to the output that scripts count nor drive the terminal.
#include <string>
#include <string_view>

namespace oskadi::cli {

// "\n", "\r", "\t" and "\xNN" for the other C0 controls and DEL, "\u009b" for
// a C1 control (which terminals take as ESC [), "\xNN" for a byte that is no
// UTF-8. Everything else, other UTF-8 characters included, stays as it is.
std::string Escaped(std::string_view text);
// The same for each line of a text whose own lines end in '\n'.
std::string EscapedLines(std::string_view text);

// A JSON string literal, quotes included: control characters escaped, other
// bytes as they are (the log's lines stay one line each).
std::string JsonString(std::string_view text);

}  // namespace oskadi::cli
