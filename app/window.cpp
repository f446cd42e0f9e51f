/*
 * Runs the main window of either role: it creates the facade from the stored settings, shows a
 * navigation rail beside a stack of pages, and polls the facade every 100 ms for events that
 * become toasts, prompts, page refreshes and stored settings. The pages are deleted and built anew
 * by rebuild, while the transfer list and the toast strip outlive them. Polling and the handling
 * of a polled event run through guarded, which turns an exception into a toast. Playback must
 * exist before the facade, whose options draw on it, and must be freed after it.
 */
#include "app/window.hpp"

#include "ui/desktop_style.hpp"
#include "app/device_page.hpp"
#include "app/shell/fitting.hpp"
#include "app/shell/page_frame.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "app/shell/transfer_panel.hpp"
#include "ui/ui_settings.hpp"
#include "app/shell/web_url.hpp"
#include "facade/application.hpp"
#include "core/error.hpp"
#include "core/options.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QStackedWidget>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <stdexcept>

Q_LOGGING_CATEGORY(vluiLog, "velvane.ui", QtDebugMsg)

namespace vlui {
namespace {

// The detour over char8_t marks the bytes as UTF-8; a path made from plain char is read in the
// platform's narrow encoding, which need not be UTF-8.
std::filesystem::path utf8Path(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(bytes.constData()),
                                               static_cast<size_t>(bytes.size())));
}

// Throws when the key is missing or its value is not a string; in event handling that exception
// ends in guarded.
QString jsonText(const velvane::Json& data, const char* key) {
    return QString::fromStdString(data.at(key).get<std::string>());
}

// A text member that may be missing (empty then); another type throws.
QString optionalText(const velvane::Json& data, const char* key) {
    const auto found = data.find(key);
    if (found == data.end()) return {};
    return QString::fromStdString(found->get<std::string>());
}

// The toast's text in at most two lines of the strip: a longer message is
// cut with an ellipsis and shown whole in the tool tip (and in the log).
class StatusToast final : public QLabel {
public:
    static constexpr int kLines = 2;
    StatusToast() {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        // With Ignored the text's size hint does not count in the layout: the strip decides the
        // size and the text is fitted to it, so a long message cannot widen the window.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
    void setMessage(const QString& text) {
        message_ = text;
        fit();
    }
    const QString& message() const { return message_; }
    // The strip's height for two lines in the current font and style.
    int stripHeight() {
        // Measures by setting a sample text for a moment and putting the old one back. The width
        // of 1000 only has to be large enough that neither "X" wraps.
        const QString saved = text();
        setText(QStringLiteral("X\nX"));
        const int height = heightForWidth(1000);
        setText(saved);
        return height;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // The longest head of the message that, with an ellipsis, fits the
    // label as the label itself wraps it; a binary search over the length.
    void fit() {
        // The whole message is tried first. A label of height 0 has no layout yet and keeps the
        // full text; resizeEvent calls this again once there is a size.
        setText(message_);
        QString shown = message_;
        if (height() > 0 && heightForWidth(width()) > height()) {
            qsizetype low = 0;
            qsizetype high = message_.size();
            while (low < high) {
                // Rounding up is what ends the loop: with low 4 and high 5, middle is 5, so either
                // low becomes 5 or high becomes 4. Rounded down, middle would be 4 and low =
                // middle would change nothing.
                const qsizetype middle = (low + high + 1) / 2;
                setText(message_.left(middle) + QChar(0x2026));
                if (heightForWidth(width()) <= height())
                    low = middle;
                else
                    high = middle - 1;
            }
            shown = message_.left(low).trimmed() + QChar(0x2026);
            setText(shown);
        }
        setToolTip(shown == message_ ? QString() : message_);
    }

    QString message_;
};

// The handle between rail and pages: the divider colour, the accent while
// it has the focus (Tab reaches it), so the user sees where the keys go.
// Style sheets cannot tell a focused handle, so it paints itself.
class NavigationHandle final : public QSplitterHandle {
public:
    NavigationHandle(Qt::Orientation orientation, QSplitter* parent, QColor accent)
        : QSplitterHandle(orientation, parent), accent_(accent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), hasFocus() ? accent_ : themeColor("divider"));
    }
    void focusInEvent(QFocusEvent* event) override {
        QSplitterHandle::focusInEvent(event);
        // The fill colour depends on hasFocus, so a change of focus has to ask for a repaint.
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QSplitterHandle::focusOutEvent(event);
        update();
    }

private:
    const QColor accent_;
};

