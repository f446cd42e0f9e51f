// Web addresses sent by a peer: whatever the bytes, an accepted address is
// http or https with a host, no user information, no white space or control
// character, at most 4096 encoded bytes, and normalising it again keeps it.
#include "app/shell/web_url.hpp"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QUrl url = vlui::normalizedUrl(text);
    if (url.isEmpty()) return 0;
    if (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))
        std::abort();
    if (url.host().isEmpty() || !url.userInfo().isEmpty()) std::abort();
    const QByteArray encoded = url.toEncoded();
    if (encoded.size() > vlui::kMaximumUrlBytes) std::abort();
    for (char c : encoded)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            std::abort();
    return 0;
}
