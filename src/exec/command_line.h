// The Windows command line of an argument vector.
//
// A Windows process receives one command line, not an argument vector; the
// C run time of the program splits it up again. The line built here splits
// back into exactly the given elements under those rules: whitespace
// separates elements, double quotes group, and backslashes are literal
// except in front of a double quote, where each pair stands for one
// backslash and an odd one escapes the quote.
//
// Pure text work, so that it is tested on every platform; only the Windows
// process control uses it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::exec {

// One element other than the first, quoted only when it must be (it is
// empty, or holds a blank, a tab, a line feed, a vertical tab or a double
// quote).
[[nodiscard]] std::string quoteArgument(std::string_view arg);

// The whole line: argv[0] (the program's name, which the run time reads
// without any backslash rule: quoted as it stands when it holds a blank or
// a tab), then each other element quoted by quoteArgument, separated by
// single blanks.
[[nodiscard]] std::string windowsCommandLine(std::span<const std::string> argv);

}  // namespace corvane::exec
