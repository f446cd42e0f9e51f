/*
 * Shows one row per file transfer and, in the sending role, runs the queue that publishes files
 * one at a time. In that role send fills the queue and sendNext publishes its head; the final
 * report for that batch reaches handleOutgoing, which starts the next item. In the receiving role
 * the first report for an unknown id creates its row, and a completed row can be clicked to open
 * the file or its folder. Rows, their display order, the queue and the active item are separate
 * members tied together by the id, so code that drops a row has to keep them in step.
 */
#include "app/shell/transfer_panel.hpp"

#include "ui/resources.hpp"
#include "app/shell/shell_host.hpp"
#include "facade/application.hpp"
#include "files/file_exchange.hpp"

#include <QDesktopServices>
#ifdef VELVANE_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vlui {
namespace {

// Throws the JSON library's exception when the member is missing or is not a string.
QString fromJsonString(const velvane::Json& data, const char* key) {
    return QString::fromStdString(data.at(key).get_ref<const std::string&>());
}

// A checked integer: a missing member or one of another type throws the JSON
// library's exception.
std::int64_t jsonInteger(const velvane::Json& data, const char* key) {
    const velvane::Json& value = data.at(key);
    // The library counts unsigned values as integers too, so both signed and unsigned numbers pass
    // this test.
    if (!value.is_number_integer()) {
        // get_ref checks the exact type, so a real number is refused with the
        // same type_error as a text or an object.
        return value.get_ref<const velvane::Json::number_integer_t&>();
    }
    // Values above the signed range are capped instead of wrapping to a negative number:
    // 9223372036854775808 becomes 9223372036854775807.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
}

// Uses the default locale's number format with units of 1024: 1536 bytes read "1.50 KiB" in
// English.
QString dataSize(std::int64_t bytes) {
    return QLocale().formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat);
}

// A single "&" in button text marks a shortcut letter and is not drawn, so "R&D" has to be passed
// as "R&&D" to appear as written.
QString escapedName(const QString& name) {
    QString text = displayText(name);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

// The two states after which no further progress is expected; an unknown state counts as still
// running.
bool isFinished(const QString& state) {
    return state == QStringLiteral("complete") || state == QStringLiteral("failed");
}

QColor roleColor(bool sending) { return themeColor(sending ? "src_device" : "dst_device"); }

// Expects a canonical file path, and resolves the folder the same way so that links and ".."
// cannot make the two differ. A folder that does not exist contains nothing.
bool insideFolder(const QString& canonicalFile, const QString& folder) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return false;
    // The closing slash makes the match end at a folder boundary: "/data/in" must not accept
    // "/data/inbox/a.txt". The root "/" already ends in one.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return canonicalFile.startsWith(prefix);
}

// A type whose usual handler only shows it. Lists that name further files
// or URLs are not, since a player follows them; neither is SVG, which a
// browser may run scripts of.
bool viewableType(const QMimeType& type) {
    static const QStringList lists = {
        QStringLiteral("audio/x-mpegurl"),     QStringLiteral("audio/mpegurl"),
        QStringLiteral("application/x-mpegurl"), QStringLiteral("application/vnd.apple.mpegurl"),
        QStringLiteral("audio/x-scpls"),       QStringLiteral("application/xspf+xml"),
        QStringLiteral("video/vnd.mpegurl"),   QStringLiteral("audio/x-ms-asx"),
        QStringLiteral("video/x-ms-asf-plugin"), QStringLiteral("application/vnd.ms-wpl"),
        QStringLiteral("application/smil+xml"), QStringLiteral("image/svg+xml"),
        QStringLiteral("image/svg+xml-compressed")};
    if (!type.isValid()) return false;
    // The MIME database may report a list type under another of its names, so the aliases are
    // checked as well. This has to come before the prefix test below, which would accept
    // "audio/x-mpegurl" as audio.
    QStringList names = type.aliases();
    names.append(type.name());
    for (const QString& name : std::as_const(names))
        if (lists.contains(name)) return false;
    const QString name = type.name();
    return name.startsWith(QLatin1String("image/")) || name.startsWith(QLatin1String("audio/")) ||
           name.startsWith(QLatin1String("video/")) || name == QLatin1String("application/pdf") ||
           name == QLatin1String("text/plain");
}

