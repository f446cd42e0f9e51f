/*
 * Tests run from plain text checks to a strict parse, and each one that fails returns an empty
 * QUrl.
 */
#include "app/shell/web_url.hpp"

namespace vlui {

QUrl normalizedUrl(const QString& input) {
    QString text = input.trimmed();
    if (text.isEmpty() || !text.isValidUtf16()) return {};
    for (QChar c : text) {
        // isSpace covers the separators, U+0085 and U+00A0; Other_Control
        // the C0 and C1 ranges and DEL.
        if (c.isSpace() || c.category() == QChar::Other_Control) return {};
    }
    // Without a scheme, "localhost:8080" would parse with "localhost" as the scheme.
    if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("https://"));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return {};
    if (url.host(QUrl::FullyEncoded).isEmpty()) return {};
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        return {};
    if (url.toEncoded(QUrl::FullyEncoded).size() > kMaximumUrlBytes) return {};
    return url;
}

}  // namespace vlui