// The rail never takes more than half of the splitter.
class NavigationSplitter final : public QSplitter {
public:
    explicit NavigationSplitter(QColor accent) : accent_(accent) {}

protected:
    QSplitterHandle* createHandle() override {
        return new NavigationHandle(orientation(), this, accent_);
    }

    void resizeEvent(QResizeEvent* event) override {
        // The limit is set before the base class handles the resize. A contents width of 946 with
        // a handle of 6 gives 470; the lower bound of 0 covers a splitter narrower than its
        // handle, as a negative maximum is not valid.
        if (QWidget* rail = widget(0))
            rail->setMaximumWidth(std::max(0, (contentsRect().width() - handleWidth()) / 2));
        QSplitter::resizeEvent(event);
    }

private:
    const QColor accent_;
};

// Gives the string-table key for a disconnect reason. An unknown reason, or a missing one that
// arrives here as empty text, reads as a failed connection.
const char* reasonKey(const QString& reason) {
    if (reason == QStringLiteral("LOCAL_DISCONNECT") || reason == QStringLiteral("DISCONNECTED"))
        return "disconnected";
    if (reason == QStringLiteral("PAIRING_TIMEOUT")) return "pairing_timeout";
    if (reason == QStringLiteral("PAIRING_REJECTED")) return "pairing_rejected";
    if (reason == QStringLiteral("CERTIFICATE_CHANGED")) return "certificate_changed";
    if (reason == QStringLiteral("REPLACED_BY_NEW_CONNECTION")) return "connection_replaced";
    return "connection_failed";
}

// The host name, cut at a character boundary so that prefix and suffix fit
// the device-name limit; "_" stands in for a host name that is not usable.
QString defaultNameSuffix(const QString& prefix, const QString& host) {
    // Working on code points keeps a surrogate pair whole when the last character is dropped. The
    // loop asks acceptableName again after each cut, so a refusal for something other than length
    // also shortens the name, down to nothing if need be.
    QList<uint> characters = host.toUcs4();
    QString suffix = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                       characters.size());
    while (!characters.isEmpty() && !DevicePage::acceptableName(prefix, suffix)) {
        characters.removeLast();
        suffix = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                   characters.size());
    }
    return characters.isEmpty() ? QStringLiteral("_") : suffix;
}

}  // namespace

Window::Window(bool sending, const QString& dataDirectory, ApplicationFactory factory,
               std::vector<Page> pages, FilePlayback::PlayerFactory playerFactory,
               StartMode startMode)
    : deferred_(startMode == StartMode::AfterFirstPaint),
      sending_(sending),
      settings_(std::make_unique<UiSettings>(dataDirectory)),
      pages_(std::move(pages)) {
    // The language has to be in place first, because the name prefix below is itself a localized
    // text.
    installLanguage(readText(*settings_, settings::generalLanguage, settings::defaultLanguage));
    const QString prefix = localized("app_display_name") + QLatin1Char('_');
    const QString host = QSysInfo::machineHostName();

    velvane::desktop::Options options;
    options.name = (prefix + host).toStdString();
    options.directory = utf8Path(dataDirectory);
    options.receive_directory = utf8Path(receiveDirectory());
    // Playback comes before the factory call, since the receiving role's options take the shared
    // player and the frame notification from it.
    playback_ = std::make_unique<FilePlayback>(*this, std::move(playerFactory));
    transfers_ = new TransferPanel(*this);
    if (!sending_) {
        options.player = playback_->sharedPlayer();
        options.cast_frame_ready = playback_->cast_frame_notification();
        // The callback holds this, so the facade must not outlive the window; the destructor stops
        // and frees it.
        options.open_url = [this](const std::string& url) { return openWebPage(url); };
    }
    facade_ = factory(std::move(options));

    const QString name = jsonText(facade_->identity(), "name");
    // Derives the suffix used when none is stored. With the prefix "App_" the name "App_desk"
    // gives "desk"; either of the two fixed names gives way to the host name, and another name
    // without the prefix is used whole.
    QString suffix = name;
    if (name.startsWith(prefix))
        suffix = name.mid(prefix.size());
    else if (name == QLatin1String(sending_ ? "Velvane-src" : "Velvane-dst"))
        suffix = host;
    // A stored name that fails the name check (a hand-edited ui.ini, or a
    // device record whose name leaves no room for the prefix) must not lock
    // the user out: the default name takes its place, with a toast.
    const QString storedSuffix = readText(*settings_, settings::deviceNameSuffix, suffix);
    bool nameRefused = !DevicePage::acceptableName(prefix, storedSuffix);
    if (!nameRefused) {
        try {
            applyDeviceName(storedSuffix);
        } catch (const velvane::Error& error) {
            // Only a refused argument leads to the default name; another error leaves the
            // constructor.
            if (error.code() != "INVALID_ARGUMENT") throw;
            nameRefused = true;
        }
    }
    // No catch here: if even the default name is refused, the exception leaves the constructor.
    if (nameRefused) applyDeviceName(defaultNameSuffix(prefix, host));

    // A hand-edited ui.ini must not lock the user out: refused receive
    // settings fall back to the defaults and the file stays as it is.
    QString castRefusal;
    if (!sending_) {
        try {
            applyCastSettings();
        } catch (const std::exception& error) {
            // Kept for later, because showToast only writes to the log until rebuild has made the
            // toast.
            castRefusal = QString::fromUtf8(error.what());
            velvane::desktop::CastSettings fallback;
            fallback.height = settings::defaultCastResolution;
            fallback.fps = settings::defaultCastFps;
            fallback.codec = settings::defaultCastCodec;
            facade_->set_cast_settings(fallback);
        }
    }
    // When the start is deferred, startServices does this after the first paint, together with the
    // discovery refresh that is skipped further down.
    if (!deferred_) {
        facade_->start();
        started_ = true;
    }
    rebuild();
    // Set only after the first rebuild, which therefore does not apply the device name a second
    // time.
    built_ = true;


    toastTimer_.setSingleShot(true);
    connect(&toastTimer_, &QTimer::timeout, this, [this] { toast_->hide(); });
    connect(&pollTimer_, &QTimer::timeout, this, [this] { guarded([this] { pollEvents(); }); });
    pollTimer_.start(100);
    if (started_) refreshDiscovery();
    if (!castRefusal.isEmpty()) showToast(castRefusal);
    if (nameRefused) showToast(localized("invalid_device_name"));

    setMinimumSize(640, 480);
    resize(940, 680);
    // Comes after resize so that a stored geometry wins; without one, restoreGeometry changes
    // nothing and 940 by 680 stays.
    restoreGeometry(readBytes(*settings_, settings::windowGeometry));
}

