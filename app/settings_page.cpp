/*
 * Builds the settings form row by row and binds each row to its stored value. section() opens a
 * collapsible group and points current_ at its form; the row builders append to current_, so a
 * section must be open before any row is added. The constructor opens the general section and
 * buildSettingsPage adds the others in screen order. Each control gets its initial state before
 * its signal is connected, so building the page writes nothing back. Later changes go through
 * host_, which supplies the settings, the facade and the toasts.
 */
#include "app/settings_page.hpp"

#include "app/shell/fitting.hpp"

#include "app/shell/autostart.hpp"
#include "app/shell/page_host.hpp"
#include "app/shell/page_frame.hpp"
#include "app/shell/product_site.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "facade/application.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace vlui {
namespace {

// A u8string tells std::filesystem that the bytes are UTF-8. A plain std::string would be read in
// the platform's narrow encoding, which can garble names outside ASCII.
std::filesystem::path utf8Path(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(bytes.constData()),
                                               static_cast<size_t>(bytes.size())));
}

// Grapheme cluster boundaries of text, first and last included.
std::vector<qsizetype> clusterBounds(const QString& text) {
    std::vector<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() returns -1 past the end, which stops the loop. "ab" gives 0, 1, 2 and an
    // empty text gives just 0, so the list holds one entry more than there are clusters.
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) bounds.push_back(at);
    return bounds;
}

// Numbers with units ("30 fps", "1.0×") read left to right in every
// language: in a right-to-left layout, marks around them keep the number
// before its unit ("fps 30" and "×1.0" otherwise).
QStringList leftToRight(QStringList labels) {
    // U+200E is the invisible left-to-right mark. It goes into the labels only; the values to be
    // stored travel in a separate list and stay free of it.
    if (QGuiApplication::isRightToLeft()) {
        for (QString& label : labels) label = QChar(0x200e) + label + QChar(0x200e);
    }
    return labels;
}

// A path reads left to right in every language: in a right-to-left layout
// left-to-right marks around it keep its leading "/" from being drawn at the
// far end ("tmp/x/" for "/tmp/x").
void showFolder(QPushButton* button, const QString& folder) {
    QString text = folderButtonText(folder);
    if (QGuiApplication::isRightToLeft()) text = QChar(0x200e) + text + QChar(0x200e);
    button->setText(text);
    // The tooltip takes the folder itself, not the button's text, so it shows the full path
    // without the cut and without doubled ampersands.
    button->setToolTip(QDir::toNativeSeparators(folder));
}

}  // namespace

