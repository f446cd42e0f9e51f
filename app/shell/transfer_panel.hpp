#pragma once
// The transfer list of the receive page: one row per file the paired sender
// sends, from its first status report to "Received" or "Transfer failed",
// with name, sizes, speed and a progress bar. Rows are appended at the
// bottom and never re-sorted; removing a row only hides it (the transfer goes
// on, and its later reports are ignored until its final one).
//
// In the sending role the same list queues local files and texts, offers
// them to the paired receiver one at a time through the facade (at most 28
// waiting or active at once), shows the outgoing progress and cancels.
//
// A completed row opens its file with the system's default application, but
// only a regular file that lies inside the receive folder that was current
// when the row completed, and only a type that a viewer shows without
// running anything: an image, audio, video, PDF or plain text, both by its
// bytes (as QMimeDatabase detects them) and by its name, never a playlist
// (.m3u, .m3u8, .pls, .xspf: a player follows them) nor SVG, and never a
// file with an exec bit. Anything else opens its folder with the file
// selected (the file manager's "ShowItems" call over D-Bus where one
// answers, else the folder), so a click never runs what a peer sent.
//
// Ownership: the panel is a child of the host's window and lives as long as
// it; rows are its children. Threads: interface thread only. Errors:
// handleStatus lets the JSON library's exceptions through for a missing or
// mistyped member (changes already made stay); the caller shows them.

#include "core/json.hpp"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QTemporaryDir;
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

    // Sending role. Most items waiting or active at once.
    static constexpr int kSendLimit = 28;
    // Text items by local path: each shares the temporary folder holding its
    // file, which is deleted with the last reference once the item is done.
    using TextItems = QHash<QString, std::shared_ptr<QTemporaryDir>>;
    // Clears the list, then sends paths; the first path is a text item whose
    // file lives in folder (when folder is given).
    bool sendText(const QStringList& paths, std::unique_ptr<QTemporaryDir> folder);
    // Queues paths behind what is waiting and starts the first when nothing
    // is active. false, with a toast and nothing queued, when no receiver is
    // connected ("connect_first") or the batch would pass kSendLimit
    // ("exchange_limit"). Facade errors propagate (the caller guards).
    bool send(const QStringList& paths, const TextItems& textItems = {});
    // Publishes queued items until one is accepted; the others are failed.
    void sendNext();
    // Fails every waiting item and cancels the active one (its row stays
    // until its final report).
    void cancelQueued();
    // cancelQueued, then removes every row.
    void clearRecords();

    // For the window and tests.
    QStringList rowIds() const;
    TransferItem* item(const QString& id) const;
    bool isRemoved(const QString& id) const { return removed_.contains(id); }
    QString activeId() const { return activeId_; }
    int queuedCount() const { return static_cast<int>(queue_.size()); }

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
    void handleOutgoing(const velvane::Json& data, const QString& state, bool finished);
    void failRow(const QString& id);
    void releaseTextItem(const QString& id);

    ShellHost& host_;
    QVBoxLayout* rowsLayout_;
    QLabel* heading_ = nullptr;
    QLabel* emptyLabel_;
    QPushButton* clearButton_;
    QHash<QString, Row> rows_;
    QSet<QString> removed_;
    QStringList order_;  // row ids in order of creation
    // Sending role only.
    std::deque<QString> queue_;  // waiting ids, oldest first
    QString activeId_;           // the id being sent; empty when none
    std::string activeBatch_;    // its batch id from publish_files
    std::string sessionId_;      // the control session the queue was built for
    TextItems textItems_;        // by id
    std::int64_t counter_ = 0;   // last id given to a local item
};

// Speed as sent by a peer made safe to use: NaN and negatives give 0, values
// beyond the 64-bit range give its maximum.
std::int64_t clampedSpeed(double speed);

}  // namespace vlui
