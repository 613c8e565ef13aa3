#include "exec/command_line.h"

namespace corvane::exec {

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and one more escapes it.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they are doubled too, so that it still closes.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::span<const std::string> argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      const std::string& program = argv[0];
      // The program's name ends at the first blank or tab unless quoted, and
      // a quoted one at the next quote: a file name never holds one.
      if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line += '"' + program + '"';
      } else {
        line += program;
      }
      continue;
    }
    line.push_back(' ');
    line += quoteArgument(argv[i]);
  }
  return line;
}

}  // namespace corvane::exec
