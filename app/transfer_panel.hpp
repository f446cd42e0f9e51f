#pragma once
// The transfer list of the receive page: one row per file the paired sender
// sends, from its first status report to "Received" or "Transfer failed",
// with name, sizes, speed and a progress bar. Rows are appended at the
// bottom and never re-sorted; removing a row only hides it (the transfer goes
// on, and its later reports are ignored until its final one).
//
// A completed row opens its file with the system's default application, but
// only a regular file that lies inside the receive folder that was current
// when the row completed; a ".desktop" file or a file with an exec bit opens
// its folder instead, so a click never runs what a peer sent.
//
// Ownership: the panel is a child of the host's window and lives as long as
// it; rows are its children. Threads: interface thread only. Errors:
// handleStatus lets the JSON library's exceptions through for a missing or
// mistyped member (changes already made stay); the caller shows them.

#include "core/json.hpp"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace vlui {

class ShellHost;

// One row: a flat two-line button (name; sizes, speed and status) with the
// state icon, a remove button, and a progress bar of 0 to 1000.
class TransferItem : public QWidget {
    Q_OBJECT
public:
    explicit TransferItem(QWidget* parent = nullptr);

    QToolButton* addRemoveButton(bool sending);
    // name as shown (already cleaned); statusKey a string-table key.
    void update(const QString& name, const char* statusKey, const QString& state,
                std::int64_t received, std::int64_t size, std::int64_t speed);
    void retranslate();

    QPushButton* mainButton() const { return mainButton_; }
    QProgressBar* progressBar() const { return progress_; }
    const char* statusKey() const { return statusKey_; }

private:
    QPushButton* mainButton_;
    QHBoxLayout* rowLayout_;
    QProgressBar* progress_;
    const char* statusKey_ = nullptr;
    QString detail_;
};

class TransferPanel : public QWidget {
    Q_OBJECT
public:
    explicit TransferPanel(ShellHost& host);

    void add(const QString& id, const QString& localPath);
    void remove(const QString& id);
    void updateRow(const QString& id, const QString& name, const QString& state,
                   std::int64_t received, std::int64_t size, std::int64_t speed);
    // One "file.status" event's data.
    void handleStatus(const velvane::Json& data);
    void retranslate();

    // For the window and tests.
    QStringList rowIds() const;
    TransferItem* item(const QString& id) const;
    bool isRemoved(const QString& id) const { return removed_.contains(id); }

private:
    struct Row {
        QPointer<TransferItem> item;
        QString localPath;
        QString savedPath;
        QString receiveFolder;  // the receive folder when the row completed
        bool finished = false;
    };

    void updateVisibility();
    void openRow(const QString& id);
    void clearAll();

    ShellHost& host_;
    QVBoxLayout* rowsLayout_;
    QLabel* heading_ = nullptr;
    QLabel* emptyLabel_;
    QPushButton* clearButton_;
    QHash<QString, Row> rows_;
    QSet<QString> removed_;
    QStringList order_;  // row ids in order of creation
};

// Speed as sent by a peer made safe to use: NaN and negatives give 0, values
// beyond the 64-bit range give its maximum.
std::int64_t clampedSpeed(double speed);

}  // namespace vlui
