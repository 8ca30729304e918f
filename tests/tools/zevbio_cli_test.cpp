// zevbio's list of commands: the README's table is that list, and each command parses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zevbio_cli.h"
#include "zevbio_commands.h"

namespace zev {
namespace {

// The rows of the README's table of commands, below its header.
std::vector<std::string> ReadmeCommandRows() {
    std::ifstream in(ZEV_README_PATH);
    EXPECT_TRUE(in.is_open()) << ZEV_README_PATH;
    std::vector<std::string> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "| Command | Example |") {
            inTable = true;
            std::getline(in, line);  // |---|---|
            continue;
        }
        if (inTable) {
            if (line.rfind('|', 0) != 0) {
                break;
            }
            rows.push_back(line);
        }
    }
    return rows;
}

TEST(ZevbioCliTest, TheReadmeTableIsTheProgramsListOfCommands) {
    std::vector<std::string> expected;
    for (const auto& command : ZevbioCommandList()) {
        std::ostringstream row;
        row << "| `" << command.Name << "` — " << command.Summary << " | `" << command.Example
            << "` |";
        expected.push_back(row.str());
    }
    EXPECT_EQ(ReadmeCommandRows(), expected);
}

TEST(ZevbioCliTest, EveryListedCommandTakesHelpAndItsExampleBeginsWithIt) {
    for (const auto& command : ZevbioCommandList()) {
        const std::string name(command.Name);
        SCOPED_TRACE(name);
        EXPECT_NE(std::string(command.Example).find("zevbio " + name), std::string::npos);
        std::vector<std::string> arguments{"zevbio"};
        std::istringstream words(name);
        for (std::string word; words >> word;) {
            arguments.push_back(word);
        }
        arguments.emplace_back("--help");
        EXPECT_EQ(ZevbioMain(arguments), kExitDone);
    }
}

}  // namespace
}  // namespace zev
