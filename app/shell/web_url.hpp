#pragma once
// normalizedUrl: turns a text typed by a user or sent by a peer into a web
// address that is safe to hand to the system's browser, or refuses it.
//
// The text is trimmed; it is refused when it is empty or still holds white
// space (U+0085 and U+00A0 included) or a control character. Without "://"
// it gets "https://" in front. It must then parse in strict mode with the
// scheme "http" or "https", a non-empty host, no user information, and at most
// 4096 bytes in fully encoded form. A refused text gives an empty QUrl.
//
// Pure; any thread.

#include <QString>
#include <QUrl>

namespace vlui {

inline constexpr int kMaximumUrlBytes = 4096;

QUrl normalizedUrl(const QString& text);

}  // namespace vlui