QString folderButtonText(const QString& path) {
    QString text = QDir::toNativeSeparators(path);
    // A cluster has at least one UTF-16 unit, so 56 units or fewer can never exceed 56 clusters
    // and the boundary scan is skipped.
    if (text.size() > 56) {
        const auto bounds = clusterBounds(text);
        const size_t clusters = bounds.empty() ? 0 : bounds.size() - 1;
        if (clusters > 56) {
            // bounds[26] is the end of the 26th cluster. With 60 clusters the tail starts at
            // bounds[33] and covers clusters 33 to 59, which is 27; with the three dots the result
            // is 56 long. Cutting at cluster bounds keeps accents and joined emoji whole.
            const qsizetype headEnd = bounds[26];
            const qsizetype tailStart = bounds[clusters - 27];
            text = text.left(headEnd) + QStringLiteral("...") + text.mid(tailStart);
        }
    }
    // In a button's text a single "&" marks a shortcut letter, so "R&D" would lose its ampersand.
    // The doubling comes after the cut, so the cut cannot split a pair and the added characters do
    // not count towards the limit.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

SettingsForm::SettingsForm(PageHost& host) : host_(host) {
    setObjectName(QStringLiteral("page"));
    // The rule for section_title depends on the object name that section() gives its header
    // labels; rename both together.
    setStyleSheet(QStringLiteral("QGroupBox QLabel,QGroupBox QCheckBox,QGroupBox QComboBox,"
                                 "QGroupBox QComboBox QAbstractItemView { color:%1; } "
                                 "QLabel#section_title {color:%2;font-weight:bold;}")
                      .arg(themeColor("settings_label").name(), themeColor("text_primary").name()));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 24, 24, 24);
    layout_->setSpacing(16);
    layout_->setAlignment(Qt::AlignTop);
    auto* title = new QLabel(localized("tab_settings"));
    title->setObjectName(QStringLiteral("title"));
    layout_->addWidget(title);

    section("general_settings");
    // Labels and values are parallel lists: entry i of one belongs to entry i of the other. Both
    // start with the system choice, so the loop must append to both.
    QStringList languageLabels{localized("language_system")};
    QVariantList languageValues{QStringLiteral("system")};
    for (const QString& code : availableLocales()) {
        languageLabels.append(languageLabel(code));
        languageValues.append(code);
    }
    comboBox("language_setting", settings::generalLanguage, languageLabels, languageValues,
             QString::fromLatin1(settings::defaultLanguage));
    comboBox("font_scale_setting", settings::generalScale,
             leftToRight({QStringLiteral("0.5×"), QStringLiteral("0.8×"), QStringLiteral("1.0×"),
                          QStringLiteral("1.2×"), QStringLiteral("1.5×"), QStringLiteral("2.0×")}),
             {0.5, 0.8, 1.0, 1.2, 1.5, 2.0}, settings::defaultScale);
    comboBox("window_close", settings::windowCloseAction,
             {localized("window_ask"), localized("window_tray"), localized("window_exit")},
             {QStringLiteral("ask"), QStringLiteral("tray"), QStringLiteral("exit")},
             QString::fromLatin1(settings::defaultCloseAction));

    // This row is built by hand because its state lives in the autostart entry and not under a
    // settings key, as checkBox() would assume.
    auto* startup = new FittingCheckBox(localized("receiver_startup"));
    startup->setObjectName(QStringLiteral("receiver_startup"));
    const bool sending = host_.sendingRole();
    startup->setChecked(isStartAtLoginEnabled(sending));
    current_->addRow(startup);
    connect(startup, &QCheckBox::toggled, this, [this, startup, sending](bool on) {
        // The data directory is the folder holding the settings file. It goes into the autostart
        // entry, so that a start at login uses the same data as this run.
        const QString dataDirectory = QFileInfo(host_.settings().fileName()).absolutePath();
        if (setStartAtLogin(sending, on, QCoreApplication::applicationFilePath(), dataDirectory))
            return;
        // The box has already flipped, so it is set back to what the disk says. Signals are
        // blocked meanwhile, as setChecked() would otherwise emit toggled and run this handler
        // again.
        const bool blocked = startup->blockSignals(true);
        startup->setChecked(isStartAtLoginEnabled(sending));
        startup->blockSignals(blocked);
        host_.showToast(localized("startup_update_failed"));
    });
}

SettingsForm::~SettingsForm() = default;

void SettingsForm::section(const char* titleKey) {
    auto* box = new QGroupBox;
    box->setObjectName(QStringLiteral("settings_section"));
    auto* boxLayout = new QVBoxLayout(box);
    auto* header = new QHBoxLayout;
    auto* label = new QLabel(localized(titleKey));
    label->setObjectName(QStringLiteral("section_title"));
    label->setWordWrap(true);
    header->addWidget(label, 1, Qt::AlignVCenter);
    auto* fold = new QToolButton;
    const QString key = QStringLiteral("section/") + QString::fromUtf8(titleKey);
    fold->setObjectName(key);
    fold->setProperty("roundIcon", true);
    // The button shows only an icon, so a screen reader needs the section's title as its name.
    fold->setAccessibleName(label->text());
    fold->setToolButtonStyle(Qt::ToolButtonIconOnly);
    fold->setIconSize(scaledIconSize(16));
    fold->setFixedSize(scaledIconSize(32));
    fold->setFocusPolicy(Qt::StrongFocus);
    fold->setCheckable(true);
    header->addWidget(fold, 0, Qt::AlignVCenter);
    boxLayout->addLayout(header);

    auto* body = new QWidget;
    auto* form = new QFormLayout(body);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setVerticalSpacing(10);
    boxLayout->addWidget(body);

    const QString stateKey =
        QString::fromLatin1(settings::sectionsPrefix) + QString::fromUtf8(titleKey);
    // The lambda holds copies of the two pointers because the toggled handler keeps using it after
    // section() has returned.
    auto apply = [fold, body](bool expanded) {
        fold->setIcon(QIcon(expanded ? QStringLiteral(":/vl/assets/icons/ic_up.svg")
                                     : QStringLiteral(":/vl/assets/icons/ic_down.svg")));
        body->setVisible(expanded);
    };
    const bool expanded = readBool(host_.settings(), stateKey, settings::defaultSectionUnfolded);
    fold->setChecked(expanded);
    // Called directly because toggled is not connected yet, and because setChecked(false) on a new
    // button emits nothing. Without it a folded section would have no icon and a visible body.
    apply(expanded);
    connect(fold, &QToolButton::toggled, this, [this, apply, stateKey](bool on) {
        apply(on);
        host_.settings().setValue(stateKey, on);
    });
    layout_->addWidget(box);
    // From here on new rows land in this section. An earlier section can no longer be extended,
    // since its form is not kept.
    current_ = form;
}

