/*
 * Checks which typed texts become a web address and in what form. A table of inputs runs through
 * one parameterized test that compares the fully encoded result, where an empty string stands for
 * refusal. A separate test pins the length limit, which is measured after percent-encoding.
 */
#include "app/shell/web_url.hpp"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* text;
    const char* expected;  // empty: refused
};

class NormalizedUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizedUrl, AcceptsOnlyPlainWebAddresses) {
    const UrlCase& c = GetParam();
    const QUrl url = vlui::normalizedUrl(QString::fromUtf8(c.text));
    // A refused input yields a QUrl whose text is empty, so the same comparison covers accepted
    // and refused rows.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), std::string(c.expected))
        << "input: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizedUrl,
    ::testing::Values(
        UrlCase{"https://example.org/a?b=c", "https://example.org/a?b=c"},
        UrlCase{"  http://example.org  ", "http://example.org"},
        UrlCase{"example.org/path", "https://example.org/path"},
        UrlCase{"HTTPS://Example.ORG", "https://example.org"},
        UrlCase{"https://[::1]:8080/", "https://[::1]:8080/"}, UrlCase{"", ""}, UrlCase{"   ", ""},
        UrlCase{"https://exa mple.org", ""}, UrlCase{"https://example.org/\tx", ""},
        UrlCase{"https://example.org/\xc2\x85x", ""},
        UrlCase{"https://example.org\xc2\x85", "https://example.org"},
        UrlCase{"https://example.org/\xc2\xa0x", ""}, UrlCase{"https://example.org/\x7f", ""},
        UrlCase{"https://example.org/\xc2\x9b", ""},
        UrlCase{"javascript://example.org/%0aalert(1)", ""}, UrlCase{"file:///etc/passwd", ""},
        UrlCase{"ftp://example.org", ""}, UrlCase{"https://user@example.org", ""},
        UrlCase{"https://user:pw@example.org", ""}, UrlCase{"https:///path", ""},
        UrlCase{"https://exa%mple.org", ""}));

TEST(NormalizedUrlLength, RefusesMoreThan4096EncodedBytes) {
    const QString head = QStringLiteral("https://example.org/");
    // The head is 20 characters, so the padding is the limit less 20 and the address is exactly as
    // long as allowed. One more letter must tip it over.
    const QString fits = head + QString(vlui::kMaximumUrlBytes - head.size(), QLatin1Char('a'));
    EXPECT_TRUE(vlui::normalizedUrl(fits).isValid());
    EXPECT_FALSE(vlui::normalizedUrl(fits + QLatin1Char('a')).isValid());
    // Encoding counts: one "é" is six bytes as %C3%A9.
    const QString encoded = head +
                            QString(vlui::kMaximumUrlBytes - head.size() - 5, QLatin1Char('a')) +
                            QString::fromUtf8("\xc3\xa9");
    // The letters and head make the limit less 5, and the encoded "é" adds 6, which is one byte
    // too many. Counted as characters the same text would be 4 below the limit, so this fails if
    // the check runs before encoding.
    EXPECT_FALSE(vlui::normalizedUrl(encoded).isValid());
}

}  // namespace
