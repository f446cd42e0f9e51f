#pragma once
// SettingsForm: the settings page, a form of collapsible sections whose rows
// edit keys of "ui.ini" at once. "general/" keys rebuild the window, "cast/"
// keys push the receive settings to the facade, the receive folder goes to
// the facade before it is stored, and the start-at-login row writes the
// autostart entry.
//
// Ownership: created by the settings page builder; the window's page stack
// owns it. It reaches the window only through the PageHost it is given.
// Threads: interface thread only. Errors: facade calls run through the
// host's guarded(); failures are toasts and change nothing.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QPushButton;
class QVBoxLayout;

namespace vlui {

class PageHost;

class SettingsForm : public QWidget {
    Q_OBJECT
public:
    explicit SettingsForm(PageHost& host);
    ~SettingsForm() override;

    void section(const char* titleKey);
    void addRow(const char* labelKey, QWidget* field);
    QCheckBox* checkBox(const char* labelKey, const char* key, bool fallback);
    QComboBox* comboBox(const char* labelKey, const char* key, const QStringList& labels,
                        const QVariantList& values, const QVariant& fallback,
                        const QStringList& icons = {});
    void castRows();
    void files();
    void about();

    // Applies a receive folder: the facade first, then the key, then the
    // button; a refusal changes nothing.
    void applyFolder(const QString& folder);
    // Restore defaults: the Download folder, created when missing.
    void restoreDefaultFolder();

private:
    PageHost& host_;
    QVBoxLayout* layout_;
    QFormLayout* current_ = nullptr;
    QPushButton* folderButton_ = nullptr;
};

// The folder button's text: native separators; over 56 UTF-16 units and 56
// grapheme clusters the first 26 clusters + "..." + the last 27; "&" doubled.
QString folderButtonText(const QString& path);

// The settings page of the receiving program inside its scroll area.
QWidget* buildSettingsPage(PageHost& host);

}  // namespace vlui
