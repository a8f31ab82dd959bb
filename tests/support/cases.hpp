#pragma once
// Table-driven tests: a vector of cases and a loop, with each failure
// reporting which row it came from.
//
//   struct Case { std::string_view name; std::string input; bool ok; };
//   for_each_case<Case>({{"empty", "", false}, ...}, [](const Case& c) { ... });

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::testing {

template <class Case, class Fn>
void for_each_case(const std::vector<Case>& cases, Fn&& fn) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case: " << std::string_view(c.name));
        fn(c);
    }
}

}  // namespace dovrel::testing
