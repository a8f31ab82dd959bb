#include "core/terminal_data/input_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovrel::terminal_data {
namespace {

using Type = TerminalInputFrameType;

std::string header(std::uint8_t type, std::uint8_t flags, std::uint16_t sid_len, std::uint32_t payload_len,
                   std::uint64_t seq = 0, std::uint16_t version = 1) {
    std::string h = "TBTI";
    auto put = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) h.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(version, 2);
    h.push_back(static_cast<char>(type));
    h.push_back(static_cast<char>(flags));
    put(sid_len, 2);
    put(payload_len, 4);
    put(seq, 8);
    return h;
}

std::string decode_error(std::string_view bytes) {
    auto r = decode_terminal_input_frame(bytes);
    return r ? "ok" : r.error().debug();
}

std::string encode_error(Type type, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::string_view payload) {
    auto r = encode_terminal_input_frame(type, flags, sid, seq, payload);
    return r ? "ok" : r.error().debug();
}

TEST(TerminalInputFrame, EncodesBigEndianAndRoundTripsLeavingTheNextFrame) {
    auto f = encode_terminal_input_frame(Type::Input, 1, "sess", 0x0102030405060708ull, std::string("a\0b", 3));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->substr(0, 22), header(3, 1, 4, 3, 0x0102030405060708ull));
    auto d = decode_terminal_input_frame(*f + "TBTI");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->consumed, f->size());
    EXPECT_EQ(d->frame, (TerminalInputFrame{Type::Input, 1, "sess", 0x0102030405060708ull, std::string("a\0b", 3)}));
    auto accepted = decode_terminal_input_frame(header(2, 0, 0, 0));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->consumed, 22u);
}

TEST(TerminalInputFrame, HeaderRulesDecideBeforeTheBodyArrives) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(21, 'x'), "NeedMoreData"},
        {"XBTI" + header(1, 0, 0, 0).substr(4), "InvalidMagic"},
        {header(1, 0, 0, 0, 0, 2), "UnsupportedVersion(2)"},
        {header(0, 0, 0, 0), "InvalidFrameType(0)"},
        {header(6, 0, 0, 0), "InvalidFrameType(6)"},
        {header(3, 0, 257, 1, 1), "SessionIdTooLarge(257)"},
        {header(3, 0, 256, 1, 1), "NeedMoreData"},
        {header(3, 0, 1, 16'385, 1), "PayloadTooLarge(16385)"},
        {header(3, 0, 1, 16'384, 1), "NeedMoreData"},
        {header(3, 0, 1, 1, 0), "InvalidSequence(Input)"},
        {header(3, 2, 1, 1, 1), "InvalidFlags(2)"},
        {header(3, 0, 0, 1, 1), "InvalidSessionId"},
        {header(3, 0, 1, 0, 1), "UnexpectedPayload(Input)"},
        {header(1, 1, 0, 1), "InvalidFlags(1)"},
        {header(1, 0, 0, 0), "ok"},  // an empty token decodes; the server refuses it
        {header(1, 0, 0, 513), "AuthTokenTooLarge(513)"},
        {header(1, 0, 0, 0, 4), "InvalidSequence(Hello)"},
        {header(2, 0, 0, 1), "UnexpectedPayload(HelloAccepted)"},
        {header(4, 0, 1, 1, 1), "UnexpectedPayload(InputAccepted)"},
        {header(5, 0, 0, 129), "ErrorCodeTooLarge(129)"},
        {header(5, 0, 0, 0), "InvalidErrorCode"},
        {header(5, 0, 0, 3, 7), "InvalidSequence(Error)"},
        {header(3, 0, 2, 1, 1) + "\xff\xfe" + "x", "InvalidSessionId"},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(decode_error(bytes), error) << error;
}

TEST(TerminalInputFrame, ErrorCodesAreTheSevenTexts) {
    for (std::string code : {"AUTH_FAILED", "INVALID_FRAME", "INPUT_CAPACITY", "INPUT_SEQUENCE_OUT_OF_ORDER",
                             "SESSION_NOT_REGISTERED", "WRITER_PRESSURE", "TASK_AGENT_SWITCHING"}) {
        EXPECT_EQ(encode_error(Type::Error, 1, "s", 3, code), "ok") << code;
        EXPECT_EQ(decode_error(*encode_terminal_input_frame(Type::Error, 0, {}, 0, code)), "ok") << code;
    }
    for (std::string code : {"ROUTE_NOT_FOUND", "writer_pressure", "AUTH_FAILED "}) {
        EXPECT_EQ(encode_error(Type::Error, 0, "s", 0, code), "InvalidErrorCode") << code;
        EXPECT_EQ(decode_error(header(5, 0, 0, static_cast<std::uint32_t>(code.size())) + code), "InvalidErrorCode");
    }
    EXPECT_EQ(encode_error(Type::Error, 0, {}, 7, "WRITER_PRESSURE"), "InvalidSequence(Error)");
    EXPECT_EQ(encode_error(Type::Error, 0, "s", 7, "WRITER_PRESSURE"), "ok");
    EXPECT_EQ(encode_error(Type::Error, 0, "s", 0, std::string(129, 'A')), "ErrorCodeTooLarge(129)");
}

TEST(TerminalInputFrame, EncoderChecksLengthsFirstAndShowsItsDisplayForm) {
    EXPECT_EQ(encode_error(Type::Input, 0, std::string(257, 's'), 1, "x"), "SessionIdTooLarge(257)");
    EXPECT_EQ(encode_error(Type::Input, 0, "s", 1, std::string(16'385, 'x')), "PayloadTooLarge(16385)");
    EXPECT_EQ(encode_error(Type::Hello, 0, {}, 0, std::string(513, 't')), "AuthTokenTooLarge(513)");
    EXPECT_EQ(encode_error(Type::InputAccepted, 0, "", 1, {}), "InvalidSessionId");
    auto e = encode_terminal_input_frame(Type::HelloAccepted, 0, {}, 0, "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "terminal input encode error: UnexpectedPayload(HelloAccepted)");
}

}  // namespace
}  // namespace dovrel::terminal_data
