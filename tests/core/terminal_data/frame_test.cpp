#include "core/terminal_data/frame.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace dovrel::terminal_data {
namespace {

std::string header(FrameType type, std::uint8_t flags, std::uint16_t sid_len, std::uint32_t payload_len,
                   std::uint64_t seq = 0, std::uint64_t cursor = 0, std::uint16_t version = 4) {
    std::string h = "TBTD";
    auto put = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) h.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(version, 2);
    h.push_back(static_cast<char>(type));
    h.push_back(static_cast<char>(flags));
    put(sid_len, 2);
    put(payload_len, 4);
    put(seq, 8);
    put(cursor, 8);
    return h;
}

std::string decode_error(std::string_view bytes) {
    auto r = decode_frame(bytes);
    return r ? "ok" : r.error().debug();
}

TEST(TerminalDataFrame, EncodesTheHeaderBigEndianAndRoundTrips) {
    auto f = encode_frame(FrameType::Output, 1, "sess", 0x0102030405060708ull, 0, std::string("a\0b", 3));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 30u + 4 + 3);
    EXPECT_EQ(f->substr(0, 30), header(FrameType::Output, 1, 4, 3, 0x0102030405060708ull));
    auto d = decode_frame(*f + "TBTD");  // the start of another frame stays
    ASSERT_TRUE(d);
    EXPECT_EQ(d->consumed, f->size());
    EXPECT_EQ(d->frame, (Frame{FrameType::Output, 1, "sess", 0x0102030405060708ull, 0, std::string("a\0b", 3)}));
}

TEST(TerminalDataFrame, HeaderRulesDecideBeforeTheBodyArrives) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(29, 'x'), "NeedMoreData"},
        {header(FrameType::HelloAccepted, 0, 0, 0), "ok"},
        {"XBTD" + header(FrameType::Hello, 0, 0, 0).substr(4), "InvalidMagic"},
        {header(FrameType::Hello, 0, 0, 5, 0, 0, 3), "UnsupportedVersion(3)"},
        {header(static_cast<FrameType>(0), 0, 0, 0), "InvalidFrameType(0)"},
        {header(static_cast<FrameType>(16), 0, 0, 0), "InvalidFrameType(16)"},
        {header(FrameType::Output, 0, 257, 0), "SessionIdTooLarge(257)"},
        {header(FrameType::Output, 0, 256, 0), "NeedMoreData"},
        {header(FrameType::Output, 0, 0, 1'048'577), "PayloadTooLarge(1048577)"},
        {header(FrameType::Output, 0, 0, 1'048'576), "NeedMoreData"},
        {header(FrameType::Subscribe, 2, 0, 0), "InvalidFlags(2)"},
        {header(FrameType::Backpressure, 0, 0, 0), "InvalidFlags(0)"},
        {header(FrameType::Backpressure, 2, 0, 0), "ok"},
        {header(FrameType::Credit, 0, 0, 0), "InvalidCredit"},
        {header(FrameType::Credit, 1, 0, 0), "ok"},
        {header(FrameType::Input, 0, 0, 0, 1, 9), "NonZeroReservedCursor(Input)"},
        {header(FrameType::Output, 0, 0, 0, 9, 0), "ok"},
        {header(FrameType::Subscribe, 0, 0, 1), "UnexpectedPayload(Subscribe)"},
        {header(FrameType::Subscribe, 0, 0, 0, 3), "NonZeroReservedSequence(Subscribe)"},
        {header(FrameType::Hello, 0, 1, 1), "InvalidSessionId"},
        {header(FrameType::Hello, 0, 0, 0), "InvalidAuthToken"},
        {header(FrameType::Hello, 0, 0, 513), "AuthTokenTooLarge(513)"},
        {header(FrameType::Error, 0, 0, 129), "ErrorCodeTooLarge(129)"},
        {header(FrameType::Output, 0, 2, 0) + "\xff\xfe", "InvalidSessionId"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.error;
}

TEST(TerminalDataFrame, ErrorCodesAndTokensAreCheckedWithTheirBytes) {
    for (std::string code : {"ROUTE_NOT_FOUND", "A", "X9_"}) {
        EXPECT_TRUE(encode_frame(FrameType::Error, 0, "s", 0, 0, code)) << code;
    }
    for (std::string code : {"route_not_found", "9LIVES", "NOT-FOUND", ""}) {
        auto r = encode_frame(FrameType::Error, 0, "s", 0, 0, code);
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().debug(), "InvalidErrorCode");
        auto wire = header(FrameType::Error, 0, 0, static_cast<std::uint32_t>(code.size())) + code;
        EXPECT_EQ(decode_error(wire), "InvalidErrorCode") << code;
    }
    EXPECT_EQ(encode_frame(FrameType::Error, 0, "s", 0, 0, std::string(129, 'A')).error().display(),
              "terminal data encode error: ErrorCodeTooLarge(129)");
    EXPECT_EQ(encode_frame(FrameType::Hello, 0, "", 0, 0, "\xc3").error().debug(), "InvalidAuthToken");
    EXPECT_EQ(encode_frame(FrameType::Output, 0, std::string(257, 's'), 0, 0, "").error().debug(), "SessionIdTooLarge(257)");
}

TEST(TerminalDataFrame, ReaderSplitsJoinedFramesAndReportsTheEnd) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto a = *encode_frame(FrameType::Output, 0, "s", 1, 0, "one");
    auto b = *encode_frame(FrameType::Output, 0, "s", 2, 0, "two");
    auto both = a + b + b.substr(0, 10);  // and half a header
    ASSERT_EQ(::write(sv[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
    FrameReader reader(sv[0]);
    auto first = reader.read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->payload, "one");
    EXPECT_EQ(reader.buffered(), b.size() + 10);  // one read took both
    auto second = reader.read();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->sequence, 2u);
    ::close(sv[1]);
    auto end = reader.read();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    ::close(sv[0]);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], "TBTE", 4), 4);
    ASSERT_EQ(::write(sv[1], std::string(26, '\0').data(), 26), 26);
    FrameReader bad(sv[0]);
    auto r = bad.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "decode terminal data frame: terminal data decode error: InvalidMagic");
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace dovrel::terminal_data