Window::~Window() {
    // The timers stop first, so no event is polled while the parts that would handle it are being
    // taken down.
    pollTimer_.stop();
    toastTimer_.stop();
    settings_->setValue(settings::windowGeometry, saveGeometry());
    if (auto* splitter = qobject_cast<QSplitter*>(splitter_))
        settings_->setValue(settings::windowSplitter, splitter->saveState());
    // A prompt's finished slot calls the facade, so the prompts are cut off before the facade goes
    // away.
    for (const QPointer<QMessageBox>& prompt : std::as_const(prompts_))
        if (prompt) prompt->disconnect(this);
    prompts_.clear();
    // In the receiving role the facade was given the player and the notification of playback_, so
    // it is stopped and freed before playback_ is.
    if (facade_) facade_->stop();
    facade_.reset();
    playback_.reset();
    settings_->sync();
}

QString Window::receiveDirectory() const {
    return readText(*settings_, settings::filesDirectory, defaultReceiveDirectory());
}

// The facade decides: if rename throws, neither the stored suffix nor the title has changed. The
// title shows the name read back from the facade, not the one that was asked for.
void Window::applyDeviceName(const QString& suffix) {
    const QString name = localized("app_display_name") + QLatin1Char('_') + suffix;
    facade_->rename(name.toStdString());
    settings_->setValue(settings::deviceNameSuffix, suffix);
    const velvane::Json identity = facade_->identity();
    const QString id = jsonText(identity, "deviceId");
    setWindowTitle(jsonText(identity, "name") + QStringLiteral(" - ") + upperText(id));
}

// Height, frame rate and codec come from the settings and the other members set here are fixed. An
// exception from the facade goes to the caller; the constructor answers it with the default
// values.
void Window::applyCastSettings() {
    velvane::desktop::CastSettings cast;
    cast.target.clear();
    cast.bitrate = 4000000;
    cast.sender_flag = true;
    cast.capture_backend = "auto";
    cast.audio_only = false;
    cast.height = readUInt(*settings_, settings::castResolution, settings::defaultCastResolution);
    cast.fps = readUInt(*settings_, settings::castFps, settings::defaultCastFps);
    cast.codec = readUInt(*settings_, settings::castCodec, settings::defaultCastCodec);
    facade_->set_cast_settings(cast);
}

void Window::scheduleRebuild() {
    // rebuild deletes the current pages, and the caller may be a control on one of them. Waiting
    // for the event loop lets its signal handler return first; with this as context the call is
    // dropped if the window goes away.
    QTimer::singleShot(0, this, [this] { guarded([this] { rebuild(); }); });
}

