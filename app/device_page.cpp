/*
 * Shows this device's identity and link state, and lets the user rename it, connect, disconnect
 * and manage saved pairings. The constructor builds the widgets once and wires the buttons;
 * refresh then reads identity, status and, in the sending role, the discovered devices from the
 * application and writes them into those widgets. The connect, disconnect and rename actions of
 * the page change state through the host or the application and then call refresh, inside the
 * host's guarded. Rows of both device lists carry the device id under Qt::UserRole, and
 * connecting, naming and removal work from that id. lastDevices_ holds the array last drawn, so an
 * unchanged list is not rebuilt.
 */
#include "app/device_page.hpp"

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "app/shell/fitting.hpp"
#include "app/shell/page_host.hpp"
#include "facade/application.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QNetworkInterface>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <algorithm>

namespace vlui {
namespace {

// The prefix uses up part of this limit: after an 8-byte prefix 242 bytes remain, which is 121
// two-byte letters or 80 three-byte characters.
constexpr int kMaximumNameBytes = 250;

// A missing key gives an empty string, so callers test isEmpty() instead of looking for the key. A
// key that is present but holds something other than a string throws from get, and the error goes
// on to the caller.
QString stringField(const velvane::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return {};
    return QString::fromStdString(found->get<std::string>());
}

QLabel* iconLabel(const QIcon& icon, int size) {
    auto* label = new QLabel;
    label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// A row of a device list: the name (from a peer or the user) is elided to
// the row's width, the full name in the row's tool tip.
QListWidgetItem* addDeviceItem(QListWidget* list, const QString& id, const QString& name,
                               NameLabel::Message message, const QIcon& icon = {},
                               bool connected = false) {
    // Constructing the item with the list as parent appends it and gives the list ownership, so
    // the returned pointer is valid until the list is cleared or the item is deleted.
    auto* item = new QListWidgetItem(list);
    item->setData(Qt::UserRole, id);
    // The visible text lives in the row widget, not in the item, so the item needs its own text
    // for screen readers. The message is HTML; converting it drops the tags and decodes the
    // entities. It is made from the full name, not the elided one.
    item->setData(Qt::AccessibleTextRole,
                  QTextDocumentFragment::fromHtml(message(name)).toPlainText());
    item->setToolTip(name);
    auto* row = new QWidget;
    // Mouse events pass through the row to the list beneath. Without this the row widget would
    // take the clicks, and the list would neither select the item nor emit itemClicked.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    if (!icon.isNull()) layout->addWidget(iconLabel(icon, scaledPixels(28)));
    auto* label = new NameLabel;
    label->setObjectName(QStringLiteral("device_row"));
    label->setWordWrap(false);
    // The message is moved into the label here, so its use for the accessible text has to come
    // earlier.
    label->setName(name, std::move(message));
    layout->addWidget(label, 1);
    if (connected)
        layout->addWidget(iconLabel(QIcon(QStringLiteral(":/vl/assets/icons/ic_connected.svg")),
                                    scaledPixels(24)));
    // The list takes a row's height from the item, not from the widget set on it. The width of 0
    // keeps a long name from asking for a wider row.
    item->setSizeHint(QSize(0, row->sizeHint().height()));
    list->setItemWidget(item, row);
    return item;
}

// The element of a device array whose "deviceId" is id, or null.
velvane::Json* findDevice(velvane::Json& devices, const QString& id) {
    // The result points into the caller's array, so it holds only until that array is changed or
    // destroyed. With duplicate ids the first element wins.
    if (!devices.is_array()) return nullptr;
    const std::string wanted = id.toStdString();
    for (velvane::Json& device : devices) {
        const auto found = device.find("deviceId");
        // The type test comes before get_ref, which would throw on an id that is not a string;
        // such an element is skipped instead.
        if (found != device.end() && found->is_string() && found->get_ref<const std::string&>() == wanted)
            return &device;
    }
    return nullptr;
}

// The second range stops before 0xa0, so a no-break space is allowed, while tab and newline fall
// under the first test and are refused.
bool controlCharacter(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

}  // namespace

QString localAddresses() {
    QStringList addresses;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                addresses.append(entry.ip().toString());
        }
    }
    // The dash keeps the address line from ending in nothing when no interface qualifies, for
    // example with the network off.
    return addresses.isEmpty() ? QString(QChar(0x2014)) : addresses.join(QStringLiteral(", "));
}

// The sending role decides here whether the device list exists at all. In the receiving role list_
// stays null and a stretch takes its place, so code that uses list_ must allow for null.
DevicePage::DevicePage(PageHost& host) : host_(host) {
    setObjectName(QStringLiteral("page"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    auto* title = new QLabel(localized("tab_devices"));
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* cardLayout = new QVBoxLayout(card);
    auto* identityRow = new QHBoxLayout;
    // A long name is elided in the middle (the full name in the tool tip),
    // so it never pushes the rename and pairing buttons off the page.
    auto* identity = new NameLabel;
    identity->setWordWrap(false);
    identity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The member is a plain QLabel pointer, but refresh casts it back with static_cast, which
    // checks nothing at run time. The object made here, like the one for status_, must therefore
    // stay a NameLabel.
    identity_ = identity;
    identity_->setObjectName(QStringLiteral("device_identity"));
    identityRow->addWidget(identity_, 1);
    auto* renameButton = new FittingButton(tintedIcon("ic_edit", themeColor("accent")),
                                           localized("edit_device_name"));
    renameButton->setIconSize(scaledIconSize(16));
    renameButton->setObjectName(QStringLiteral("edit_device_name"));
    identityRow->addWidget(renameButton);
    cardLayout->addLayout(identityRow);
    address_ = new QLabel;
    address_->setWordWrap(true);
    address_->setObjectName(QStringLiteral("muted"));
    cardLayout->addWidget(address_);
    // The peer's name is the peer's to choose: elided, never widening the page.
    status_ = new NameLabel;
    status_->setObjectName(QStringLiteral("device_status"));
    cardLayout->addWidget(status_);
    layout->addWidget(card);
    if (host_.sendingRole()) {
        list_ = new QListWidget;
        list_->setObjectName(QStringLiteral("device_list"));
        list_->setAccessibleName(localized("tab_devices"));
        layout->addWidget(list_, 1);
        // Shared by both signals below. Disabled rows, which are the connected device and the
        // empty-list text, are ignored.
        const auto activate = [this](QListWidgetItem* item) {
            if (!item || !(item->flags() & Qt::ItemIsEnabled)) return;
            // The id is copied out before the work starts, because refresh may clear the list and
            // so delete the item.
            const QString id = item->data(Qt::UserRole).toString();
            host_.guarded([this, id] {
                // False marks a choice from the discovered list: a stored address is not enough
                // for it, and automatic pairing may apply. If connectTo throws, the refresh after
                // it is skipped.
                connectTo(id, false);
                refresh();
            });
        };
        // itemActivated covers the keyboard and itemClicked a single click. Where the platform
        // activates on a click, both arrive for one click; the second finds the row disabled or
        // connectTo returns early once the link to that device is up or being set up.
        connect(list_, &QListWidget::itemActivated, this, activate);
        connect(list_, &QListWidget::itemClicked, this, activate);
    } else {
        layout->addStretch(1);
    }

    // The buttons go on further rows where one row does not hold them.
    auto* buttonRow = new QWidget;
    buttonRow->setObjectName(QStringLiteral("device_actions"));
    auto* buttons = new FlowLayout(buttonRow, 8);
    auto* check = new FittingButton(QIcon(QStringLiteral(":/vl/assets/icons/ic_refresh.svg")),
                                    localized("check_status"));
    check->setObjectName(QStringLiteral("check_status"));
    disconnect_ = new FittingButton(QIcon(QStringLiteral(":/vl/assets/icons/ic_disconnect.svg")),
                                    localized("disconnect"));
    disconnect_->setObjectName(QStringLiteral("disconnect"));
    auto* manage = new FittingButton(QIcon(QStringLiteral(":/vl/assets/icons/ic_devices.svg")),
                                     localized("manage_pairing"));
    manage->setObjectName(QStringLiteral("manage_pairing"));
    // The list in braces needs one common type, and disconnect_ is already a QPushButton pointer,
    // so the other two are cast to match.
    for (QPushButton* button : {static_cast<QPushButton*>(check), disconnect_,
                                static_cast<QPushButton*>(manage)}) {
        button->setIconSize(scaledIconSize(16));
        buttons->addWidget(button);
    }
    layout->addWidget(buttonRow);

    connect(renameButton, &QPushButton::clicked, this, [this] { rename(); });
    connect(check, &QPushButton::clicked, this, [this] {
        // Discovery is asked to start over outside guarded; the refresh that follows shows the
        // state as it is at that moment.
        host_.refreshDiscovery();
        host_.guarded([this] { refresh(); });
    });
    connect(disconnect_, &QPushButton::clicked, this, [this] {
        host_.guarded([this] {
            host_.application()->disconnect();
            refresh();
        });
    });
    connect(manage, &QPushButton::clicked, this,
            [this] { host_.guarded([this] { pairings(); }); });
    // Comes last because refresh writes into the widgets made above. It is not guarded here, so an
    // error from the application leaves the constructor as an exception, and the application must
    // already exist.
    refresh();
}

// The name saved in the settings comes first, and the id in upper case stands in when there is
// none. An empty key, which means no usable settings entry, also leads to the id.
QString DevicePage::peerName(const QString& id) const {
    const QString key = peerNameKey(id);
    if (!key.isEmpty() && host_.settings().contains(key))
        return readText(host_.settings(), key, upperText(id));
    return upperText(id);
}

// Identity and status are read once at the top, so the labels, the button and the list all
// describe the same moment even if the link changes meanwhile.
void DevicePage::refresh() {
    velvane::desktop::Application& app = *host_.application();
    const velvane::Json identity = app.identity();
    const velvane::Json status = app.status();
    const bool sending = host_.sendingRole();
    const QString ownName = stringField(identity, "name");
    const QString shortId = upperText(stringField(identity, "deviceId"));
    // The label gets the name and the message separately, so it can shorten the name alone and
    // build the full text around the result. The lambda keeps copies of the role and the short id
    // because the label may call it after refresh has returned.
    static_cast<NameLabel*>(identity_)->setName(
        ownName,
        [sending, shortId](const QString& shown) {
            return deviceMessage("device_identity", shown, sending, shortId);
        },
        displayText(ownName));
    const QString list = localAddresses();
    QString text = localized("local_ip");
    // The text may carry either placeholder form; replacing the one that is absent changes
    // nothing.
    text.replace(QStringLiteral("%1$s"), list);
    text.replace(QStringLiteral("{0}"), list);
    if (sending) {
        // A missing port counts as 0, and 0 leaves the port out of the line.
        const auto port = status.value("port", 0);
        if (port != 0)
            text += QStringLiteral("  \u00b7  %1 %2").arg(localized("storage_port")).arg(port);
    }
    address_->setText(text);
    QString ready = localized("core_ready");
    ready.replace(QStringLiteral("{0}"), versionName());
    address_->setToolTip(ready);

    // The phase is compared as text. Only "idle" and "connected" are told apart by name; any other
    // value is treated as a link in the making.
    const QString phase = stringField(status, "phase");
    const QString peer = stringField(status, "peerId");
    auto* statusLabel = static_cast<NameLabel*>(status_);
    // Builds a message that ignores the name it is given, for states without a peer. The text is
    // escaped because the label's messages are HTML.
    const auto fixed = [](const char* key) {
        return [text = localized(key).toHtmlEscaped()](const QString&) { return text; };
    };
    if (phase != QStringLiteral("idle")) {
        // Outside "idle", a session id is what separates a named peer from the "connecting" text.
        if (!stringField(status, "sessionId").isEmpty())
            statusLabel->setName(peerName(peer), [sending](const QString& shown) {
                // The role is inverted because the name shown is the other side's: a sender is
                // connected to a receiver.
                return deviceMessage("status_connected", shown, !sending);
            });
        else
            statusLabel->setName({}, fixed("connecting"));
    } else {
        statusLabel->setName({}, fixed("status_idle"));
    }
    // Enabled during connection setup too, so the user can break off an attempt that has not
    // finished.
    disconnect_->setEnabled(phase != QStringLiteral("idle"));
    if (!sending || !list_) return;

    const bool connected = phase == QStringLiteral("connected");
    // While a link is being set up the whole list is disabled, so no second device can be chosen.
    // Once connected it is enabled again, which allows switching straight to another device.
    list_->setEnabled(phase == QStringLiteral("idle") || connected);
    // This is a local copy, so the connected mark and the extra entry added below do not reach the
    // application's own data.
    velvane::Json devices = app.devices();
    if (connected) {
        // Discovery may have lost the connected peer, so it is either marked in place or added
        // with its stored name and host.
        if (velvane::Json* found = findDevice(devices, peer)) {
            (*found)["connected"] = true;
        } else {
            const QString host = readText(host_.settings(),
                                          peerAddressGroup(peer) + QStringLiteral("/host"), QString());
            if (!devices.is_array()) devices = velvane::Json::array();
            devices.push_back(velvane::Json{{"deviceId", peer.toStdString()},
                                            {"name", peerName(peer).toStdString()},
                                            {"host", host.toStdString()},
                                            {"connected", true}});
        }
    }
    // The comparison includes the connected mark. If the same two devices are found but one has
    // just been connected, the arrays differ and the rows are rebuilt.
    if (devices == lastDevices_) return;  // no flicker, the selection stays
    // Clearing the list deletes its items, so the current row is remembered by id and chosen again
    // if that device is still present.
    QString current;
    if (QListWidgetItem* item = list_->currentItem())
        current = item->data(Qt::UserRole).toString();
    lastDevices_ = devices;
    list_->clear();
    if (devices.is_array()) {
        for (const velvane::Json& device : devices) {
            const QString id = stringField(device, "deviceId");
            const bool isConnected = device.value("connected", false);
            const QString host = stringField(device, "host");
            const QString shortId = upperText(id);
            QListWidgetItem* item = addDeviceItem(
                list_, id, stringField(device, "name"),
                [host, shortId](const QString& shown) {
                    return deviceMessage("discovered_device", shown, false, host, shortId);
                },
                QIcon(QStringLiteral(":/vl/assets/icons/ic_receive.svg")), isConnected);
            // Only the enabled flag is removed, so the row appears greyed and a click on the
            // device already in use does nothing.
            if (isConnected) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
            if (!current.isEmpty() && id == current) list_->setCurrentItem(item);
        }
    }
    if (list_->count() == 0) {
        auto* empty = new QListWidgetItem(localized("discovery_empty"), list_);
        QFont font = QApplication::font();
        font.setWeight(QFont::Normal);
        empty->setFont(font);
        // Without flags the text can be neither selected nor activated, which matters because this
        // item carries no device id.
        empty->setFlags(Qt::NoItemFlags);
    }
}

// Two ways lead to a link: a discovered device is opened by its id, while one that is known only
// from the settings needs its stored host and port. Discovery is preferred when both are
// available.
void DevicePage::connectTo(const QString& id, bool fromPairings) {
    velvane::desktop::Application& app = *host_.application();
    velvane::Json devices = app.devices();
    const bool discovered = findDevice(devices, id) != nullptr;
    const QString group = peerAddressGroup(id);
    const QString hostKey = group + QStringLiteral("/host");
    // An undiscovered device passes only when the call comes from the pairings dialog and a host
    // is stored. A row that has vanished from discovery since it was drawn therefore ends here
    // quietly.
    if (!discovered && !(fromPairings && host_.settings().contains(hostKey))) return;
    const velvane::Json status = app.status();
    const QString phase = stringField(status, "phase");
    if (phase != QStringLiteral("idle") && phase != QStringLiteral("connected")) return;
    if (phase == QStringLiteral("connected")) {
        // This test comes before the disconnect, so choosing the current peer again does not break
        // its link. For a different peer the old link is closed first.
        if (stringField(status, "peerId") == id) return;
        app.disconnect();
    }
    if (!discovered) {
        velvane::desktop::PeerAddress address;
        address.peerId = id.toStdString();
        address.host = readText(host_.settings(), hostKey, QString()).toStdString();
        // A stored port beyond 16 bits is not a port: 0, which the link refuses.
        const unsigned port = readUInt(host_.settings(), group + QStringLiteral("/port"), 0);
        // The check comes before the cast, which would keep only the low 16 bits: a stored 70000
        // would turn into port 4464.
        address.port = port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
        app.connect(address, 5000);
        return;
    }
    // Automatic pairing needs the user's setting, which is off by default, and applies only to a
    // device chosen from the discovered list, not from the saved pairings.
    const bool autoPair =
        !fromPairings && readBool(host_.settings(), settings::connectionAutoPair, false);
    app.connect_device(id.toStdString(), 5000, autoPair);
}

bool DevicePage::acceptableName(const QString& prefix, const QString& value) {
    if (value.isEmpty()) return false;
    if ((prefix + value).toUtf8().size() > kMaximumNameBytes) return false;
    // Going through whole code points means a character outside the basic plane is tested once,
    // not as two surrogate halves.
    for (char32_t c : value.toUcs4())
        if (controlCharacter(c)) return false;
    return true;
}

// The trimmed entry is compared with the stored suffix first, so accepting the dialog unchanged
// does nothing. With no suffix stored, an empty entry also counts as unchanged and brings no
// message, whereas clearing an existing suffix is refused with one.
void DevicePage::applyRename(const QString& entered) {
    const QString prefix = localized("app_display_name") + QLatin1Char('_');
    const QString current = readText(host_.settings(), settings::deviceNameSuffix, QString());
    const QString value = entered.trimmed();
    if (value == current) return;
    if (!acceptableName(prefix, value)) {
        host_.showToast(localized("invalid_device_name"));
        return;
    }
    // The refresh runs only if applying the name did not throw.
    host_.guarded([this, value] {
        host_.applyDeviceName(value);
        refresh();
    });
}

// The dialog edits only the suffix; the fixed prefix is shown as its label. The current suffix
// leads the suggestions, and the box is editable, so the suggested room names are only a starting
// point.
void DevicePage::rename() {
    const QString prefix = localized("app_display_name") + QLatin1Char('_');
    const QString current = readText(host_.settings(), settings::deviceNameSuffix, QString());
    QStringList choices{current};
    for (const char* key : {"device_name_living_room", "device_name_study", "device_name_bedroom",
                            "device_name_office", "device_name_meeting_room"})
        choices.append(localized(key));
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("rename_dialog"));
    dialog.setWindowTitle(localized("edit_device_name"));
    dialog.setLabelText(prefix);
    dialog.setComboBoxItems(choices);
    dialog.setComboBoxEditable(true);
    dialog.setTextValue(current);
    dialog.setStyleSheet(
        QStringLiteral("QLabel,QComboBox,QComboBox QLineEdit { color:%1; }")
            .arg(themeColor(host_.sendingRole() ? "src_device" : "dst_device").name()));
    // Cancelling leaves everything as it was; the checks on the text are left to applyRename.
    if (dialog.exec() != QDialog::Accepted) return;
    applyRename(dialog.textValue());
}

// The saved peers are read once, when the dialog opens. Rows are then removed one by one as
// pairings are forgotten, without reading the list again. The dialog lives on the stack, so its
// handlers may hold references to it while exec runs.
void DevicePage::pairings() {
    const velvane::Json peers = host_.application()->peers();
    QStringList ids;
    for (const velvane::Json& peer : peers)
        ids.append(QString::fromStdString(peer.get<std::string>()));
    if (ids.isEmpty()) {
        host_.showToast(localized("no_paired_devices"));
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("pairings_dialog"));
    dialog.setWindowTitle(localized("manage_pairing"));
    dialog.resize(440, 300);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("pairings_list"));
    layout->addWidget(list);
    const bool sending = host_.sendingRole();
    for (const QString& id : ids) {
        const QString shortId = upperText(id);
        addDeviceItem(list, id, peerName(id), [sending, shortId](const QString& shown) {
            return deviceMessage("device_identity", shown, !sending, shortId);
        });
    }
    // A row is current from the start, so the buttons have something to act on. This happens
    // before currentRowChanged is connected, which is why update is also called once by hand.
    list->setCurrentRow(0);
    auto* box = new QDialogButtonBox;
    // A button with the destructive role does not close the dialog by itself, so several pairings
    // can be removed in one visit.
    QPushButton* removeButton =
        box->addButton(localized("remove_pairing"), QDialogButtonBox::DestructiveRole);
    removeButton->setObjectName(QStringLiteral("remove_pairing"));
    QPushButton* cancel = box->addButton(localized("storage_cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("storage_cancel"));
    if (sending) {
        QPushButton* connectButton =
            box->addButton(localized("storage_ok"), QDialogButtonBox::ActionRole);
        connectButton->setObjectName(QStringLiteral("pairing_connect"));
        connectButton->setStyleSheet(
            QStringLiteral("color:%1").arg(themeColor("dst_device").name()));
        // Sets the connect button's text and state for the current row, following the same
        // conditions that connectTo applies to a saved pairing, so the button is enabled only
        // where a click can lead somewhere.
        const auto update = [this, list, connectButton] {
            host_.guarded([this, list, connectButton] {
                QListWidgetItem* item = list->currentItem();
                // Disabled first, so each early return, and an error from the application, leaves
                // the button off.
                connectButton->setEnabled(false);
                if (!item) return;
                const QString id = item->data(Qt::UserRole).toString();
                // The text is set before the phase is checked, so the button names the selected
                // device even when it stays disabled.
                connectButton->setText(
                    localized("cast_guide_connect").replace(QStringLiteral("{0}"), peerName(id)));
                velvane::desktop::Application& app = *host_.application();
                const velvane::Json status = app.status();
                const QString phase = stringField(status, "phase");
                if (phase != QStringLiteral("idle") && phase != QStringLiteral("connected")) return;
                if (phase == QStringLiteral("connected") && stringField(status, "peerId") == id)
                    return;
                velvane::Json devices = app.devices();
                connectButton->setEnabled(
                    host_.settings().contains(peerAddressGroup(id) + QStringLiteral("/host")) ||
                    findDevice(devices, id) != nullptr);
            });
        };
        update();
        connect(list, &QListWidget::currentRowChanged, &dialog, update);
        connect(connectButton, &QPushButton::clicked, &dialog, [this, list, &dialog] {
            QListWidgetItem* item = list->currentItem();
            if (!item) return;
            const QString id = item->data(Qt::UserRole).toString();
            // The dialog closes only if connectTo returns normally; after an error it stays open
            // for another choice.
            host_.guarded([this, id, &dialog] {
                connectTo(id, true);
                dialog.accept();
            });
        });
    }
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Removing asks first, with No as the default button, and acts only on an explicit Yes.
    connect(removeButton, &QPushButton::clicked, &dialog, [this, list, &dialog, sending] {
        QListWidgetItem* item = list->currentItem();
        if (!item) return;
        // The prompt names the device (elided: the name is the peer's),
        // with its short id, above what removing means.
        const QString id = item->data(Qt::UserRole).toString();
        const QString name =
            QFontMetrics(dialog.font())
                .elidedText(displayText(peerName(id)), Qt::ElideMiddle, scaledPixels(320));
        TitledMessageBox confirm(QMessageBox::Question, localized("remove_pairing_title"),
                                 deviceMessage("device_identity", name, !sending, upperText(id)),
                                 QMessageBox::Yes | QMessageBox::No, &dialog);
        confirm.setTextFormat(Qt::RichText);
        confirm.setInformativeText(localized("remove_pairing_message"));
        confirm.setObjectName(QStringLiteral("remove_pairing_confirm"));
        confirm.setDefaultButton(QMessageBox::No);
        if (confirm.exec() != QMessageBox::Yes) return;
        host_.guarded([this, id, item, list, &dialog] {
            // The application forgets the peer before the settings and the row go. If that call
            // throws, the stored name, the address and the row all remain, so the dialog still
            // shows the pairing.
            host_.application()->forget_peer(id.toStdString());
            host_.settings().remove(peerNameKey(id));
            host_.settings().remove(peerAddressGroup(id));
            // Deleting an item also takes it out of its list, so the count after it is already the
            // new one. When the last pairing is gone the dialog closes.
            delete item;
            if (list->count() == 0) dialog.accept();
        });
    });
    dialog.exec();
}

}  // namespace vlui