void SettingsForm::addRow(const char* labelKey, QWidget* field) {
    const QString text = localized(labelKey);
    field->setAccessibleName(text);
    // A long label wraps rather than widening the page.
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // addRow() with a ready-made label does not link it to the field, unlike the overload taking a
    // string, so the buddy is set here.
    label->setBuddy(field);
    current_->addRow(label, field);
}

QCheckBox* SettingsForm::checkBox(const char* labelKey, const char* key, bool fallback) {
    auto* box = new FittingCheckBox(localized(labelKey));
    box->setObjectName(QString::fromLatin1(key));
    box->setChecked(readBool(host_.settings(), QString::fromLatin1(key), fallback));
    // With a single widget the row spans both columns, as the box carries its own label.
    current_->addRow(box);
    const QString k = QString::fromLatin1(key);
    connect(box, &QCheckBox::toggled, this,
            [this, k](bool on) { host_.settings().setValue(k, on); });
    return box;
}

// Adds a drop-down whose entry i shows labels[i] and stores values[i]. icons may be shorter than
// labels; entries beyond its end get no icon.
QComboBox* SettingsForm::comboBox(const char* labelKey, const char* key, const QStringList& labels,
                                  const QVariantList& values, const QVariant& fallback,
                                  const QStringList& icons) {
    auto* box = new QComboBox;
    // The field's width comes from the page, not from the longest item
    // (the shown item is elided when the page is narrow).
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(6);
    const QString k = QString::fromLatin1(key);
    box->setObjectName(k);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        if (i < icons.size())
            box->addItem(
                QIcon(QStringLiteral(":/vl/assets/icons/") + icons[i] + QStringLiteral(".svg")),
                labels[i], values.value(i));
        else
            box->addItem(labels[i], values.value(i));
    }
    // ui.ini gives numbers back as text, so values compare by their text form.
    auto indexOf = [&values](const QVariant& value) -> int {
        // The number 1080 matches a stored "1080", and the scale 1.0 matches "1", because both
        // sides turn into the same text. Comparing the variants directly could fail on their
        // different types.
        const QString text = value.toString();
        for (qsizetype i = 0; i < values.size(); ++i)
            if (values[i].toString() == text) return static_cast<int>(i);
        return -1;
    };
    // A missing key, or a stored value that is no longer offered, selects the fallback. The stored
    // value stays untouched until the user picks something. If the fallback is not in the list
    // either, index stays -1 and the box shows no selection.
    int index = host_.settings().contains(k) ? indexOf(host_.settings().value(k)) : -1;
    if (index < 0) index = indexOf(fallback);
    box->setCurrentIndex(index);
    addRow(labelKey, box);
    connect(box, &QComboBox::currentIndexChanged, this, [this, box, k](int i) {
        if (i < 0) return;
        // Stored before the host is told, so that whatever it reads from the settings next is
        // already the new value. itemData() gives the value, not the translated label.
        host_.settings().setValue(k, box->itemData(i));
        if (k.startsWith(QStringLiteral("general/"))) {
            host_.scheduleRebuild();
        } else if (k.startsWith(QStringLiteral("cast/")) && !host_.sendingRole()) {
            // Only the receiving role has receive settings to push; when sending, the new value is
            // just stored.
            host_.guarded([this] { host_.applyCastSettings(); });
        }
    });
    return box;
}

// Adds its rows to whichever section is open, so the caller opens the cast section first.
void SettingsForm::castRows() {
    comboBox("cast_resolution", settings::castResolution,
             leftToRight({QStringLiteral("720p"), QStringLiteral("1080p")}), {720u, 1080u},
             settings::defaultCastResolution);
    comboBox("cast_frame_rate", settings::castFps,
             leftToRight({QStringLiteral("30 fps"), QStringLiteral("60 fps")}), {30u, 60u},
             settings::defaultCastFps);
    // The order on screen is not the order of the values: the first entry stores 1 and the second
    // 0. The list position must therefore not be used as the setting.
    comboBox("cast_codec", settings::castCodec,
             {localized("cast_codec_h264"), localized("cast_codec_hevc_first")}, {1u, 0u},
             settings::defaultCastCodec);
}