// Builds the new tree beside the old one and swaps it in once it is complete, so a page builder
// that throws leaves the old pages in use. The splitter position, the focus, the current page and
// the transfer list are carried over. Language, device name and style are applied before the build
// and are not rolled back when it fails.
void Window::rebuild() {
    QByteArray splitterState;
    // A live splitter knows its position better than the settings, which are written only by the
    // destructor; the first build has no splitter and reads the stored state.
    if (auto* old = qobject_cast<QSplitter*>(splitter_))
        splitterState = old->saveState();
    else
        splitterState = readBytes(*settings_, settings::windowSplitter);
    QString focusName;
    if (QWidget* focused = focusWidget(); focused && isAncestorOf(focused))
        focusName = focused->objectName();

    installLanguage(readText(*settings_, settings::generalLanguage, settings::defaultLanguage));
    if (built_) {
        // The prefix of the device name is localized, so a change of language changes the full
        // name. Being guarded, a refusal shows a toast and the rebuild goes on.
        guarded([this] {
            applyDeviceName(readText(*settings_, settings::deviceNameSuffix, QString()));
        });
    }
    transfers_->retranslate();
    applyDesktopStyle(sending_, uiScale(*settings_));
    const QColor roleColor = themeColor(sending_ ? "src_device" : "dst_device");
    const QIcon icon(sending_ ? QStringLiteral(":/vl/assets/velvane_src_logo.png")
                              : QStringLiteral(":/vl/assets/velvane_dst_logo.png"));
    setWindowIcon(icon);
    QApplication::setWindowIcon(icon);

    // Where the transfer list sits now, to put it back if the new tree fails.
    QWidget* oldHome = transfers_->parentWidget();
    auto* oldLayout = oldHome ? qobject_cast<QBoxLayout*>(oldHome->layout()) : nullptr;
    const int oldIndex = oldLayout ? oldLayout->indexOf(transfers_) : -1;
    // isHidden reports the list's own state, even while the window or the page around it is not
    // shown. It is put back after the build because moving a widget to a new parent can change it.
    const bool transfersHidden = transfers_->isHidden();

    auto* splitter = new NavigationSplitter(roleColor);
    DevicePage* devices = nullptr;
    QStackedWidget* stack = nullptr;
    std::vector<QPushButton*> buttons;
    try {
        splitter->setChildrenCollapsible(false);
        splitter->setHandleWidth(6);
        auto* rail = new QWidget;
        rail->setObjectName(QStringLiteral("rail"));
        rail->setMinimumWidth(144);
        auto* railLayout = new QVBoxLayout(rail);
        railLayout->setContentsMargins(12, 24, 12, 16);
        railLayout->setSpacing(6);
        auto* brandRow = new QHBoxLayout;
        auto* logo = new QLabel;
        logo->setPixmap(icon.pixmap(scaledIconSize(36)));
        brandRow->addWidget(logo);
        auto* brand = new QLabel(localized(sending_ ? "app_src_name" : "app_dst_name"));
        brand->setObjectName(QStringLiteral("brand"));
        brand->setWordWrap(true);
        brandRow->addWidget(brand, 1);
        railLayout->addLayout(brandRow);
        railLayout->addSpacing(18);
        splitter->addWidget(rail);

        stack = new QStackedWidget;
        stack->setObjectName(QStringLiteral("navigation_pages"));
        splitter->addWidget(stack);
        auto* group = new QButtonGroup(rail);
        group->setExclusive(true);

        devices = new DevicePage(*this);
        struct Entry {
            const char* key;
            const char* icon;
            QWidget* widget;
        };
        // The device page is entry 0, so stack index i belongs to pages_[i - 1]; navigate depends
        // on this shift.
        std::vector<Entry> entries{{"tab_devices", "ic_devices", scrollPage(devices)}};
        stack->addWidget(entries.back().widget);
        for (const Page& page : pages_) {
            QWidget* widget = page.builder(*this);
            stack->addWidget(widget);
            entries.push_back({page.titleKey, page.iconName, widget});
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            // The stretch takes up the free height, which pushes this entry and what follows it to
            // the bottom of the rail.
            if (qstrcmp(entry.key, "tab_settings") == 0) railLayout->addStretch(1);
            auto* button = new QPushButton(tintedIcon(entry.icon, roleColor), localized(entry.key));
            button->setIconSize(scaledIconSize(22));
            button->setProperty("nav", true);
            button->setObjectName(QString::fromUtf8(entry.key));
            button->setCheckable(true);
            // The id equals the stack index, which is how navigate finds the button of the page it
            // stays on.
            group->addButton(button, static_cast<int>(i));
            railLayout->addWidget(button);
            // A copy for the lambda: entries ends with this call, while the connection lives as
            // long as the button.
            const char* iconName = entry.icon;
            // toggled also fires when the exclusive group unchecks a button or setChecked is
            // called, so the icon of the page being left gets its tint back. clicked would miss
            // both cases.
            connect(button, &QPushButton::toggled, button, [button, iconName, roleColor](bool on) {
                button->setIcon(tintedIcon(iconName, on ? themeColor("white") : roleColor));
            });
            const int index = static_cast<int>(i);
            connect(button, &QPushButton::clicked, this, [this, index] { navigate(index); });
            buttons.push_back(button);
        }
        // Never narrower than its longest label: a translated or scaled
        // label is not cut.
        rail->setMinimumWidth(std::max(144, railLayout->minimumSize().width()));
    } catch (...) {
        // The builder may already have moved the list into the unfinished page.
        if (transfers_->parentWidget() != oldHome) {
            // The list has to leave the unfinished tree before that is deleted, or it would be
            // deleted as a child of it. Inserting at the old index puts it back in its former
            // place among its neighbours.
            if (oldLayout && oldIndex >= 0)
                oldLayout->insertWidget(oldIndex, transfers_);
            else
                transfers_->setParent(oldHome);
        }
        transfers_->setHidden(transfersHidden);
        delete splitter;
        throw;
    }
    transfers_->setHidden(transfersHidden);

    if (currentPage_ < 0 || currentPage_ >= stack->count()) currentPage_ = 0;
    stack->setCurrentIndex(currentPage_);
    // Tints the icon through toggled but does not call navigate, which hangs on clicked.
    buttons[static_cast<size_t>(currentPage_)]->setChecked(true);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    // The two sizes share out the default window width of 940; a kept or stored state replaces
    // them just below.
    splitter->setSizes({210, 730});
    if (QSplitterHandle* handle = splitter->handle(1)) handle->setFocusPolicy(Qt::StrongFocus);
    if (!splitterState.isEmpty()) splitter->restoreState(splitterState);

    auto* central = new QStackedWidget;
    central->addWidget(splitter);
    // Taking the old widget out makes this function its owner, so it can be deleted at once. A
    // later findChild from the window then cannot meet a control of the old pages.
    QWidget* old = takeCentralWidget();
    setCentralWidget(central);
    delete old;
    // The toast has a strip of its own below the pages, always there: a
    // message neither moves a control nor lies over one.
    if (!toast_) {
        auto* strip = new QStatusBar;
        strip->setObjectName(QStringLiteral("toast_strip"));
        strip->setSizeGripEnabled(false);
        auto* toast = new StatusToast;
        toast->setObjectName(QStringLiteral("toast"));
        toast->hide();
        QSizePolicy policy = toast->sizePolicy();
        // The hidden toast keeps its room in the strip, so its size is already known when a
        // message has to be fitted.
        policy.setRetainSizeWhenHidden(true);
        toast->setSizePolicy(policy);
        strip->addWidget(toast, 1);
        setStatusBar(strip);
        toast_ = toast;
    }
    // Polishing applies the style's font, on which the measured height depends. Both lines run on
    // each rebuild, since the scale may have changed.
    toast_->ensurePolished();
    statusBar()->setFixedHeight(static_cast<StatusToast*>(toast_)->stripHeight() + 6);
    splitter_ = splitter;
    pageStack_ = stack;
    devicePage_ = devices;
    if (isVisible()) central->show();

    QWidget* focusTarget = nullptr;
    if (!focusName.isEmpty()) {
        // An object name can occur more than once, also on pages that are not current. isVisibleTo
        // skips those but does not mind that the window itself may be hidden; without a match the
        // current page's rail button gets the focus.
        for (QWidget* child : splitter->findChildren<QWidget*>(focusName)) {
            if (child->isVisibleTo(splitter)) {
                focusTarget = child;
                break;
            }
        }
    }
    if (!focusTarget) focusTarget = buttons[static_cast<size_t>(currentPage_)];
    focusTarget->setFocus(Qt::OtherFocusReason);
}

