// Escaping of file contents for the cache: every control, invalid or
// non-printable character becomes an escape, printable text is copied, and
// double quotes leave a lone backslash.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ssl_cache.h"

namespace {

using ssl_cache::CustomQuote;

// One input with the escaped text it must produce, and a name printed on failure.
struct QuoteCase {
    const char *name;
    std::string in;
    std::string out;
};

TEST(CustomQuote, EscapesEachKindOfCharacter) {
    const std::vector<QuoteCase> cases = {
        {"plain ascii", "MIIB+/=abc -_.", "MIIB+/=abc -_."},
        {"empty", "", ""},
        {"line feed", "a\nb\n", "a\\nb\\n"},
        {"tab", "\t", "\\t"},
        {"carriage return", "\r", "\\r"},
        {"bell backspace formfeed vtab", "\a\b\f\v", "\\a\\b\\f\\v"},
        {"other C0 controls", std::string("\x01\x1b", 2) + std::string(1, '\0'), "\\x01\\x1b\\x00"},
        {"invalid byte 0xff", "\xff", "\\xff"},
        {"double quote", "say \"hi\"", "say \\hi\\"},
        {"backslash", "a\\b", "a\\\\b"},
        {"delete U+007F", "\x7f", "\\u007f"},
        {"no-break space U+00A0", "\xc2\xa0", "\\u00a0"},
        {"e acute", "\xc3\xa9", "\xc3\xa9"},
        {"combining mark", "e\xcc\x81", "e\xcc\x81"},
        {"emoji U+1F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"private use U+E000", "\xee\x80\x80", "\\ue000"},
        {"private use U+10FFFD", "\xf4\x8f\xbf\xbd", "\\U0010fffd"},
        {"byte order mark U+FEFF", "\xef\xbb\xbf", "\\ufeff"},
        {"line separator U+2028", "\xe2\x80\xa8", "\\u2028"},
        {"ideographic space U+3000", "\xe3\x80\x80", "\\u3000"},
        {"unassigned U+0378", "\xcd\xb8", "\\u0378"},
        {"replacement character itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"truncated sequence at end", "a\xc3", "a\\xc3"},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"overlong encoding", "\xc0\x80", "\\xc0\\x80"},
        {"invalid byte then valid text", "\xff\xc3\xa9z", "\\xff\xc3\xa9z"},
        {"mixed line", "k\t\"v\"\\\r\n", "k\\t\\v\\\\\\\\r\\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(CustomQuote(c.in), c.out) << c.name;
}

// All 256 byte values together must come out with no raw line feed or quote, since a record has to
// stay on one line.
TEST(CustomQuote, NeverLeavesALineFeedOrQuote) {
    std::string all;
    for (int b = 0; b < 256; b++) all += static_cast<char>(b);
    std::string out = CustomQuote(all);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.find('"'), std::string::npos);
}

TEST(LoadCertForCache, EscapesTheFileOrFails) {
    ssl_cache_test::TempDir dir;
    ssl_cache_test::writeFile(dir / "cert.pem", "-----BEGIN X-----\nAB\tC\n-----END X-----\n");
    // The file's contents are returned escaped the same way as by CustomQuote.
    auto loaded = ssl_cache::loadCertForCache(dir / "cert.pem");
    ASSERT_TRUE(loaded.Ok());
    EXPECT_EQ(loaded.Value(), "-----BEGIN X-----\\nAB\\tC\\n-----END X-----\\n");

    auto empty = ssl_cache::loadCertForCache("");
    ASSERT_FALSE(empty.Ok());
    // An empty path fails with this text, the same "empty path" that makeSSLCache logs.
    EXPECT_EQ(empty.Err().Text(), "empty path");

    auto missing = ssl_cache::loadCertForCache(dir / "missing.pem");
    ASSERT_FALSE(missing.Ok());
    // A missing file's error names the path.
    EXPECT_NE(missing.Err().Text().find("missing.pem"), std::string::npos);
}

}  // namespace