// Both what the bytes are and what the name says (the desktop's handler
// goes by either) must be a viewable type; a name that says nothing leaves
// the bytes to decide.
bool opensDirectly(const QFileInfo& file) {
    constexpr auto exec = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
    // A file with any execute bit is not opened directly, whatever its type.
    if (file.permissions() & exec) return false;
    const QMimeDatabase types;
    const QMimeType byContent = types.mimeTypeForFile(file, QMimeDatabase::MatchContent);
    // The two lookups can disagree: plain text named "list.m3u" may pass by its bytes, but its
    // name makes it a playlist, so it is not opened directly.
    const QMimeType byName = types.mimeTypeForFile(file, QMimeDatabase::MatchExtension);
    if (!viewableType(byContent)) return false;
    return byName.isDefault() || viewableType(byName);
}

// The file manager's "show items" call, which opens the folder with the file
// selected; false where no file manager answers it.
bool showInFileManager(const QString& canonical) {
#ifdef VELVANE_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The call takes a list of URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(canonical).toString()} << QString();
    // Bounded: a file manager started on demand answers within this time.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    // An error or a timeout comes back as another message type, and the caller then falls back to
    // opening the folder.
    return reply.type() == QDBusMessage::ReplyMessage;
#else
    (void)canonical;
    return false;
#endif
}

}  // namespace