void Window::navigate(int index) {
    const int current = currentPage_;
    // Index 0, the device page, has no leave check. For the others the index is shifted by one:
    // leaving index 3 asks pages_[2].
    if (index != current && current > 0) {
        const Page& page = pages_.at(static_cast<size_t>(current - 1));
        if (page.leaveCheck && !page.leaveCheck(pageStack_->currentWidget())) {
            // The click has already checked the new button, so staying means checking the old one
            // again; the exclusive group unchecks the other. setChecked does not emit clicked, so
            // navigate is not entered again.
            if (auto* group = findChild<QButtonGroup*>()) {
                if (QAbstractButton* button = group->button(current)) button->setChecked(true);
            }
            return;
        }
    }
    currentPage_ = index;
    pageStack_->setCurrentIndex(index);
}

void Window::startServices() {
    if (started_) return;
    // Set before the attempt, so a failed start is not tried again by a later call. The failure
    // goes out through startFailed with the message and the error code, which is empty unless the
    // exception is a velvane::Error.
    started_ = true;
    try {
        facade_->start();
    } catch (const std::exception& error) {
        qCCritical(vluiLog).noquote() << "start failed:" << error.what();
        emit startFailed(QString::fromUtf8(error.what()), QString::fromStdString([&error] {
                             const auto* coded = dynamic_cast<const velvane::Error*>(&error);
                             return coded ? coded->code() : std::string();
                         }()));
        return;
    }
    refreshDiscovery();
    if (devicePage_) guarded([this] { devicePage_->refresh(); });
}

