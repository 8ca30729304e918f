// How the registry lists a key's subkeys, on every side alike: sorted by name without regard to
// case, one UTF-16 unit at a time, whatever order they were created in.
#pragma once

#include <string>
#include <vector>

namespace zev::testing {

struct SubKeyOrderCase {
    const char* what;
    std::vector<std::string> created;  // in this order
    std::vector<std::string> listed;
};

inline const std::vector<SubKeyOrderCase>& SubKeyOrderCases() {
    static const std::vector<SubKeyOrderCase> cases{
        {"case is ignored", {"b", "A", "C", "a2"}, {"A", "a2", "b", "C"}},
        {"digits are text, not numbers",
         {"10", "9", "1", "100", "0"},
         {"0", "1", "10", "100", "9"}},
        {"digits before letters", {"Letters", "7", "0"}, {"0", "7", "Letters"}},
        {"a name before the longer names it begins",
         {"Key2", "KEY", "key1"},
         {"KEY", "key1", "Key2"}},
        {"signs before digits", {"5", "-4", "+2"}, {"+2", "-4", "5"}},
        {"beyond ASCII",
         {"ключ", "Ärger", "zevBiometrics", "émile"},
         {"zevBiometrics", "Ärger", "émile", "ключ"}},
        // U+1D49C is the pair D835 DC9C, before U+E000 in UTF-16 though after it in UTF-8.
        {"UTF-16 units, not code points",
         {"\xEE\x80\x80", "\xF0\x9D\x92\x9C"},
         {"\xF0\x9D\x92\x9C", "\xEE\x80\x80"}},
    };
    return cases;
}

}  // namespace zev::testing
