#pragma once
// The product's web site: the about section's buttons open pages below it.
// It is the "about/site" key (settings::aboutSite) of "ui.ini", empty by default; while it is empty
// or not a web address (http or https, as normalizedUrl accepts it) the
// buttons are hidden rather than left to open nothing.
//
// Threads: interface thread only (it reads the window's settings).

#include "app/shell/web_url.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"

#include <QString>
#include <QUrl>

namespace vlui {

// The configured site without a trailing "/", or an empty text.
inline QString productSite(const UiSettings& settings) {
    const QString text = readText(settings, QString::fromLatin1(settings::aboutSite),
                                 QString::fromLatin1(settings::defaultAboutSite));
    if (text.trimmed().isEmpty()) return {};
    QString site = normalizedUrl(text).toString(QUrl::FullyEncoded);
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site;
}

}  // namespace vlui