void Window::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    if (painted_) return;
    painted_ = true;
    // The window is on the screen: now the servers, players and discovery
    // start, and the pages show their state as it comes.
    if (deferred_ && !started_) QTimer::singleShot(0, this, [this] { startServices(); });
    // A zero timer lets the paint event return before the work begins. The player is warmed up in
    // either start mode, unlike the start above.
    QTimer::singleShot(0, this, [this] {
        guarded([player = playback_->sharedPlayer()] { player->prewarm(); });
    });
}

void Window::hideTransferList() { transfers_->hide(); }

void Window::closeEvent(QCloseEvent* event) {
    QString action =
        readText(*settings_, settings::windowCloseAction, settings::defaultCloseAction);
    bool remember = false;
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    if (action == QStringLiteral("tray") && !trayAvailable) {
        // Without a tray the stored choice cannot be honoured; ask instead so
        // the window can still be closed.
        showToast(localized("tray_unavailable"));
        action = QStringLiteral("ask");
    }
    if (action == QStringLiteral("ask")) {
        TitledMessageBox box(QMessageBox::Question, windowTitle(), localized("window_close"),
                             QMessageBox::NoButton, this);
        QPushButton* tray = box.addButton(localized("window_tray"), QMessageBox::ActionRole);
        tray->setObjectName(QStringLiteral("window_tray"));
        tray->setEnabled(trayAvailable);
        QPushButton* exitButton = box.addButton(localized("window_exit"), QMessageBox::AcceptRole);
        exitButton->setObjectName(QStringLiteral("window_exit"));
        QPushButton* cancel = box.addButton(QMessageBox::Cancel);
        box.setEscapeButton(cancel);
        box.setDefaultButton(cancel);
        auto* check = new QCheckBox(localized("window_remember"));
        check->setObjectName(QStringLiteral("window_remember"));
        box.setCheckBox(check);
        // exec runs its own event loop, so pollTimer_ keeps firing and events are still handled
        // while the question is open.
        box.exec();
        if (box.clickedButton() == tray && trayAvailable) {
            action = QStringLiteral("tray");
        } else if (box.clickedButton() == exitButton) {
            action = QStringLiteral("exit");
        } else {
            // Cancel, Escape and closing the box end here: the window stays open and nothing is
            // remembered.
            event->ignore();
            return;
        }
        remember = check->isChecked();
    }
    if (remember) {
        settings_->setValue(settings::windowCloseAction, action);
        // The settings key doubles as the combo box's object name. Its signals are blocked while
        // it follows the new choice, so that the change is not taken for one made by the user; a
        // choice it does not list leaves it as it is.
        if (auto* combo = findChild<QComboBox*>(QString::fromLatin1(settings::windowCloseAction))) {
            const int index = combo->findData(action, Qt::UserRole, Qt::MatchExactly);
            const bool blocked = combo->blockSignals(true);
            if (index >= 0) combo->setCurrentIndex(index);
            combo->blockSignals(blocked);
        }
    }
    if (action == QStringLiteral("tray")) {
        hideToTray();
        // Ignoring the event keeps the window from being closed; it is only hidden.
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void Window::showFromTray() {
    showNormal();
    raise();
    activateWindow();
    if (tray_) tray_->hide();
}

void Window::hideToTray() {
    // The tray icon is made on first use and kept; showFromTray merely hides it.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        auto* menu = new QMenu(this);
        QAction* showAction = menu->addAction(QString());
        connect(showAction, &QAction::triggered, this, [this] { showFromTray(); });
        QAction* exitAction = menu->addAction(QString());
        connect(exitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
        tray_->setContextMenu(menu);
        connect(
            tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    showFromTray();
            });
    }
    // The texts are set on each call, not when the menu is made, so they follow a change of
    // language. The first action shows the window and the last one quits, so an action added to
    // the menu belongs between them.
    const QList<QAction*> actions = tray_->contextMenu()->actions();
    actions.first()->setText(localized("window_show"));
    actions.last()->setText(localized("window_exit"));
    tray_->setToolTip(windowTitle());
    tray_->show();
    hide();
}

// Reached through the facade's open_url callback in the receiving role. The result tells the
// caller whether the address was accepted and the desktop took it; on false the user has already
// seen a toast.
bool Window::openWebPage(const std::string& text) {
    const QUrl url = normalizedUrl(QString::fromStdString(text));
    if (!url.isEmpty() && QDesktopServices::openUrl(url)) return true;
    showToast(localized("webpage_open_failed"));
    return false;
}

// ---- Event dispatch -------------------------------------------------------

void Window::pollEvents() {
    const velvane::Json events = facade_->poll();
    // Drained events are gone from the facade: one bad event must not take
    // the rest of the batch (prompts, final file states) with it.
    for (const velvane::Json& event : events) guarded([this, &event] { handle(event); });
}

void Window::handle(const velvane::Json& event) {
    const std::string type = event.at("type").get<std::string>();
    const velvane::Json& data = event.at("data");
    // Playback sees the event before the branches below. If it throws, they are skipped for this
    // event.
    playback_->handle(type, data);
    if (type == "file.status") {
        transfers_->handleStatus(data);
    } else if (type == "storage.batch") {
        const std::string state = data.at("state").get<std::string>();
        const char* key = nullptr;
        if (state == "active") {
            // Only the first file of a batch gives a toast, so a batch of ten shows one and not
            // ten. A state without a key shows nothing and emits no storageFeedback.
            if (data.at("index").get<std::int64_t>() == 0) key = "storage_sent";
        } else if (state == "complete") {
            key = data.at("download").get<bool>() ? "file_complete" : "storage_cast_complete";
        } else if (state == "failed" || state == "timeout" || state == "rejected") {
            key = "storage_failed_files";
        }
        if (key) {
            const QString message = localized(key);
            showToast(message);
            emit storageFeedback(jsonText(data, "batchId"), message);
        }
    } else if (type == "control.completed") {
        if (optionalText(data, "command") == QStringLiteral("OPEN_URL") &&
            !data.at("accepted").get<bool>())
            showToast(localized("webpage_send_failed"));
    } else if (type == "devices.changed") {
        if (devicePage_) devicePage_->refresh();
    } else if (type == "discovery.error") {
        // The code is dumped as JSON, so a number and a text both work; a missing one becomes "?".
        // Because the code is part of the detail, reportFailure shows a toast again when it
        // changes.
        const auto code = data.find("code");
        reportFailure("discovery", "discovery_failed",
                      QStringLiteral("discovery status %1")
                          .arg(QString::fromStdString(code == data.end() ? std::string("?")
                                                                          : code->dump())));
    } else if (type.rfind("transport.", 0) == 0) {
        const QString connection = optionalText(data, "connectionId");
        if (type == "transport.pairing") {
            // A repeated pairing event for the same connection does not open a second prompt.
            if (!prompts_.contains(connection)) showPairingPrompt(connection, data);
        } else if (type == "transport.disconnected") {
            closePairingPrompt(connection);
            showToast(localized(reasonKey(optionalText(data, "reason"))));
        } else if (type == "transport.connected") {
            closePairingPrompt(connection);
            const QString peer = jsonText(data, "peerId");
            const QString name = jsonText(data, "name");
            const QString key = peerNameKey(peer);
            // An empty key means there is no place to store this peer, so neither its name nor its
            // address is written.
            if (!key.isEmpty()) settings_->setValue(key, name);
            if (sending_ && !key.isEmpty()) {
                // The host comes from the event and the port from the facade's record with the
                // same device id. A peer that is not in that list gets no address stored.
                const velvane::Json devices = facade_->devices();
                for (const velvane::Json& device : devices) {
                    if (device.value("deviceId", std::string()) != peer.toStdString()) continue;
                    const QString group = peerAddressGroup(peer);
                    settings_->setValue(group + QStringLiteral("/host"),
                                        jsonText(data, "remoteHost"));
                    settings_->setValue(group + QStringLiteral("/port"),
                                        device.at("port").get<unsigned>());
                    break;
                }
            }
        }
        if (type != "transport.message" && devicePage_) devicePage_->refresh();
    }
}

void Window::showPairingPrompt(const QString& connectionId, const velvane::Json& data) {
    const QString code = jsonText(data, "code");
    const QString name = jsonText(data, "name");
    // The user must see the two-minute prompt, also from the tray.
    if (isHidden() || isMinimized()) showFromTray();
    auto* box = new TitledMessageBox(this);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(localized("pairing_title"));
    box->setTextFormat(Qt::RichText);
    box->setText(pairingMessage(name, !sending_, code, uiScale(*settings_)));
    QPushButton* accept = box->addButton(localized("pairing_accept"), QMessageBox::AcceptRole);
    accept->setObjectName(QStringLiteral("pairing_accept"));
    QPushButton* decline = box->addButton(localized("pairing_decline"), QMessageBox::RejectRole);
    decline->setObjectName(QStringLiteral("pairing_decline"));
    // Enter and Escape both decline, so pairing takes a deliberate choice of the other button.
    box->setDefaultButton(decline);
    box->setEscapeButton(decline);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    prompts_.insert(connectionId, box);
    // connectionId is captured by value because the event's data is gone when the user answers.
    // Anything but the accept button, closing the box included, counts as a refusal.
    connect(box, &QMessageBox::finished, this, [this, box, accept, connectionId] {
        prompts_.remove(connectionId);
        const bool accepted = box->clickedButton() == accept;
        guarded([this, connectionId, accepted] {
            facade_->confirm_pairing(connectionId.toStdString(), accepted);
        });
    });
    // open returns at once, so the remaining events of the batch are handled while the prompt
    // waits; the answer arrives through finished.
    box->open();
}

void Window::closePairingPrompt(const QString& connectionId) {
    const auto found = prompts_.find(connectionId);
    if (found == prompts_.end()) return;
    QPointer<QMessageBox> box = found.value();
    prompts_.erase(found);
    if (box) {
        // close emits finished, and the slot would then answer a pairing that is already settled.
        // Cutting the connection first closes the box without telling the facade anything.
        box->disconnect(this);
        box->close();
    }
}

QMessageBox* Window::pairingPrompt(const QString& connectionId) const {
    return prompts_.value(connectionId).data();
}

void Window::showToast(const QString& text) {
    // The log gets the message even when there is no toast yet.
    qCInfo(vluiLog).noquote() << text;
    if (!toast_) return;
    static_cast<StatusToast*>(toast_)->setMessage(text);
    toast_->show();
    // Restarts the running time, so a message that replaces another also stays for the full 3.5
    // seconds.
    toastTimer_.start(3500);
}

QString Window::toastText() const {
    return toast_ ? static_cast<StatusToast*>(toast_)->message() : QString();
}

bool Window::toastVisible() const { return toast_ && toast_->isVisibleTo(this); }

void Window::refreshDiscovery() {
    try {
        facade_->refresh_discovery();
        // A success forgets the last cause, so the same failure is shown again if it comes back
        // later.
        failures_.remove(QStringLiteral("discovery"));
    } catch (const std::exception& error) {
        reportFailure("discovery", "discovery_failed", QString::fromUtf8(error.what()));
    }
}

void Window::reportFailure(const char* area, const char* key, const QString& detail) {
    const QString name = QString::fromLatin1(area);
    qCWarning(vluiLog).noquote() << name << "failed:" << detail;
    // The same cause again (the next refresh, the next start) is in the log
    // only: the user already knows.
    const auto known = failures_.constFind(name);
    if (known != failures_.constEnd() && known.value() == detail) return;
    // Only the latest detail is kept for each area: the causes A, A, B give two toasts, while A,
    // B, A give three.
    failures_.insert(name, detail);
    showToast(localized(key));
}

// Steps that the action finished before it threw stay done; only the rest is skipped. An exception
// not derived from std::exception passes through.
bool Window::guarded(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        showToast(QString::fromUtf8(error.what()));
        return false;
    }
}

// Missing capture is reported before a missing connection, so a user without it is not told to
// connect first. A status without "cast" passes that test, while one without "phase" counts as not
// connected.
bool Window::canStartCast(const velvane::Json& status, bool audio) {
    const auto cast = status.find("cast");
    if (cast != status.end() && cast->is_object() &&
        cast->value("state", std::string()) == "unavailable") {
        QString text = localized("cast_capture_unsupported");
        text.replace(QStringLiteral("{0}"), localized(audio ? "audio_forward" : "vlp_cast_start"));
        showToast(text);
        return false;
    }
    if (status.value("phase", std::string()) == "connected") return true;
    showToast(localized("connect_first"));
    return false;
}

}  // namespace vlui
