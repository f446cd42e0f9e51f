// Peer-chosen names on their way into rich text: whatever the bytes, the
// cleaned text holds no control, separator or bidi character, and the name
// inside a device span or message is escaped, so it adds no markup.
#include "ui/resources.hpp"

#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

bool hidden(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
           c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString name =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString clean = vlui::displayText(name);
    for (const QChar c : clean)
        if (hidden(c.unicode())) std::abort();
    if (vlui::displayText(clean) != clean) std::abort();

    const QString span = vlui::deviceSpan(name, size % 2 == 0);
    const QString expected =
        QStringLiteral("<span style='color:") +
        (size % 2 == 0 ? QStringLiteral("#168443") : QStringLiteral("#246bfd")) +
        QStringLiteral("'>") + clean.toHtmlEscaped() + QStringLiteral("</span>");
    if (span != expected) std::abort();
    // One-pass substitution: the message is the template with the span in it,
    // whatever "%n" the name carries.
    const QString message = vlui::deviceMessage("status_connected", name, false);
    if (!message.contains(vlui::deviceSpan(name, false))) std::abort();
    return 0;
}