void SettingsForm::files() {
    section("file_settings");
    auto* row = new QWidget;
    // "Restore defaults" goes below the folder when both do not fit.
    auto* rowLayout = new FlowLayout(row, 6);
    folderButton_ = new FittingButton;
    folderButton_->setObjectName(QString::fromLatin1(settings::filesDirectory));
    // addRow() names only the container it is given, here the row widget, so the button inside
    // needs a name of its own.
    folderButton_->setAccessibleName(localized("storage_folder"));
    const QString folder = host_.receiveDirectory();
    showFolder(folderButton_, folder);
    rowLayout->addWidget(folderButton_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::RestoreDefaults);
    rowLayout->addWidget(buttons);
    addRow("storage_folder", row);
    folderButton_->setAccessibleName(localized("storage_folder"));

    connect(folderButton_, &QPushButton::clicked, this, [this] {
        // The platform's picker (on Linux desktops the portal's or the
        // desktop's own); Qt's dialog only where the platform has none.
        QFileDialog dialog(this, localized("storage_folder"), host_.receiveDirectory());
        dialog.setObjectName(QStringLiteral("folder_dialog"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        if (dialog.exec() != QDialog::Accepted) return;
        const QStringList chosen = dialog.selectedFiles();
        if (!chosen.isEmpty() && !chosen.first().isEmpty()) applyFolder(chosen.first());
    });
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            [this] { restoreDefaultFolder(); });
}

void SettingsForm::applyFolder(const QString& folder) {
    // If set_receive_directory throws, the lambda is left before the key and the button are
    // touched, so both keep the old folder. Keep the facade call first. folderButton_ must exist
    // by now, so files() has to run earlier.
    host_.guarded([this, folder] {
        host_.application()->set_receive_directory(utf8Path(folder));
        host_.settings().setValue(QString::fromLatin1(settings::filesDirectory), folder);
        showFolder(folderButton_, folder);
    });
}

void SettingsForm::restoreDefaultFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Qt returns an empty path when it cannot determine the location; the current folder then
    // stays.
    if (folder.isEmpty()) return;
    // The facade refuses a folder that does not exist yet.
    QDir().mkpath(folder);
    // The result of mkpath is not examined: if the folder could not be made, the facade's refusal
    // inside applyFolder() reports it.
    applyFolder(folder);
}

void SettingsForm::about() {
    section("about");
    auto* name = new QLabel(localized(host_.sendingRole() ? "app_src_name" : "app_dst_name") +
                            QStringLiteral("  %1 (%2)").arg(versionName()).arg(versionCode()));
    name->setObjectName(QStringLiteral("about_version"));
    auto* product = new QLabel(productName());
    product->setObjectName(QStringLiteral("about_product"));
    auto* slogan = new QLabel(localized("src_subtitle"));
    for (QLabel* line : {name, product, slogan}) {
        line->setWordWrap(true);
        // Latin names would otherwise take their own left-to-right direction
        // and sit at the left edge of an Arabic page.
        if (QGuiApplication::isRightToLeft())
            line->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
        current_->addRow(line);
    }
    // Without a site there is nothing to open: no buttons at all.
    const QString site = productSite(host_.settings());
    if (site.isEmpty()) return;
    auto* links = new QWidget;
    links->setObjectName(QStringLiteral("about_links"));
    // The buttons wrap onto further lines when the page is narrow (long
    // labels in some languages), so the page never scrolls sideways.
    auto* linksLayout = new FlowLayout(links, 2);
    // The first string serves as both translation key and object name. The second is appended to
    // the site as plain text, so it brings its own leading slash.
    const std::pair<const char*, const char*> entries[] = {
        {"check_update", "/download"}, {"report_issue", "/about"}, {"sponsor", "/sponsor"}};
    for (const auto& [key, path] : entries) {
        auto* button = new FittingButton(localized(key));
        button->setObjectName(QString::fromLatin1(key));
        const QUrl address(site + QString::fromLatin1(path));
        connect(button, &QPushButton::clicked, this, [this, address] {
            if (!QDesktopServices::openUrl(address))
                host_.showToast(localized("webpage_open_failed"));
        });
        linksLayout->addWidget(button);
    }
    current_->addRow(links);
}

// The order of calls is the order on the page, below the general section from the constructor. A
// checkBox() call joins the section opened last, so the statistics box must come before files(),
// which opens its own section.
QWidget* buildSettingsPage(PageHost& host) {
    auto* form = new SettingsForm(host);
    form->section("cast_settings");
    form->castRows();
    form->checkBox("cast_statistics", settings::castStatistics, settings::defaultCastStatistics);
    form->files();
    form->section("playback_settings");
    form->checkBox("auto_fullscreen", settings::playbackFullscreen,
                   settings::defaultPlaybackFullscreen);
    form->about();
    return scrollPage(form);
}

}  // namespace vlui
