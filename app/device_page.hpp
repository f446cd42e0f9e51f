#pragma once
// DevicePage: the first page of the rail. It shows this device's name, short
// id and local IPv4 addresses, the state of the control link, and offers
// refresh, disconnect, rename and the saved-pairings dialog. Everything shown
// is read from the facade and the settings at each refresh. In the sending
// role it also lists the discovered receivers (the connected peer always
// among them) and connects to one when the user activates it; the pairings
// dialog then has a connect button too.
//
// Ownership: created by the window's rebuild and owned by its page stack;
// it reaches the window only through the PageHost it is given.
// Threads: interface thread only. Errors: refresh lets facade and JSON errors
// through to its caller; the page's own actions run through the host's
// guarded().

#include "core/json.hpp"

#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace vlui {

class PageHost;

class DevicePage : public QWidget {
    Q_OBJECT
public:
    explicit DevicePage(PageHost& host);

    void refresh();
    void rename();
    void pairings();

    // The rename rule for a trimmed value: refused when empty, when prefix +
    // value is over 250 UTF-8 bytes, or with a control character (C0, DEL,
    // C1, U+2028, U+2029).
    static bool acceptableName(const QString& prefix, const QString& value);
    // Applies a value from the rename dialog (trimmed, checked, renamed).
    void applyRename(const QString& entered);
    // Sending role: connects to a discovered device, or (fromPairings) to a
    // saved pairing at its stored address; nothing while a link is being set
    // up or already open to that device. Facade errors propagate.
    void connectTo(const QString& id, bool fromPairings);

    QLabel* identityLabel() const { return identity_; }
    QLabel* addressLabel() const { return address_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* disconnectButton() const { return disconnect_; }
    // Sending role only; null in the receiving role.
    QListWidget* deviceList() const { return list_; }

private:
    QString peerName(const QString& id) const;

    PageHost& host_;
    QLabel* identity_;
    QLabel* address_;
    QLabel* status_;
    QPushButton* disconnect_;
    QListWidget* list_ = nullptr;
    velvane::Json lastDevices_;  // the array the list was last built from
};

// The IPv4 addresses of up, non-loopback interfaces joined by ", ", else an
// em dash.
QString localAddresses();

}  // namespace vlui