std::int64_t clampedSpeed(double speed) {
    // NaN compares false with everything, so it needs its own test; without it NaN would reach the
    // cast below, where the result is undefined.
    if (std::isnan(speed) || speed <= 0) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (speed >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(speed);
}

TransferItem::TransferItem(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    rowLayout_ = new QHBoxLayout;
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    mainButton_ = new QPushButton;
    mainButton_->setFlat(true);
    mainButton_->setStyleSheet(QStringLiteral("text-align:left;"));
    // The size hint is ignored so that a long file name cannot widen the panel.
    mainButton_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The row takes focus only once there is something to open; handleStatus turns this on when a
    // file is complete.
    mainButton_->setFocusPolicy(Qt::NoFocus);
    rowLayout_->addWidget(mainButton_, 1);
    layout->addLayout(rowLayout_);
    progress_ = new QProgressBar;
    // Progress is counted in thousandths because the bar holds int values, while byte counts are
    // 64-bit.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(12);
    progress_->setStyleSheet(
        QStringLiteral("QProgressBar{border:0;border-radius:6px;background:%1;}"
                       "QProgressBar::chunk{border-radius:6px;background:%2;}")
            .arg(themeColor("divider").name(), themeColor("accent").name()));
    layout->addWidget(progress_);
}

QToolButton* TransferItem::addRemoveButton(bool sending) {
    auto* button = new QToolButton;
    // retranslate finds the button by this name. Connecting its click is left to the caller.
    button->setObjectName(QStringLiteral("exchange_delete"));
    button->setProperty("roundIcon", true);
    button->setFixedSize(32, 32);
    button->setIcon(tintedIcon("ic_cancel", roleColor(sending)));
    const QString text = localized("exchange_delete");
    button->setAccessibleName(text);
    button->setToolTip(text);
    rowLayout_->addWidget(button);
    return button;
}

// Expects a name already escaped for button text. The status key is kept as a pointer, so it must
// point to storage that outlives the row, such as a literal.
void TransferItem::update(const QString& name, const char* statusKey, const QString& state,
                          std::int64_t received, std::int64_t size, std::int64_t speed) {
    statusKey_ = statusKey;
    // All but the status word is stored, so retranslate can add that word in the new language
    // without the figures. The stored sizes keep their old number format until the next update.
    detail_ = name + QLatin1Char('\n') + dataSize(received) + QStringLiteral(" / ") +
              dataSize(size) + QStringLiteral(" · ") + dataSize(speed) + QStringLiteral("/s · ");
    mainButton_->setText(detail_ + localized(statusKey));
    if (state == QStringLiteral("failed"))
        mainButton_->setIcon(tintedIcon("ic_transfer_failed", themeColor("transfer_failed")));
    else if (state == QStringLiteral("complete"))
        mainButton_->setIcon(tintedIcon("ic_transfer_success", themeColor("transfer_success")));
    else
        mainButton_->setIcon(QIcon());

    // Completion fills the bar whatever the counts say, so an empty file also ends full; a size
    // below 1 would otherwise lead to a division by zero.
    if (state == QStringLiteral("complete")) {
        progress_->setValue(1000);
    } else if (size < 1) {
        progress_->setValue(0);
    } else {
        // Out-of-range ratios leave the bar as it was, as setValue would.
        const double ratio = static_cast<double>(received) * 1000.0 / static_cast<double>(size);
        // 262144 of 1048576 bytes give 250. The product is taken in double, where large counts
        // cannot overflow, and the range test precedes the cast because an out-of-range value does
        // not convert to int.
        if (ratio >= 0 && ratio <= 1000) progress_->setValue(static_cast<int>(ratio));
    }
}

void TransferItem::retranslate() {
    // No key is set before the first update, and the text then stays as it is.
    if (statusKey_) mainButton_->setText(detail_ + localized(statusKey_));
}

TransferPanel::TransferPanel(ShellHost& host) : QWidget(host.hostWidget()), host_(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const bool sending = host_.sendingRole();
    if (!sending) {
        heading_ = new QLabel(localized("file_transfer_status"));
        heading_->setObjectName(QStringLiteral("file_transfer_status"));
        layout->addWidget(heading_);
    }
    emptyLabel_ = new QLabel(localized("file_receive_empty"));
    emptyLabel_->setObjectName(QStringLiteral("file_receive_empty"));
    emptyLabel_->setVisible(!sending);
    layout->addWidget(emptyLabel_);
    rowsLayout_ = new QVBoxLayout;
    layout->addLayout(rowsLayout_);
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    if (sending) {
        auto* cancel = new QPushButton(tintedIcon("ic_cancel", roleColor(true)),
                                       localized("file_cancel"));
        cancel->setObjectName(QStringLiteral("file_cancel"));
        buttons->addWidget(cancel);
        // Goes through guarded because the facade call may throw, and an exception must not leave
        // a Qt slot.
        connect(cancel, &QPushButton::clicked, this,
                [this] { host_.guarded([this] { cancelQueued(); }); });
    }
    // Starts hidden in both roles; add and remove end in updateVisibility, which decides from then
    // on.
    hide();
    clearButton_ = new QPushButton(localized("clear_transfer_records"));
    clearButton_->setObjectName(QStringLiteral("clear_transfer_records"));
    clearButton_->setIcon(tintedIcon("ic_delete", roleColor(sending)));
    clearButton_->hide();
    buttons->addWidget(clearButton_);
    buttons->addStretch(1);
    connect(clearButton_, &QPushButton::clicked, this, [this] {
        host_.guarded([this] {
            // The sending role also has to cancel queued and running items, while the receiving
            // role only drops its rows.
            if (host_.sendingRole())
                clearRecords();
            else
                clearAll();
        });
    });
}

// Rows still being received are remembered by remove, so their later reports do not bring them
// back.
void TransferPanel::clearAll() {
    const QStringList ids = order_;  // remove edits the list
    for (const QString& id : ids) remove(id);
}

void TransferPanel::updateVisibility() {
    if (!rows_.isEmpty()) {
        clearButton_->show();
        emptyLabel_->hide();
        show();
        return;
    }
    // With no rows left, the receiving role keeps the panel with its "empty" text, and the sending
    // role hides it entirely.
    clearButton_->hide();
    const bool receiving = !host_.sendingRole();
    emptyLabel_->setVisible(receiving);
    setVisible(receiving);
}

void TransferPanel::add(const QString& id, const QString& localPath) {
    if (rows_.contains(id)) {
        // A replaced entry takes its old widget away with it.
        if (TransferItem* old = rows_.value(id).item) {
            // Deletion waits for the event loop, so the old widget is hidden at once rather than
            // drawn beside its replacement.
            old->hide();
            old->deleteLater();
        }
        order_.removeAll(id);
    }
    auto* item = new TransferItem(this);
    QToolButton* removeButton = item->addRemoveButton(host_.sendingRole());
    rowsLayout_->addWidget(item);
    // The saved path and receive folder stay empty until completion, which is how openRow tells
    // that there is nothing to open yet.
    rows_.insert(id, Row{item, localPath, {}, {}, false});
    order_.append(id);
    // The id is captured by value, because the click handler may erase the row and its key while
    // it is still running.
    connect(removeButton, &QToolButton::clicked, this,
            [this, id] { host_.guarded([this, id] { remove(id); }); });
    connect(item->mainButton(), &QPushButton::clicked, this, [this, id] { openRow(id); });
    updateVisibility();
}

void TransferPanel::remove(const QString& id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    if (host_.sendingRole()) {
        // The active id is left set on purpose: the final report of the cancelled batch must still
        // match it in handleOutgoing, which frees the item and starts the next. If the cancel call
        // throws, the row stays.
        if (!activeId_.isEmpty() && id == activeId_) {
            // The row goes now; the item's folder stays until its final report.
            if (velvane::desktop::Application* app = host_.application()) app->cancel_transfers();
        } else {
            releaseTextItem(id);
        }
    } else if (!it->finished) {
        // Reports for this transfer may still arrive, and without this entry handleStatus would
        // take them for a new transfer and add the row again.
        removed_.insert(id);
    }
    std::erase(queue_, id);
    if (TransferItem* item = it->item) {
        // The click that led here can come from a button inside this very widget, so it must not
        // be deleted before the signal has returned.
        item->hide();
        item->deleteLater();
    }
    rows_.erase(it);
    order_.removeAll(id);
    updateVisibility();
}

void TransferPanel::updateRow(const QString& id, const QString& name, const QString& state,
                              std::int64_t received, std::int64_t size, std::int64_t speed) {
    auto it = rows_.find(id);
    // Reports and queue steps may name a row the user has already removed; they are dropped here.
    if (it == rows_.end()) return;
    it->finished = isFinished(state);
    // The status text for all states not singled out below.
    const char* key = "file_receiving";
    if (state == QStringLiteral("complete"))
        key = host_.sendingRole() ? "file_complete" : "file_received";
    else if (state == QStringLiteral("failed"))
        key = "file_failed";
    else if (state == QStringLiteral("waiting"))
        key = "file_waiting";
    else if (state == QStringLiteral("saving"))
        key = "file_saving";
    // The name is escaped here, so callers pass it as received. The widget pointer is tested
    // because the row can outlast its widget.
    if (it->item) it->item->update(escapedName(name), key, state, received, size, speed);
}

void TransferPanel::handleStatus(const velvane::Json& data) {
    const bool incoming = data.at("direction").get_ref<const std::string&>() == "incoming";
    // Each role handles one direction: the sending role drops incoming reports, and the receiving
    // role drops outgoing ones.
    if (incoming == host_.sendingRole()) return;
    const QString state = fromJsonString(data, "state");
    const bool finished = isFinished(state);
    if (!incoming) {
        handleOutgoing(data, state, finished);
        return;
    }

    const QString id = fromJsonString(data, "transferId");
    if (removed_.contains(id)) {
        // The final report ends the suppression, so the set does not grow with each removed
        // transfer.
        if (finished) removed_.remove(id);
        return;
    }
    if (!rows_.contains(id)) {
        // Done once per transfer, at its first report, not at each progress step.
        host_.clearPlayer();
        add(id, QString());
    }
    double speed = 0;
    // Speed is optional and counts as 0 when absent or not a number; the members read below must
    // be present.
    if (auto found = data.find("speed"); found != data.end() && found->is_number())
        speed = found->get<double>();
    updateRow(id, fromJsonString(data, "name"), state, jsonInteger(data, "received"),
              jsonInteger(data, "size"), clampedSpeed(speed));
    if (state == QStringLiteral("complete")) {
        Row& row = rows_[id];
        row.savedPath = fromJsonString(data, "path");
        // The folder is recorded at completion, so the file can still be opened after the receive
        // setting has changed.
        row.receiveFolder = host_.receiveDirectory();
        if (row.item) row.item->mainButton()->setFocusPolicy(Qt::StrongFocus);
    }
}

void TransferPanel::openRow(const QString& id) {
    auto it = rows_.find(id);
    // Covers sending rows and unfinished ones: a click on them does nothing and shows no message.
    if (it == rows_.end() || it->savedPath.isEmpty()) return;
    // Resolved at the click, since the file may have been moved or deleted after it arrived; the
    // path is then empty and the toast appears.
    const QString canonical = QFileInfo(it->savedPath).canonicalFilePath();
    const QFileInfo target(canonical);
    bool opened = false;
    if (!canonical.isEmpty() && target.isFile() && insideFolder(canonical, it->receiveFolder)) {
        if (opensDirectly(target)) {
            opened = QDesktopServices::openUrl(QUrl::fromLocalFile(canonical));
        } else {
            // The folder itself is opened only when no file manager could show the file selected
            // in it.
            opened = showInFileManager(canonical) ||
                     QDesktopServices::openUrl(QUrl::fromLocalFile(target.absolutePath()));
        }
    }
    if (!opened) host_.showToast(localized("file_open_failed"));
}

void TransferPanel::retranslate() {
    emptyLabel_->setText(localized("file_receive_empty"));
    // The heading exists only in the receiving role and the cancel button only in the sending one,
    // hence the two tests.
    if (heading_) heading_->setText(localized("file_transfer_status"));
    clearButton_->setText(localized("clear_transfer_records"));
    if (auto* cancel = findChild<QPushButton*>(QStringLiteral("file_cancel")))
        cancel->setText(localized("file_cancel"));
    for (const Row& row : std::as_const(rows_)) {
        if (!row.item) continue;
        if (auto* button = row.item->findChild<QToolButton*>(QStringLiteral("exchange_delete"))) {
            button->setAccessibleName(localized("exchange_delete"));
            button->setToolTip(localized("exchange_delete"));
        }
        row.item->retranslate();
    }
}

void TransferPanel::handleOutgoing(const velvane::Json& data, const QString& state,
                                   bool finished) {
    // clearRecords empties the active id, so a late report for a cancelled batch ends here and
    // cannot start the queue again.
    if (activeId_.isEmpty()) return;
    if (data.at("batchId").get_ref<const std::string&>() != activeBatch_) return;
    // The user may have removed the row while its transfer was running; the display is skipped
    // then, but a final report must still move the queue on.
    if (rows_.contains(activeId_)) {
        double speed = 0;
        if (auto found = data.find("speed"); found != data.end() && found->is_number())
            speed = found->get<double>();
        updateRow(activeId_, fromJsonString(data, "name"), state, jsonInteger(data, "received"),
                  jsonInteger(data, "size"), clampedSpeed(speed));
    }
    if (!finished) return;
    // The folder is released before the id is cleared, since the id is its key, and both come
    // before sendNext, which sets the new active item.
    releaseTextItem(activeId_);
    activeId_.clear();
    activeBatch_.clear();
    sendNext();
}

bool TransferPanel::sendText(const QStringList& paths, std::unique_ptr<QTemporaryDir> folder) {
    // A new text replaces whatever is queued, running or listed, and this happens even if send
    // then refuses it.
    clearRecords();
    TextItems text;
    // The folder is tied to the first path and held until that item is finished. If send refuses,
    // it goes with this local map.
    if (folder && !paths.isEmpty()) text.insert(paths.first(), std::move(folder));
    return send(paths, text);
}

bool TransferPanel::send(const QStringList& paths, const TextItems& textItems) {
    velvane::desktop::Application* app = host_.application();
    const velvane::Json status = app ? app->status() : velvane::Json::object();
    // Without a facade the status is an empty object and fails this test, so app is not null
    // further down.
    if (status.value("phase", std::string()) != "connected") {
        host_.showToast(localized("connect_first"));
        return false;
    }
    const std::string session = status.value("sessionId", std::string());
    // Rows of an earlier session are dropped before the limit is checked, so they do not count
    // against the new files.
    if (session != sessionId_) clearRecords();
    // Counts the item being sent as well: 3 queued, 1 active and 4 new files make 8. The request
    // is refused as a whole before any row is added.
    const qsizetype pending = static_cast<qsizetype>(queue_.size()) + paths.size() +
                              (activeId_.isEmpty() ? 0 : 1);
    if (pending > kSendLimit) {
        host_.showToast(localized("exchange_limit")
                            .replace(QStringLiteral("{0}"), QString::number(kSendLimit)));
        return false;
    }
    // Only a batch that starts at once ends the cast and the playback; files that join a running
    // queue leave both alone.
    if (activeId_.isEmpty()) {
        app->stop_screen_cast();
        host_.stopPlayback();
    }
    sessionId_ = session;
    for (const QString& path : paths) {
        // A running number, not the path, is the id, so the same file sent twice gets two rows.
        const QString id = QString::number(++counter_);
        if (auto found = textItems.find(path); found != textItems.end() && found.value())
            textItems_.insert(id, found.value());
        queue_.push_back(id);
        add(id, path);
        const QFileInfo info(path);
        updateRow(id, info.fileName(), QStringLiteral("waiting"), 0, info.size(), 0);
    }
    if (activeId_.isEmpty()) sendNext();
    return true;
}

// Must be called with no active item. It publishes the first queued item that can go out and
// returns, or drains the queue when none can.
void TransferPanel::sendNext() {
    velvane::desktop::Application* app = host_.application();
    while (!queue_.empty()) {
        const QString id = queue_.front();
        queue_.pop_front();
        auto row = rows_.find(id);
        if (row == rows_.end()) continue;
        const QString path = row->localPath;
        bool published = false;
        try {
            const velvane::Json status = app ? app->status() : velvane::Json::object();
            const bool ready = status.value("phase", std::string()) == "connected" &&
                               status.value("sessionId", std::string()) == sessionId_;
            // The status is read again for each item, so once the session has ended or changed,
            // the remaining items fail one by one instead of going to another peer.
            if (ready) {
                const bool text = textItems_.contains(id);
                velvane::TransferSource source;
                source.path = QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
                source.text = text;
                // Other files are typed by name alone, without reading their content.
                source.mimeType = text ? std::string("text/plain")
                                       : QMimeDatabase()
                                             .mimeTypeForFile(path, QMimeDatabase::MatchExtension)
                                             .name()
                                             .toStdString();
                // One file per batch, so the batch id alone identifies the active item in later
                // reports.
                activeBatch_ = app->publish_files({source});
                published = true;
            }
        } catch (const std::exception&) {
            // This item fails; the queue goes on with the next one.
        }
        if (published) {
            host_.clearPlayer();
            activeId_ = id;
            // The rest of the queue waits for this item's final report.
            return;
        }
        failRow(id);
        releaseTextItem(id);
    }
    // Reached only when the queue is empty and nothing is active, so no folder is needed any more.
    textItems_.clear();
}

void TransferPanel::failRow(const QString& id) {
    auto row = rows_.find(id);
    if (row == rows_.end()) return;
    const QFileInfo info(row->localPath);
    // The row stays listed as failed; its size is read from the disk again and is 0 if the file is
    // gone.
    updateRow(id, info.fileName(), QStringLiteral("failed"), 0, info.size(), 0);
}

void TransferPanel::cancelQueued() {
    // The queue is emptied before the rows are marked, so none of these items can be started
    // meanwhile. The active item is only asked to stop, and its row changes with its own report.
    const std::deque<QString> queued = std::exchange(queue_, {});
    for (const QString& id : queued) failRow(id);
    if (!activeId_.isEmpty())
        if (velvane::desktop::Application* app = host_.application()) app->cancel_transfers();
}

void TransferPanel::clearRecords() {
    cancelQueued();
    // Cleared after the cancel and before the rows go: remove would otherwise cancel the active
    // item a second time.
    activeId_.clear();
    activeBatch_.clear();
    const QStringList ids = order_;  // remove edits the list
    for (const QString& id : ids) remove(id);
    textItems_.clear();
}

// Does nothing for ordinary files, which have no entry, so callers need not check first.
void TransferPanel::releaseTextItem(const QString& id) { textItems_.remove(id); }

QStringList TransferPanel::rowIds() const { return order_; }

TransferItem* TransferPanel::item(const QString& id) const {
    auto it = rows_.find(id);
    // Null for an unknown id, and also when the row's widget is already gone.
    return it == rows_.end() ? nullptr : it->item.data();
}

}  // namespace vlui
