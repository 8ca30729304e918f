// zevbio's command line: the list of its commands, written once, from which the parser, the
// help and the README's table of commands come.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zev {

// One command as the README's table shows it: "| `<Name>` — <Summary> | `<Example>` |".
struct TzevBioCommandInfo {
    std::string_view Name;  // "units", or the group and the command: "db add"
    std::string_view Summary;
    std::string_view Example;
};

// Every command, in the order of the help.
[[nodiscard]] const std::vector<TzevBioCommandInfo>& ZevbioCommandList();

// What --version prints: "zevBiometrics <version>", then a line "<description> (<vendor>)
// <major>.<minor>" for each facial service provider the service lists; the first line alone
// when the service cannot be loaded or fails.
[[nodiscard]] std::string ZevbioVersionText();

// Parses aArguments (argv[0] first, in UTF-8), runs the command and returns the exit status.
int ZevbioMain(const std::vector<std::string>& aArguments);

}  // namespace zev
