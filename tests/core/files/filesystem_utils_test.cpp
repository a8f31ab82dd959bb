#include "core/files/filesystem_utils.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovrel::files::filesystem_utils {
namespace {

TEST(Sha256Hex, MatchesKnownDigestsOfAnyBytes) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view digest;
    };
    testing::for_each_case<Case>(
        {
            {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
            {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
            {"NUL and non-ASCII bytes", std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
        },
        [](const Case& c) { EXPECT_EQ(sha256_hex(c.bytes), c.digest); });
}

}  // namespace
}  // namespace dovrel::files::filesystem_utils
