// Writes the manual page oskadi-dfu(1) from a template and the tool's own
// command table, so that the page says what `oskadi-dfu COMMAND --help` says,
// word for word: the help texts are written once, in cli/commands.cpp.
//
//   oskadi-manpage TEMPLATE OUT VERSION DATE
//
// The template is roff with four markers: @VERSION@, @DATE@, @COMMAND_LIST@
// (the command list of `oskadi-dfu --help`) and @COMMANDS@ (one subsection per
// command, from its --help text).
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace {

// Text as roff shows it literally: no escapes, no control lines, and ASCII
// hyphens and quotes, so that options read from the page can be pasted.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '"': out += "\\(dq"; break;
      case '`': out += "\\(ga"; break;
      default: out += c;
    }
  }
  if (!out.empty() && out[0] == '.') out.insert(0, "\\&");
  return out;
}

std::size_t Indent(std::string_view line) {
  const auto n = line.find_first_not_of(' ');
  return n == std::string_view::npos ? line.size() : n;
}

// "--device PATH|INDEX": options bold, their arguments italic.
std::string Tag(std::string_view tag) {
  std::string out;
  std::istringstream words{std::string(tag)};
  for (std::string w; words >> w;) {
    if (!out.empty()) out += ' ';
    const bool option = w[0] == '-' || (w.size() > 1 && w[0] == '[' && w[1] == '-');
    out += (option ? "\\fB" : "\\fI") + Roff(w) + "\\fR";
  }
  return out;
}

// One command's --help text as roff. The text is laid out by a few rules that
// every help text follows: the "Usage:" line and its indented continuation,
// paragraphs at the margin, items ("  --option ARG  what it does", "  0    what
// the status means") whose description goes on in lines indented further, and
// lines indented by two that are shown as they are (a sample of output).
std::string CommandSection(const oskadi::cli::Command& c) {
  std::ostringstream out;
  out << ".SS " << c.name << "\n";
  std::istringstream in(c.usage);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  enum class Block { none, usage, text, item, literal } block = Block::none;
  const auto close = [&] {
    if (block == Block::usage || block == Block::literal) out << ".fi\n";
    if (block == Block::literal) out << ".RE\n";
    block = Block::none;
  };
  const auto start = [&](Block b) {
    if (block == b) return;
    close();
    if (b == Block::usage) out << ".PP\n.nf\n";
    if (b == Block::text) out << ".PP\n";
    if (b == Block::literal) out << ".RS\n.nf\n";
    block = b;
  };
  for (const auto& line : lines) {
    const std::size_t indent = Indent(line);
    const std::string_view body = std::string_view(line).substr(indent);
    if (line.rfind("Usage:", 0) == 0) {
      start(Block::usage);
      out << Roff(line) << "\n";
    } else if (block == Block::usage && indent > 2) {
      out << Roff(line) << "\n";
    } else if (body.empty()) {
      close();
    } else if (indent == 0) {
      if (line.back() == ':') close();  // a heading such as "Exit status:" opens a paragraph
      start(Block::text);
      out << Roff(line) << "\n";
    } else if (indent == 2 && (body[0] == '-' || (body[0] >= '0' && body[0] <= '9'))) {
      // The tag ends at the first run of two blanks.
      const auto gap = body.find("  ");
      const std::string_view tag = body.substr(0, gap);
      close();
      block = Block::item;
      out << ".TP\n" << (body[0] == '-' ? Tag(tag) : "\\fB" + Roff(tag) + "\\fR") << "\n";
      if (gap != std::string_view::npos) out << Roff(body.substr(body.find_first_not_of(' ', gap))) << "\n";
    } else if (block == Block::item && indent > 2) {
      out << Roff(body) << "\n";
    } else {
      start(Block::literal);
      out << Roff(body) << "\n";
    }
  }
  close();
  return out.str();
}

std::string CommandList() {
  std::ostringstream out;
  for (const auto& c : oskadi::cli::Commands()) out << ".TP\n.B " << c.name << "\n" << Roff(c.summary) << "\n";
  return out.str();
}

void Replace(std::string& text, std::string_view marker, const std::string& with) {
  const auto at = text.find(marker);
  if (at == std::string::npos) throw std::runtime_error("the template has no " + std::string(marker));
  text.replace(at, marker.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "Usage: oskadi-manpage TEMPLATE OUT VERSION DATE\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::stringstream page;
    page << in.rdbuf();
    std::string text = page.str();

    std::string commands;
    for (const auto& c : oskadi::cli::Commands()) commands += CommandSection(c);
    Replace(text, "@COMMAND_LIST@", CommandList());
    Replace(text, "@COMMANDS@", commands);
    Replace(text, "@VERSION@", argv[3]);
    Replace(text, "@DATE@", argv[4]);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "oskadi-manpage: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
