/*
 * Joins the core, the media and file services, the receivers and the capture backend into one
 * object that callers command directly and drive through poll. Requests go down as JSON envelopes
 * through Impl::call; poll drains what the transport received, updates the session, hands messages
 * to the services and returns the records together with events made here. start builds the
 * services on a new core, and stop or a failed start takes them down with the core last. A command
 * sent to the peer waits in pending until an ack, its deadline or the end of the link completes
 * it. The connection and session ids decide which messages count, and the media, play and stream
 * ids tie later answers to the item they concern.
 */
#include "facade/application.hpp"

// Lock order: storage_mutex, then mutex, then the core's own mutex (inside
// Core::handle). Everything in Impl below `mutex` in the member list and the
// services above it are guarded by `mutex`; options, device and lock are set
// in the constructor and changed only under `mutex` afterwards.

#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "playback/playback_controller.hpp"
#include "core/clock.hpp"
#include "core/control_packet.hpp"
#include "facade/core.hpp"
#include "core/error.hpp"
#include "core/media_types.hpp"
#include "core/random_hex.hpp"
#include "core/utf8_path.hpp"
#include "files/file_exchange.hpp"
#include "files/media_storage_route.hpp"
#include "files/remote_download.hpp"
#include "files/remote_storage_tasks.hpp"
#include "files/storage.hpp"
#include "media/media_publisher.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "player/player.hpp"
#include "receivers/airplay_adapter.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/dlna_adapter.hpp"
#include "receivers/dlna_receiver.hpp"
#include "receivers/mirror_playback.hpp"
#include "transport/discovery.hpp"

namespace velvane::desktop {

namespace {

// send_control compares the size of pending with this before it adds: with 31 waiting the next
// command goes out, with 32 it is refused as BUSY.
constexpr std::size_t kMaxPending = 32;
// Two below kMaxPending because starting a screen cast can send two commands, CAST_STOP for the
// old stream and CAST_START for the new one. From 29 waiting they bring the count to 31, so
// neither of them meets the limit halfway through.
constexpr std::size_t kMaxPendingScreenCast = 30;
// Counted from the moment of sending. Expiry is noticed by poll, so the TIMEOUT event comes with
// the first poll at or after the deadline.
constexpr auto kCommandDeadline = std::chrono::seconds(10);

// These put a new item on the player. execute_peer_command takes the player back from AirPlay and
// DLNA before running one, and ends a running cast once it is accepted.
bool is_media_command(const std::string& type) {
    return type == "LOAD" || type == "OPEN_STREAM" || type == "LOAD_REMOTE";
}

// poll compares this object as a whole with the last one it reported, so a field added here is
// both shown to the interface and able to trigger "cast.changed".
Json cast_status_to_json(const CastStatus& s) {
    return Json{{"state", s.state},
                {"streamId", s.streamId},
                {"mode", s.mode},
                {"width", s.width},
                {"height", s.height},
                {"codec", s.codec},
                {"frames", s.frames},
                {"bytes", s.bytes},
                {"error", s.error},
                {"fps", s.fps},
                {"decodedFps", s.decodedFps},
                {"bitrate", s.bitrate},
                {"targetId", s.targetId},
                {"captureBackend", s.captureBackend},
                {"captureFallbackReason", s.captureFallbackReason},
                {"captureFpsLimit", s.captureFpsLimit},
                {"decoderBackend", s.decoderBackend},
                {"audioOnly", s.audioOnly},
                {"audioState", s.audioState},
                {"audioError", s.audioError},
                {"audioPackets", s.audioPackets},
                {"audioFrames", s.audioFrames},
                {"audioNonSilentFrames", s.audioNonSilentFrames}};
}

// The copy handed to the interface never carries a storage endpoint. Reads
// nothing of a body before knowing it is a command object, so a malformed
// body of any link cannot make it throw.
void redact_storage(Json& record) noexcept {
    try {
        if (!record.is_object()) return;
        const auto type = record.find("type");
        // A type that is not a string simply compares unequal to the text, so no separate check is
        // needed here.
        if (type == record.end() || *type != "transport.message") return;
        const auto data = record.find("data");
        if (data == record.end() || !data->is_object()) return;
        const auto body = data->find("body");
        if (body == data->end() || !body->is_object()) return;
        const auto kind = body->find("kind");
        if (kind == body->end() || !kind->is_string() || *kind != "command") return;
        const auto packet = body->find("packet");
        if (packet == body->end() || !packet->is_object()) return;
        const auto payload = packet->find("payload");
        if (payload == packet->end() || !payload->is_object()) return;
        // The iterator points into the record itself, not a copy, so writing through it changes
        // what poll is about to hand out.
        const auto storage = payload->find("storage");
        if (storage == payload->end()) return;
        *storage = Json{{"redacted", true}};
    } catch (...) {
        // Only allocation can fail here; the record is then handed out as is.
    }
}

}  // namespace

// Runs one step of a sequence whose later steps must run whatever this one
// reports; keeps the first failure in `first` when given.
template <class Step>
void run_guarded(Step&& step, std::exception_ptr* first = nullptr) noexcept {
    try {
        step();
    } catch (...) {
        // With steps A, B and C where B and C throw, B's exception is stored and C's is dropped.
        // The slot is shared by the whole sequence and the caller decides when to rethrow.
        if (first != nullptr && !*first) *first = std::current_exception();
    }
}

// One command sent to the peer and not yet answered; the map holding it uses the request id as
// key.
struct PendingCommand {
    std::string command;
    SteadyTime deadline;
    // The item to withdraw when the command ends. cast_media fills it in for a LOAD, which uses it
    // on refusal or timeout; a STOP carries the item published when it was sent and uses it on
    // acceptance. Otherwise it is empty, which release_media ignores.
    std::string mediaId;
};

struct Application::Impl {
    // Declaration order matters: members are destroyed in reverse, so the
    // services go before the core and the core before the lock.
    Options options;
    // Holds role, channel, deviceId and name as in device.json. is_sender and is_receiver read the
    // role from here, so the constructor must fill it before they are used.
    Json device;
    // Held for the life of this object, also while it is stopped, so a second application on the
    // same directory gets DIRECTORY_BUSY.
    std::unique_ptr<platform::LockFile> lock;
    // Null while stopped. NOT_STARTED in call and ALREADY_STARTED in start both depend on this
    // pointer.
    std::unique_ptr<Core> core;
    // Shared with the file exchange, so resetting this pointer alone may not destroy the
    // publisher.
    std::shared_ptr<MediaPublisher> publisher;
    // The item from cast_media that the peer was last told to load. Empty after a stream or a
    // screen cast took its place.
    std::string published_media_id;
    std::unique_ptr<FileExchange> file_exchange;
    std::unique_ptr<RemoteStorageTasks> remote_tasks;
    std::unique_ptr<Discovery> discovery;
    // Exists in a receiver that was given a player; a null check on it stands for both conditions.
    std::unique_ptr<PlaybackController> executor;
    std::unique_ptr<DlnaAdapter> dlna_adapter;
    std::unique_ptr<AirPlayAdapter> airplay_adapter;
    std::map<std::string, PendingCommand> pending;
    std::string current_media_id;
    // Together with current_media_id this selects the player reports that are passed on. While it
    // is empty, none are.
    std::string current_play_id;
    // The stream now running: the one being captured on the sender, the one being played on a
    // receiver.
    std::string cast_stream_id;
    // Request id of the CAST_START behind the running capture, so that its refusal or timeout can
    // end that capture.
    std::string cast_request_id;
    // The data of the last "transport.connected" record, from which casts take the remote host and
    // fingerprint. An empty object means no session.
    Json session_record = Json::object();
    // Reset to an empty object whenever a cast ends. A real status has at least a state, so the
    // next poll finds a difference and reports it.
    Json last_cast_status = Json::object();
    std::mutex mutex;
    std::mutex storage_mutex;  // the sending role's storage operations
    std::string connection_id;
    std::string session_id;
    std::uint32_t control_port = 0;
    // Not reset by stop, so request ids do not repeat when the same object is started again.
    std::uint64_t request_counter = 0;
    // Result of a poll that failed after draining the transport; the next
    // poll hands it out alone.
    std::optional<Json> kept_poll_result;

    Impl(int role, Options moved_options);
    ~Impl();

    bool is_sender() const { return device.at("role") == "src"; }
    bool is_receiver() const { return device.at("role") == "dst"; }
    std::filesystem::path identity_directory() const { return options.directory / "identity"; }

    void save_device(const Json& record);
    Json call(const std::string& op, const Json& args);
    Json::object_t::size_type pending_count() const { return pending.size(); }

    void undo_start();
    void reset_cast();
    void complete_command(Json& events, const std::string& reason);
    void release_media(const std::string& media_id);
    void drop_link_work();
    bool execute_peer_command(const Json& packet);
    void take_over(bool from_dlna);
    Json cast_status_json();
    std::string send_control(const std::string& type, const Json& payload);

    void on_connected(const Json& data, Json& events);
    void on_disconnected(Json& events);
    void on_message(const Json& data, Json& events);
};

// ---------------------------------------------------------------------------
// Directory and device record

Application::Impl::Impl(int role, Options moved_options) : options(std::move(moved_options)) {
    // The option checks come before the first access to the disk, so a refused configuration
    // creates no directory and no lock file.
    options.cast.validate("media");
    // With both receivers configured this branch covers DLNA too: it asks for the same role and
    // player, and for a mirror besides.
    if (options.airplay) {
        if (role != 1 || !options.player || !options.mirror) {
            throw Error("INVALID_ARGUMENT",
                        "AirPlay requires receiver, player and mirror backends");
        }
    } else if (options.dlna) {
        if (role != 1 || !options.player) {
            throw Error("INVALID_ARGUMENT", "DLNA requires a receiver with a player");
        }
    }
    if (options.directory.empty()) {
        throw Error("INVALID_ARGUMENT", "A private application directory is required");
    }
    // JSON text cannot carry other bytes; refuse them here rather than deep
    // inside start or a transfer.
    utf8_path(options.directory);
    if (!options.receive_directory.empty() &&
        !platform::is_valid_utf8(options.receive_directory.native())) {
        throw Error("INVALID_ARGUMENT", "Invalid receive directory");
    }
    // Made absolute once, so a later change of the working directory does not move the device
    // record or the identity folder.
    options.directory = std::filesystem::absolute(options.directory);
    if (!std::filesystem::exists(options.directory)) {
        platform::create_private_directory(options.directory);
    }
    // Taken before the device record is looked at, so two programs started together on an empty
    // directory cannot both create an identity.
    try {
        lock = std::make_unique<platform::LockFile>(options.directory / "application.lock");
    } catch (const std::system_error& error) {
        // This code means that somebody else holds the lock. Other failures, such as missing
        // permission, are reported as CONFIG_IO.
        if (error.code() == std::errc::resource_unavailable_try_again) {
            throw Error("DIRECTORY_BUSY", "Application directory is already in use");
        }
        throw Error("CONFIG_IO", "Cannot open application lock");
    }
    const std::string role_text = role == 0 ? "src" : "dst";
    const std::string channel_text = options.files ? "files" : "cast";
    if (options.files && role != 0) {
        throw Error("WRONG_ROLE", "File exchange requires the sender role");
    }
    const auto record_path = options.directory / "device.json";
    std::error_code ignored;
    // symlink_status looks at the entry itself. A link whose target is gone therefore counts as
    // present and fails while being parsed, instead of being taken for a first start and replaced
    // by a new identity.
    if (std::filesystem::symlink_status(record_path, ignored).type() !=
            std::filesystem::file_type::not_found &&
        std::filesystem::symlink_status(record_path, ignored).type() !=
            std::filesystem::file_type::none) {
        // The first JSON value of the file; whatever follows it is ignored.
        std::ifstream in(record_path);
        Json stored;
        in >> stored;
        if (stored.at("role") != role_text) {
            throw Error("WRONG_ROLE", "Use a separate application directory for each role");
        }
        // A record without a channel counts as a cast record.
        const std::string channel =
            stored.contains("channel") ? stored.at("channel").get<std::string>() : "cast";
        if (channel != channel_text) {
            throw Error("WRONG_CHANNEL", "Use a separate directory for each channel");
        }
        // Called for their checks; the returned strings are dropped and the values stay in the
        // record.
        read_string(stored, "deviceId", 128);
        read_string(stored, "name", 250);
        device = std::move(stored);
    } else {
        // The device id is drawn once and read back from the file on later starts. An empty name
        // option gives "Velvane-src" or "Velvane-dst".
        Json fresh{{"role", role_text},
                   {"channel", channel_text},
                   {"deviceId", random_hex(16)},
                   {"name", options.name.empty() ? "Velvane-" + role_text : options.name}};
        // Checked before the file is written; otherwise a bad name would leave a record that the
        // next construction refuses to read.
        read_string(fresh, "name", 250);
        save_device(fresh);
        device = std::move(fresh);
    }
}

// The adapters go first because their callbacks and the player belong to members that are still
// whole here. The remaining services then fall in reverse order of declaration, which frees the
// directory lock after the core is gone.
Application::Impl::~Impl() {
    airplay_adapter.reset();
    dlna_adapter.reset();
    try {
        reset_cast();
    } catch (...) {
        // Tear-down goes on whatever a receiver reports.
    }
}

void Application::Impl::save_device(const Json& record) {
    const std::string text = record.dump(2) + "\n";
    try {
        // A false result means the new file is in place and just the folder sync failed, so it is
        // logged and the save counts as done.
        if (!platform::write_file_atomically(options.directory / "device.json", text, 0644)) {
            spdlog::warn("Device record saved, but its folder could not be synced");
        }
    } catch (const std::filesystem::filesystem_error&) {
        // filesystem_error derives from system_error, so it has to be caught first to pass through
        // unchanged; the clause below turns the rest into CONFIG_IO.
        throw;
    } catch (const std::system_error&) {
        throw Error("CONFIG_IO", "Cannot save device identity");
    }
}

// ---------------------------------------------------------------------------
// Requests to the core

Json Application::Impl::call(const std::string& op, const Json& args) {
    // The caller holds mutex, which also guards the counter below. A successful answer returns the
    // core's "data"; a failed one becomes an Error with the core's own code and message.
    if (!core) throw Error("NOT_STARTED", "Start the application first");
    const std::string request_id = std::to_string(++request_counter);
    Json envelope{{"requestId", request_id}, {"op", op}, {"args", args}};
    std::string text = envelope.dump();
    // The envelope of "server.start" carries the private key: both copies
    // made here are wiped once the core has it.
    struct Scrub {
        // References, so the destructor wipes the caller's two originals and not copies of them.
        Json& envelope;
        std::string& text;
        // Being a destructor, this also runs when the core or the parser throws. The volatile
        // pointers keep the compiler from dropping writes to memory that is about to be released.
        ~Scrub() {
            volatile char* bytes = text.data();
            for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
            auto& a = envelope["args"];
            for (const char* key : {"privateKeyPem", "certificatePem"}) {
                if (a.is_object() && a.contains(key) && a[key].is_string()) {
                    // get_ref reaches the string stored inside the envelope, where get would
                    // return a fresh copy and leave the original unwiped.
                    auto& secret = a[key].get_ref<std::string&>();
                    volatile char* s = secret.data();
                    for (std::size_t i = 0; i < secret.size(); ++i) s[i] = 0;
                }
            }
        }
    } scrub{envelope, text};
    // Poll and media-read answers exceed the 64 KiB limit of parse_json.
    const Json response = Json::parse(core->handle(text));
    if (response.at("ok").get<bool>()) return response.at("data");
    const auto& error = response.at("error");
    throw Error(error.at("code").get<std::string>(), error.at("message").get<std::string>());
}

// ---------------------------------------------------------------------------
// Lifecycle

Application::Application(int role, Options options)
    : impl_(std::make_unique<Impl>(role, std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Application::~Application() = default;

// Runs under the mutex start already holds. It leaves the session fields alone, since no poll can
// have opened a session during the failed start. The core goes last because the services send
// their requests through it.
void Application::Impl::undo_start() {
    airplay_adapter.reset();
    dlna_adapter.reset();
    executor.reset();
    discovery.reset();
    remote_tasks.reset();
    file_exchange.reset();
    publisher.reset();
    published_media_id.clear();
    core.reset();
    control_port = 0;
}

Json Application::start() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (s.core) throw Error("ALREADY_STARTED", "Application is already started");
    const auto identity = s.identity_directory();
    platform::create_private_directory(identity);
    // If the constructor throws, the pointer stays null and nothing has to be undone, which is why
    // this stands outside the try block.
    s.core = std::make_unique<Core>(s.device);
    try {
        // Bind address and port are passed on when the options set them, and otherwise left for
        // the core to settle.
        Json args{{"directory", utf8_path(identity)}};
        if (!s.options.bind.empty()) args["bind"] = s.options.bind;
        if (s.options.port) args["port"] = *s.options.port;
        const Json started = s.call("transport.start", args);
        // Taken from the answer, not the options, because the port may have been left open.
        // Discovery and status use this value.
        s.control_port = started.at("port").get<std::uint32_t>();

        // Takes no lock: methods here call the services with mutex held, and one thread cannot
        // lock a std::mutex twice. The reference stays valid because the services are destroyed
        // before Impl.
        auto forward = [&s](const std::string& op, const Json& a) { return s.call(op, a); };
        s.publisher = std::make_shared<MediaPublisher>(forward, s.options);
        // Remote-storage items are read by this program itself: the player's
        // reader through the storage route, FILE_REMOTE items by downloads.
        install_media_storage_route();
        FileExchangeSettings exchange_settings;
        exchange_settings.start_remote_download = &start_remote_download;
        // Built after the publisher, which it is given, and with a callback through which peer
        // commands come back into execute_peer_command.
        s.file_exchange = std::make_unique<FileExchange>(
            forward, s.options, [&s](const Json& packet) { return s.execute_peer_command(packet); },
            s.publisher, std::move(exchange_settings));
        s.remote_tasks = std::make_unique<RemoteStorageTasks>(forward);
        if (s.options.player && s.is_receiver()) {
            s.executor = std::make_unique<PlaybackController>(forward, s.options.player);
        }
        if (s.options.dlna) {
            s.dlna_adapter = std::make_unique<DlnaAdapter>(s.options.dlna, s.options.player,
                                                           [&s] { s.take_over(true); });
            s.dlna_adapter->start(s.device.at("name").get<std::string>(),
                                  s.device.at("deviceId").get<std::string>());
        }
        if (s.options.airplay) {
            s.airplay_adapter =
                std::make_unique<AirPlayAdapter>(s.options.airplay, s.options.player,
                                                 s.options.mirror, [&s] { s.take_over(false); });
            AirPlayConfig config;
            config.name = s.device.at("name").get<std::string>();
            config.deviceId = s.device.at("deviceId").get<std::string>();
            config.directory = s.options.directory;
            // A height of 1080 gives 1920 by 1080; any other height gets a width of 1280, which
            // for 720 is again 16:9.
            config.width = s.options.cast.height == 1080 ? 1920 : 1280;
            config.height = s.options.cast.height;
            config.maxFps = s.options.cast.fps;
            config.hevc = s.options.cast.codec != 1;
            s.airplay_adapter->start(std::move(config));
        }
        // Made last because it needs the control port, and so that a receiver that fails to start
        // ends the call before discovery exists.
        if (s.options.discovery) {
            s.discovery = make_discovery(s.device, static_cast<std::uint16_t>(s.control_port),
                                         s.options.files);
        }
        // A port of 0 tells the caller that the receiver in question is not configured.
        return Json{
            {"device", s.device},
            {"port", s.control_port},
            {"dlnaPort", s.dlna_adapter ? s.dlna_adapter->status().at("port") : Json(0)},
            {"airplayPort", s.airplay_adapter ? s.airplay_adapter->status().at("port") : Json(0)}};
    } catch (...) {
        // Brings the object back to stopped, so the caller can try start again without getting
        // ALREADY_STARTED.
        s.undo_start();
        throw;
    }
}

// Also works on an application that was not started, where the resets and clears find nothing to
// do. After it, start can be called again on the same object.
void Application::stop() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    s.airplay_adapter.reset();
    s.dlna_adapter.reset();
    // As in the destructor: a receiver that reports a failure while it stops
    // must not keep the rest of the services running.
    run_guarded([&] {
        if (s.options.cast_receiver) s.options.cast_receiver->stop();
    });
    run_guarded([&] {
        if (s.options.capture) s.options.capture->stop();
    });
    s.cast_request_id.clear();
    s.cast_stream_id.clear();
    s.last_cast_status = Json::object();
    s.session_record = Json::object();
    // The services go before the core, since their way to it is call, which needs s.core.
    s.executor.reset();
    s.discovery.reset();
    s.remote_tasks.reset();
    s.file_exchange.reset();
    s.publisher.reset();
    s.published_media_id.clear();
    s.core.reset();
    s.connection_id.clear();
    s.session_id.clear();
    s.control_port = 0;
    // Dropped without "control.completed" events: once the core is gone poll returns an empty
    // array and could not deliver them.
    s.pending.clear();
    s.current_media_id.clear();
    s.current_play_id.clear();
    // Otherwise the first poll after a restart would hand out records of the previous run.
    s.kept_poll_result.reset();
}

Json Application::identity() {
    // Works before start too, since the constructor loads the record. The caller gets a copy.
    std::lock_guard guard(impl_->mutex);
    return impl_->device;
}

void Application::set_cast_settings(const CastSettings& settings) {
    settings.validate("media");
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (!s.is_receiver()) throw Error("WRONG_ROLE", "Receive settings require a receiver");
    // AirPlay is given the new settings at once. A cast sent by the peer copies them when it
    // starts, so they count from the next CAST_START on.
    s.options.cast = settings;
    if (s.airplay_adapter) s.airplay_adapter->apply_settings(settings);
}

void Application::set_receive_directory(const std::filesystem::path& directory) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    std::error_code error;
    // The error-code overload turns a path that cannot be examined into a plain "not a directory"
    // instead of an exception of another type.
    if (directory.empty() || !std::filesystem::is_directory(directory, error) ||
        !platform::is_valid_utf8(directory.native())) {
        throw Error("INVALID_ARGUMENT", "Invalid receive directory");
    }
    const auto absolute = std::filesystem::absolute(directory);
    // Checked again because a relative path now has the working directory in front, whose bytes
    // the first test did not see.
    if (!platform::is_valid_utf8(absolute.native())) {
        throw Error("INVALID_ARGUMENT", "Invalid receive directory");
    }
    // The exchange is told first, so if it throws the stored option still matches what is in use.
    if (s.file_exchange) s.file_exchange->set_receive_directory(absolute);
    s.options.receive_directory = absolute;
}

CastFrame Application::take_cast_frame() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // A running AirPlay mirror takes precedence over the cast receiver, as in cast_status_json, so
    // picture and status agree. A status without "kind" counts as no mirror, and with no source at
    // all the frame is empty.
    if (s.airplay_adapter && s.options.mirror &&
        s.airplay_adapter->status().value("kind", Json("")) == "mirror") {
        return s.options.mirror->take_frame();
    }
    if (s.options.cast_receiver) return s.options.cast_receiver->take_frame();
    return CastFrame{};
}

void Application::cancel_transfers() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // Stands for remote_tasks as well: start creates both in the same run, and stop drops both
    // under this mutex.
    if (!s.file_exchange) throw Error("NOT_STARTED", "Start the application first");
    s.remote_tasks->cancel();
    s.file_exchange->cancel();
}

void Application::refresh_discovery() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (!s.core) throw Error("NOT_STARTED", "Start the application first");
    // Built completely before the old one is replaced, so a failure leaves the running discovery
    // in place.
    auto fresh =
        make_discovery(s.device, static_cast<std::uint16_t>(s.control_port), s.options.files);
    s.discovery = std::move(fresh);
}

// Runs when one of the two receivers claims the player. It changes guarded fields without locking,
// so it must be invoked with mutex already held. The link to the peer stays open.
void Application::Impl::take_over(bool from_dlna) {
    if (from_dlna) {
        if (airplay_adapter) airplay_adapter->release();
    } else {
        if (dlna_adapter) dlna_adapter->release();
    }
    if (options.cast_receiver) options.cast_receiver->stop();
    if (options.capture) options.capture->stop();
    cast_request_id.clear();
    cast_stream_id.clear();
    last_cast_status = Json::object();
    if (executor) {
        executor->reset();
        // The session goes on, so the controller is attached again with the same record and can
        // take the peer's next command.
        if (!session_record.empty()) executor->attach(session_record);
    }
}

// ---------------------------------------------------------------------------
// Peer commands

void Application::Impl::reset_cast() {
    // Stops both directions because an application may hold either backend. The peer is not told:
    // where it has to know, the caller sends CAST_STOP first, while cast_stream_id is still set.
    if (options.cast_receiver) options.cast_receiver->stop();
    if (options.capture) options.capture->stop();
    cast_request_id.clear();
    cast_stream_id.clear();
    last_cast_status = Json::object();
}

// Called back by the file exchange for a peer's command. False means this device declines it; a
// malformed packet throws instead. A declined CAST_START leaves whatever is playing untouched.
bool Application::Impl::execute_peer_command(const Json& packet) {
    const auto type = packet.at("type").get<std::string>();
    const bool plain_receiver = is_receiver() && !options.files;
    if (type == "OPEN_URL") {
        validate_control_packet(packet);
        if (!plain_receiver || !options.open_url) return false;
        const auto url = read_string(packet.at("payload"), "url", 4096);
        return options.open_url(url);
    }
    // The answer just says whether this device takes remote files; the download is not run here.
    if (type == "FILE_REMOTE") return plain_receiver;
    if (type == "STORAGE_PROBE") {
        if (!plain_receiver) return false;
        // Answers whether the protocol is known, without contacting any storage.
        return is_storage_protocol(packet.at("payload").at("protocol").get<std::string>());
    }
    if (type == "CAST_START" || type == "CAST_STOP") {
        if (!options.cast_receiver || !is_receiver() || session_id.empty()) return false;
        validate_control_packet(packet);
        const auto& payload = packet.at("payload");
        const auto stream_id = read_string(payload, "streamId", 128);
        if (type == "CAST_STOP") {
            // A stop may arrive late. If stream A was already replaced by B, a CAST_STOP for A is
            // accepted, since A is indeed over, and B plays on.
            if (stream_id == cast_stream_id) reset_cast();
            return true;
        }
        const auto mode = payload.at("mode").get<std::string>();
        if (!options.cast_receiver->supports(mode)) return false;
        // Must match the "mediaVersion" start_screen_cast sends: 3 for "media" and 1 for other
        // modes. Change both together, or casts are declined.
        const std::int64_t expected_version = mode == "media" ? 3 : 1;
        if (read_integer(payload, "mediaVersion", 1000) !=
            static_cast<std::uint64_t>(expected_version)) {
            return false;
        }
        CastSource source;
        source.mode = mode;
        source.streamId = stream_id;
        // The limit of 65535 makes the later cast to 16 bits lossless.
        const auto port = read_integer(payload, "port", 65535);
        source.sessionId = session_id;
        // Host and fingerprint come from the link's own record, not from the packet, so the stream
        // is fetched from the machine this session is with.
        source.remoteHost = session_record.at("remoteHost").get<std::string>();
        source.fingerprint = session_record.at("fingerprint").get<std::string>();
        source.identityFile = options.directory / "identity" / "identity.pem";
        source.port = static_cast<std::uint16_t>(port);
        // Picture settings are this receiver's own choice. From the packet comes just the
        // audio-only flag, set below.
        source.settings = options.cast;
        const bool audio_only =
            payload.contains("audioOnly") && payload.at("audioOnly").get<bool>();
        source.settings.audio_only = audio_only;
        if (audio_only) {
            const auto audio_version =
                payload.contains("audioVersion") ? read_integer(payload, "audioVersion", 1000) : 0;
            // A missing "audioVersion" was read as 0 and is therefore declined along with unknown
            // versions.
            if (audio_version != 1) return false;
        }
        // The checks that can decline the cast lie above this point. From here on the player is
        // cleared for the new stream: adapters first, then the old cast, then the player
        // controller.
        if (airplay_adapter) airplay_adapter->release();
        if (dlna_adapter) dlna_adapter->release();
        reset_cast();
        if (executor) {
            executor->reset();
            executor->attach(session_record);
        }
        options.cast_receiver->start(source);
        // Set after a successful start and after reset_cast, which clears it. If start throws, no
        // stream is recorded as running.
        cast_stream_id = stream_id;
        return true;
    }
    if (!executor) return false;
    const bool media = is_media_command(type);
    // The controller and both adapters work on the same player, so the adapters have to let go
    // before the controller loads anything.
    if (media) {
        validate_control_packet(packet);
        if (airplay_adapter) airplay_adapter->release();
        if (dlna_adapter) dlna_adapter->release();
    }
    const bool accepted = executor->execute(packet);
    // The cast ends after acceptance, so a LOAD the controller declines does not interrupt a
    // running picture.
    if (accepted && media) reset_cast();
    return accepted;
}

// ---------------------------------------------------------------------------
// Event pump

void Application::Impl::complete_command(Json& events, const std::string& reason) {
    // Taken out first: a command completes once, even if the events below
    // cannot all be recorded.
    const auto completed = std::move(pending);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    pending.clear();
    // The entries' media ids are not used here: drop_link_work, which follows in both callers,
    // withdraws whatever is published.
    for (const auto& [request_id, entry] : completed) {
        events.push_back(Json{{"type", "control.completed"},
                              {"data",
                               {{"requestId", request_id},
                                {"command", entry.command},
                                {"accepted", false},
                                {"reason", reason}}}});
    }
}

void Application::Impl::release_media(const std::string& media_id) {
    if (media_id.empty()) return;
    publisher->unpublish(media_id);
    // A late refusal of item A must not make the application forget item B published since: A is
    // withdrawn and published_media_id stays B.
    if (published_media_id == media_id) published_media_id.clear();
}

// Every controller drops the work of the link that ended or was replaced.
// Each step runs whatever an earlier one reported; the first failure is
// rethrown at the end.
void Application::Impl::drop_link_work() {
    std::exception_ptr first;
    run_guarded([&] {
        if (executor) executor->reset();
    }, &first);
    run_guarded([&] { remote_tasks->cancel_all(); }, &first);
    run_guarded([&] { file_exchange->on_disconnected(); }, &first);
    run_guarded([&] { publisher->unpublish_all(); }, &first);
    published_media_id.clear();
    current_media_id.clear();
    current_play_id.clear();
    if (first) std::rethrow_exception(first);
}

// Clears what the previous link left before the new one is set up, and does so even when there was
// none. If any step throws, poll clears the ids and closes the new link.
void Application::Impl::on_connected(const Json& data, Json& events) {
    if (airplay_adapter) airplay_adapter->release();
    if (dlna_adapter) dlna_adapter->release();
    reset_cast();
    session_record = data;
    complete_command(events, "REPLACED");
    drop_link_work();
    // The core refuses "session.attach" with SESSION_BUSY while a session is open, so the close
    // has to come first; without a session it changes nothing.
    call("session.close", Json::object());
    call("session.attach",
         Json{{"peerId", data.at("peerId")}, {"sessionId", data.at("sessionId")}});
    // Set after the core accepted the session. Until then poll finds no match for messages of the
    // new link and passes them by.
    connection_id = data.at("connectionId").get<std::string>();
    session_id = data.at("sessionId").get<std::string>();
    // Comes after drop_link_work, which would otherwise undo the session just given to the
    // services.
    publisher->set_session(data);
    file_exchange->set_session(data);
    remote_tasks->set_session(data);
    if (executor) executor->attach(data);
}

// Every step runs under its own guard: a failing neighbour must not leave
// the ended session with its download, its ".part" file or its media
// grants, which "session.close" and the media withdrawal (in
// drop_link_work) end. The first failure is rethrown at the end.
void Application::Impl::on_disconnected(Json& events) {
    std::exception_ptr first;
    run_guarded([&] { reset_cast(); }, &first);
    session_record = Json::object();
    run_guarded([&] { complete_command(events, "DISCONNECTED"); }, &first);
    run_guarded([&] { drop_link_work(); }, &first);
    // From here on late messages of the ended link no longer match, and send_control answers
    // NOT_CONNECTED.
    connection_id.clear();
    session_id.clear();
    run_guarded([&] { call("session.close", Json::object()); }, &first);
    if (first) std::rethrow_exception(first);
}

void Application::Impl::on_message(const Json& data, Json& events) {
    const auto& body = data.at("body");
    const auto kind = read_string(body, "kind", 32);
    // poll has compared the ids of the transport record; this compares the one the peer wrote into
    // the body. A missing id counts as a different session.
    const auto same_session = [&] {
        const auto found = body.find("sessionId");
        return found != body.end() && *found == session_id;
    };
    if (kind == "ack" && same_session()) {
        const auto request_id = read_string(body, "requestId", 128);
        const auto entry = pending.find(request_id);
        // An ack for a command that already timed out finds no entry and is ignored, so one
        // command does not get two results.
        if (entry != pending.end()) {
            const bool ok = body.at("ok").get<bool>();
            // The entry leaves first: a follow-up step that throws must not
            // let the same command complete a second time later.
            const PendingCommand completed = std::move(entry->second);
            pending.erase(entry);
            events.push_back(Json{{"type", "control.completed"},
                                  {"data",
                                   {{"requestId", request_id},
                                    {"command", completed.command},
                                    {"accepted", ok}}}});
            // The peer declined the screen cast, so the capture behind it is stopped.
            if (request_id == cast_request_id && !ok) reset_cast();
            // A declined LOAD or an accepted STOP means the peer no longer needs the item. After a
            // declined STOP it stays published, because the player may still be reading it.
            if ((completed.command == "LOAD" && !ok) || (completed.command == "STOP" && ok)) {
                release_media(completed.mediaId);
            }
        }
    } else if (kind == "playback" && same_session() && !current_play_id.empty()) {
        const auto& st = body.at("state");
        // Reports about an earlier item are passed over. The play id separates two casts of the
        // same media, whose media id alone could be equal.
        if (st.at("mediaId") == current_media_id && st.at("playId") == current_play_id) {
            const auto state = read_string(st, "state", 16);
            const auto& volume_value = st.at("volume");
            if (!volume_value.is_number()) {
                throw Error("INVALID_PLAYBACK", "Invalid playback state");
            }
            const double volume = volume_value.get<double>();
            // The limit is the largest signed 64-bit value.
            const auto position = read_integer(st, "positionMs", 9223372036854775807ULL);
            const auto duration = read_integer(st, "durationMs", 9223372036854775807ULL);
            static const char* const states[] = {"idle",    "loading", "playing", "paused",
                                                 "stopped", "ended",   "error"};
            bool known = false;
            for (const char* name : states) known = known || state == name;
            // NaN is neither below 0 nor above 1, so the two range tests alone would let it
            // through; isfinite closes that gap.
            if (!known || !std::isfinite(volume) || volume < 0.0 || volume > 1.0) {
                throw Error("INVALID_PLAYBACK", "Invalid playback state");
            }
            // Built from the checked values and the ids known here instead of passing the peer's
            // object on, so extra fields in it do not reach the interface.
            events.push_back(Json{{"type", "playback.changed"},
                                  {"data",
                                   {{"sessionId", session_id},
                                    {"mediaId", current_media_id},
                                    {"playId", current_play_id},
                                    {"state", state},
                                    {"positionMs", position},
                                    {"durationMs", duration},
                                    {"volume", volume}}}});
        }
    }
    // Both services see the body whatever its kind, including acks handled above. A throw above
    // skips them, and poll then closes the link.
    remote_tasks->on_message(body);
    file_exchange->on_message(body);
}

Json Application::poll() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // Polling a stopped application is allowed and yields nothing.
    if (!s.core) return Json::array();
    // Returned without draining the transport again, which keeps the records in order: newer ones
    // wait for the following poll.
    if (s.kept_poll_result) {
        Json kept = std::move(*s.kept_poll_result);
        s.kept_poll_result.reset();
        return kept;
    }
    Json records = s.call("transport.poll", Json::object());
    if (!records.is_array()) records = Json::array();

    // From here on nothing drained may be lost: failures are kept, the
    // remaining steps run, and the first failure is thrown at the end.
    std::exception_ptr first_error;
    // Uses current_exception, so it has to be called from inside a catch block.
    const auto keep = [&first_error] {
        if (!first_error) first_error = std::current_exception();
    };
    // The answer to a failing message or transfer is to close the link, not to make poll throw; an
    // exception is kept just when the closing itself fails.
    const auto disconnect = [&] {
        try {
            s.call("transport.disconnect", Json::object());
        } catch (const std::exception&) {
            keep();
        }
    };
    // Collected apart from the records, because appending to the array being walked would
    // invalidate the loop's iterators.
    Json own = Json::array();

    for (const auto& record : records) {
        // One guard per record, so a malformed one does not keep those behind it from being
        // handled.
        try {
            const auto& type = record.at("type");
            const auto& data = record.at("data");
            if (type == "transport.connected") {
                try {
                    s.on_connected(data, own);
                } catch (const std::exception&) {
                    // Cleared at once, so later messages of this half-opened link in the same
                    // batch find no match.
                    s.session_record = Json::object();
                    s.connection_id.clear();
                    s.session_id.clear();
                    try {
                        s.call("session.close", Json::object());
                    } catch (const std::exception&) {
                        // The link is closed next; a failing close changes nothing.
                    }
                    disconnect();
                }
            } else if (type == "transport.disconnected") {
                // The end of a link that was already replaced is ignored. With "connected B" then
                // "disconnected A" in one batch, the id here is B's by then, and B's session stays
                // open.
                if (data.at("connectionId") == s.connection_id) {
                    try {
                        s.on_disconnected(own);
                    } catch (const std::exception&) {
                        // No "transport.disconnect" here: it would also close a
                        // newer link that is being paired.
                        s.session_record = Json::object();
                        s.connection_id.clear();
                        s.session_id.clear();
                        keep();
                    }
                }
            } else if (type == "transport.message") {
                try {
                    if (data.at("connectionId") == s.connection_id &&
                        data.at("sessionId") == s.session_id) {
                        s.on_message(data, own);
                    }
                } catch (const std::exception&) {
                    // Session state is not cleared here; that happens in on_disconnected once the
                    // transport reports the end of the link.
                    disconnect();
                }
            }
        } catch (const std::exception&) {
            keep();
        }
    }

    // Transfers and the player controller need an open session. They run after the messages, so an
    // answer just received counts before a timeout is checked.
    if (!s.session_id.empty()) {
        try {
            s.remote_tasks->check_timeout();
            s.file_exchange->poll();
            if (s.executor) {
                for (auto& event : s.executor->poll()) own.push_back(std::move(event));
            }
        } catch (const std::exception&) {
            disconnect();
        }
    }

    // The adapters are polled without regard to the peer session, since other devices use them.
    // Each has its own guard so that one failing does not silence the other.
    try {
        if (s.airplay_adapter) {
            for (auto& event : s.airplay_adapter->poll()) own.push_back(std::move(event));
        }
    } catch (const std::exception&) {
        keep();
    }
    try {
        if (s.dlna_adapter) {
            for (auto& event : s.dlna_adapter->poll()) own.push_back(std::move(event));
        }
    } catch (const std::exception&) {
        keep();
    }

    if (s.options.cast_receiver || s.options.capture || s.options.mirror) {
        try {
            Json cast = s.cast_status_json();
            // Any difference counts, even a frame counter, so a running cast can report at each
            // poll.
            if (cast != s.last_cast_status) {
                own.push_back(Json{{"type", "cast.changed"}, {"data", cast}});
                s.last_cast_status = cast;
            }
            // The local capture has failed: the peer is told to stop waiting for the stream, then
            // the capture is shut down.
            if (s.options.capture && cast.value("state", Json("")) == "error" &&
                !s.cast_stream_id.empty()) {
                try {
                    s.send_control("CAST_STOP", Json{{"streamId", s.cast_stream_id}});
                } catch (const std::exception&) {
                    // The cast ends here whether or not the peer heard of it.
                }
                s.reset_cast();
            }
        } catch (const std::exception&) {
            keep();
        }
    }

    try {
        // Taken after the transport records were handled, so an ack that was already waiting
        // completes its command even if poll was called after the deadline.
        const auto now = steady_now();
        for (auto entry = s.pending.begin(); entry != s.pending.end();) {
            if (entry->second.deadline > now) {
                ++entry;
                continue;
            }
            own.push_back(Json{{"type", "control.completed"},
                               {"data",
                                {{"requestId", entry->first},
                                 {"command", entry->second.command},
                                 {"accepted", false},
                                 {"reason", "TIMEOUT"}}}});
            // Copied out because erase invalidates the entry. It leaves the map before the two
            // follow-up steps, so a throw in them cannot make it time out again.
            const std::string request_id = entry->first;
            const PendingCommand expired = entry->second;
            entry = s.pending.erase(entry);
            if (request_id == s.cast_request_id) s.reset_cast();
            // A timed-out LOAD gives up its item. A timed-out STOP does not, since the peer may
            // still be playing it.
            if (expired.command == "LOAD") s.release_media(expired.mediaId);
        }
    } catch (const std::exception&) {
        keep();
    }

    // Done after the loop above, because carrying out a peer's storage command needs the real
    // endpoint.
    for (auto& record : records) redact_storage(record);

    Json result = std::move(records);
    // Resulting order: the transport's records, the events made here, then those of the storage
    // tasks, the file exchange and discovery.
    for (auto& event : own) result.push_back(std::move(event));
    // Takes a function rather than a finished list, so that fetching the events also happens
    // inside the guard. A failing source keeps what was already appended.
    const auto append = [&](const auto& take) {
        try {
            for (auto& event : take()) result.push_back(std::move(event));
        } catch (const std::exception&) {
            keep();
        }
    };
    append([&] { return s.remote_tasks->take_events(); });
    append([&] { return s.file_exchange->take_events(); });
    if (s.discovery) append([&] { return s.discovery->poll(); });

    try {
        s.call("events.poll", Json{{"limit", 64}});
    } catch (const std::exception&) {
        keep();
    }

    // For example, discovery fails after three records were drained: this poll throws, the next
    // returns the three records, and the one after that drains the transport again.
    if (first_error) {
        s.kept_poll_result = std::move(result);
        std::rethrow_exception(first_error);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Status

Json Application::Impl::cast_status_json() {
    if (!options.cast_receiver && !options.capture && !options.mirror) {
        return Json{{"state", "unavailable"}};
    }
    if (airplay_adapter && airplay_adapter->status().value("kind", Json("")) == "mirror") {
        return cast_status_to_json(airplay_adapter->mirror_status());
    }
    if (options.capture) return cast_status_to_json(options.capture->status());
    if (options.cast_receiver) return cast_status_to_json(options.cast_receiver->status());
    // Reached when the mirror is the one backend present and it is not mirroring: the caller gets
    // a complete record with default counters.
    CastStatus idle;
    idle.state = "idle";
    idle.audioState = "disabled";
    return cast_status_to_json(idle);
}

Json Application::status() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (!s.core) return Json{{"phase", "stopped"}, {"port", 0}};
    Json result = s.call("transport.status", Json::object());
    result["port"] = s.control_port;
    result["session"] = s.call("session.status", Json::object());
    result["cast"] = s.cast_status_json();
    result["airplay"] =
        s.airplay_adapter ? s.airplay_adapter->status() : Json{{"state", "unavailable"}};
    result["dlna"] = s.dlna_adapter ? s.dlna_adapter->status() : Json{{"state", "unavailable"}};
    if (s.executor) {
        // The executor is created just when a player was given, so the player needs no check of
        // its own.
        const auto player_status = s.options.player->status();
        Json tracks = Json::array();
        for (const auto& track : s.options.player->audio_tracks()) {
            tracks.push_back(Json{{"id", track.id},
                                  {"title", track.title},
                                  {"language", track.language},
                                  {"selected", track.selected}});
        }
        result["playback"] = Json{{"mediaId", player_status.mediaId},
                                  {"playId", player_status.playId},
                                  {"state", player_status.state},
                                  {"audioTracks", std::move(tracks)}};
    }
    return result;
}

// ---------------------------------------------------------------------------
// Sending role

std::string Application::Impl::send_control(const std::string& type, const Json& payload) {
    // Sends one command and returns its request id; the outcome follows as "control.completed"
    // from poll. It expects mutex to be held and is also used by the casting methods below.
    if (options.files || !is_sender()) {
        throw Error("WRONG_ROLE", "Playback commands require a cast sender");
    }
    if (connection_id.empty()) {
        throw Error("NOT_CONNECTED", "Playback requires an authenticated session");
    }
    if (pending.size() >= kMaxPending) throw Error("BUSY", "Too many pending control commands");
    if (type == "LOAD_REMOTE") {
        throw Error("INVALID_ARGUMENT", "Use the remote storage task interface");
    }
    // Something new on the player, or an explicit stop, ends a remote storage batch still in
    // progress.
    if (type == "LOAD" || type == "OPEN_STREAM" || type == "STOP" || type == "OPEN_URL") {
        remote_tasks->cancel();
    }
    // rfind limited to position 0 is a test for the prefix.
    if (type.rfind("FILE_", 0) == 0) throw Error("INVALID_ARGUMENT", "Use the file task interface");
    const bool opens_media = type == "LOAD" || type == "OPEN_STREAM";
    std::string play_id;
    // Read before anything is built or stopped, so a payload without a play id fails with no
    // effect on the running cast.
    if (opens_media) play_id = read_string(payload, "playId", 64);
    // The core builds and checks the packet before the old cast is stopped, so an invalid payload
    // leaves that cast running.
    const Json packet = call("session.request", Json{{"type", type}, {"payload", payload}});
    if (opens_media && options.capture && !cast_stream_id.empty()) {
        // The method calls itself here, one level deep: CAST_STOP does not open media and so
        // cannot get back to this branch.
        send_control("CAST_STOP", Json{{"streamId", cast_stream_id}});
        reset_cast();
    }
    call("transport.send", Json{{"connectionId", connection_id},
                                {"body", {{"kind", "command"}, {"packet", packet}}}});
    const auto request_id = packet.at("requestId").get<std::string>();
    // Entered after the send succeeded, so a failed send leaves nothing waiting for an ack. A STOP
    // remembers the item published now, so that its ack withdraws this one and not a later one.
    pending.emplace(request_id,
                    PendingCommand{type, steady_now() + kCommandDeadline,
                                   type == "STOP" ? published_media_id : std::string()});
    if (opens_media) {
        // The previous item is withdrawn once the new command is out; if sending fails, it stays
        // published.
        if (!published_media_id.empty()) {
            const std::string previous = published_media_id;
            published_media_id.clear();
            publisher->unpublish(previous);
        }
        current_play_id = play_id;
        // For OPEN_STREAM the play id serves as media id too, and on_message compares the peer's
        // reports with both.
        current_media_id = type == "LOAD" ? payload.at("mediaId").get<std::string>() : play_id;
    }
    return request_id;
}

std::string Application::control(const std::string& type, const Json& payload) {
    std::lock_guard guard(impl_->mutex);
    return impl_->send_control(type, payload);
}

std::string Application::cast_media(const TransferSource& item, std::uint32_t image_duration_ms,
                                    std::string* play_id) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (s.options.files || !s.is_sender()) {
        throw Error("WRONG_ROLE", "Media casting requires a cast sender");
    }
    if (!s.publisher || s.connection_id.empty()) {
        throw Error("NOT_CONNECTED", "Media casting requires an authenticated session");
    }
    // send_control tests this too, but here it comes before publishing, so a full queue publishes
    // nothing.
    if (s.pending.size() >= kMaxPending) throw Error("BUSY", "Too many pending control commands");
    // The display time runs from one second to one hour and is checked for any kind of item. Text
    // items are refused: they have no place on the player.
    if (image_duration_ms < 1000 || image_duration_ms > 3600000 || item.text ||
        !is_media_mime_type(item.mimeType)) {
        throw Error("INVALID_ARGUMENT", "Invalid cast media metadata");
    }
    const Json published = s.publisher->publish(item);
    const auto media_id = published.at("mediaId").get<std::string>();
    std::string request_id;
    try {
        Json payload = published;
        // A new play id per cast lets on_message separate reports of this cast from those of an
        // earlier one.
        payload["playId"] = random_hex(16);
        payload["imageDurationMs"] = image_duration_ms;
        request_id = s.send_control("LOAD", payload);
    } catch (...) {
        try {
            // No pending entry was made for this item, so nothing later would withdraw it.
            s.publisher->unpublish(media_id);
        } catch (const std::exception&) {
            // The send failure is the one the caller needs to see.
        }
        throw;
    }
    // Must come after send_control, which withdraws whatever this field names; set earlier, it
    // would make the new item withdraw itself.
    s.published_media_id = media_id;
    // The entry is certain to exist: send_control has just added it and the mutex has been held
    // since.
    s.pending.at(request_id).mediaId = media_id;
    if (play_id) *play_id = s.current_play_id;
    return request_id;
}

std::string Application::publish_files(const std::vector<TransferSource>& items) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // Covers both channels, since the constructor accepts the files channel for the sender role
    // alone.
    if (!s.is_sender()) throw Error("WRONG_ROLE", "Only senders publish files");
    if (!s.file_exchange) throw Error("NOT_STARTED", "Start the application first");
    return s.file_exchange->send(items);
}

// ---------------------------------------------------------------------------
// Sending role: remote storage and capture targets. The storage operations
// hold the storage mutex for their whole run and the facade mutex only for
// the short steps that touch the session or the batches.

Json Application::storage(const std::string& operation, const Json& arguments) {
    auto& s = *impl_;
    std::lock_guard storage_guard(s.storage_mutex);
    try {
        std::filesystem::path store_directory;
        {
            std::lock_guard guard(s.mutex);
            if (!s.is_sender() || s.options.files) {
                throw Error("WRONG_ROLE", "Remote storage management requires a cast sender");
            }
            store_directory = s.options.directory / "storage";
        }
        StorageProfileStore store(store_directory);
        if (operation == "storageProfiles") return store.list();
        if (operation == "storageRemove") {
            store.remove(arguments.at("id").get<std::string>());
            return Json::object();
        }
        if (operation == "cancelRemote") {
            std::lock_guard guard(s.mutex);
            if (s.remote_tasks) s.remote_tasks->cancel();
            return Json::object();
        }
        // An endpoint given in the call takes precedence over a stored profile, so a configuration
        // can be tried before it is saved.
        const Json endpoint = arguments.is_object() && arguments.contains("config")
                                  ? parse_storage_endpoint(arguments.at("config"))
                                  : store.load(arguments.at("id").get<std::string>());
        if (operation == "castRemote" || operation == "sendRemoteFiles") {
            std::lock_guard guard(s.mutex);
            // Tested at this point because the facade mutex was free in between and the link may
            // have ended meanwhile.
            if (!s.remote_tasks || s.connection_id.empty()) {
                throw Error("NOT_CONNECTED", "Connect a receiver first");
            }
            // A caller that names its session is refused if the link has been replaced since;
            // without the argument the current session is used and the test below passes.
            const std::string session_id = arguments.contains("sessionId")
                                               ? arguments.at("sessionId").get<std::string>()
                                               : s.session_id;
            if (session_id != s.session_id) throw Error("NOT_CONNECTED", "Connect a receiver first");
            const bool download = operation == "sendRemoteFiles";
            // Casting replaces what is on the receiver's player, so the running cast and the
            // published item go first. Downloads leave both alone.
            if (!download) {
                if (s.options.capture && !s.cast_stream_id.empty()) {
                    s.send_control("CAST_STOP", Json{{"streamId", s.cast_stream_id}});
                    s.reset_cast();
                }
                const std::string previous = s.published_media_id;
                s.release_media(previous);
                s.published_media_id.clear();
                // Without a play id, on_message no longer passes on reports about the item being
                // replaced.
                s.current_play_id.clear();
                s.current_media_id.clear();
            }
            // This returns the batch id; later news of the batch comes through take_events in
            // poll.
            return Json{{"batchId", s.remote_tasks->start(endpoint, arguments.at("files"), download)}};
        }
        auto client = StorageClient::create(endpoint, nullptr);
        if (operation == "storageList") {
            return client.list(arguments.contains("path") ? arguments.at("path").get<std::string>()
                                                          : std::string("/"));
        }
        if (operation == "storageStat") return client.stat(arguments.at("path").get<std::string>());
        if (operation == "storageSave") {
            client.list("/");  // the connection test: nothing is saved that cannot be listed
            // The name is checked after the connection test, so an unreachable storage is reported
            // before a bad name.
            const std::string name = read_string(arguments, "name", 250);
            const std::string id =
                arguments.contains("id") ? arguments.at("id").get<std::string>() : std::string();
            // Without an id in the arguments an empty one goes to the store, and the caller learns
            // the id in use from the answer.
            return Json{{"id", store.save(id, name, endpoint)}};
        }
        throw Error("INVALID_ARGUMENT", "Unknown storage operation");
    } catch (const Error&) {
        throw;
    } catch (const std::exception&) {
        // Other exceptions, for instance a missing argument, get one fixed text, so their details
        // do not reach the caller.
        throw Error("STORAGE_FAILED", "Storage configuration or operation failed");
    }
}

Json Application::storage_credentials(const std::string& id) {
    auto& s = *impl_;
    std::lock_guard storage_guard(s.storage_mutex);
    // The directory is settled in the constructor and does not change afterwards, so the facade
    // mutex is not needed to read it.
    StorageProfileStore store(s.options.directory / "storage");
    return store.load(id);
}

void Application::save_storage_profile(const std::string& id, const std::string& name,
                                       const Json& endpoint) {
    auto& s = *impl_;
    std::lock_guard storage_guard(s.storage_mutex);
    StorageProfileStore store(s.options.directory / "storage");
    // Saves without the trial listing that "storageSave" makes, so it works while the storage is
    // out of reach.
    store.save(id, name, endpoint);
}

Json Application::displays() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    Json result = Json::array();
    // Having nothing to capture with gives an empty list, not an error.
    if (!s.options.capture) return result;
    for (const auto& target : s.options.capture->targets()) {
        result.push_back(Json{{"id", target.id},
                              {"name", target.name},
                              {"kind", target.kind},
                              {"width", target.width},
                              {"height", target.height},
                              {"primary", target.primary},
                              {"monitorId", target.monitorId}});
    }
    return result;
}

std::string Application::start_screen_cast(const std::string& mode, const CastSettings& settings) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    if (s.options.files || !s.is_sender()) {
        throw Error("WRONG_ROLE", "Screen casting requires a cast sender");
    }
    if (s.connection_id.empty()) {
        throw Error("NOT_CONNECTED", "Screen casting requires an authenticated session");
    }
    if (!s.options.capture || !s.options.capture->supports(mode)) {
        throw Error("UNSUPPORTED", "Screen cast mode is unavailable");
    }
    // The settings are checked against the mode before the old cast is touched, so bad settings do
    // not interrupt it.
    s.options.capture->validate(settings, mode);
    s.remote_tasks->cancel();
    if (s.pending.size() >= kMaxPendingScreenCast) {
        throw Error("BUSY", "Too many pending control commands");
    }
    // The peer is told about the old stream while its id is still known; reset_cast clears it.
    if (!s.cast_stream_id.empty())
        s.send_control("CAST_STOP", Json{{"streamId", s.cast_stream_id}});
    s.reset_cast();
    // A new id per cast keeps a late CAST_STOP for the previous stream from ending this one on the
    // receiver.
    const auto stream_id = random_hex(16);
    CastSource source;
    source.mode = mode;
    source.streamId = stream_id;
    source.sessionId = s.session_id;
    source.remoteHost = s.session_record.at("remoteHost").get<std::string>();
    source.fingerprint = s.session_record.at("fingerprint").get<std::string>();
    source.identityFile = s.options.directory / "identity" / "identity.pem";
    // Not known yet: capture->start returns the port, and the receiver learns it from the payload.
    source.port = 0;
    source.settings = settings;
    std::string request_id;
    try {
        const auto local_host = s.session_record.at("localHost").get<std::string>();
        // Capture has to run before the command goes out because the payload carries its port.
        const std::uint16_t port = s.options.capture->start(source, local_host);
        Json payload{{"streamId", stream_id},
                     {"mode", mode},
                     {"mediaVersion", mode == "media" ? 3 : 1},
                     {"port", port}};
        if (settings.audio_only) {
            payload["audioOnly"] = true;
            payload["audioVersion"] = 1;
        }
        request_id = s.send_control("CAST_START", payload);
    } catch (...) {
        // Covers a failed capture and a failed send alike: the capture is stopped, so none runs on
        // without a receiver knowing of it.
        s.reset_cast();
        throw;
    }
    // Set after sending. The request id does not exist earlier, and poll cannot handle the ack
    // before both ids are stored, as the mutex is still held.
    s.cast_stream_id = stream_id;
    s.cast_request_id = request_id;
    // The screen takes the place of a published file, which is withdrawn now that the command is
    // out.
    if (!s.published_media_id.empty()) {
        const std::string previous = s.published_media_id;
        s.published_media_id.clear();
        s.publisher->unpublish(previous);
    }
    s.current_media_id.clear();
    s.current_play_id.clear();
    return request_id;
}

void Application::stop_screen_cast() {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // Without a running stream or a link there is nobody to tell, and just the local reset below
    // is done.
    if (!s.cast_stream_id.empty() && !s.connection_id.empty() && s.options.capture) {
        try {
            s.send_control("CAST_STOP", Json{{"streamId", s.cast_stream_id}});
        } catch (...) {
            // The capture ends even if the peer could not be told; the caller still learns of the
            // failed send.
            s.reset_cast();
            throw;
        }
    }
    s.reset_cast();
}

// ---------------------------------------------------------------------------
// Connections, pairing and the device name

std::string Application::connect(const PeerAddress& peer, std::uint32_t timeout_ms) {
    std::lock_guard guard(impl_->mutex);
    const Json answer = impl_->call("transport.connect", Json{{"peerId", peer.peerId},
                                                              {"host", peer.host},
                                                              {"port", peer.port},
                                                              {"timeoutMs", timeout_ms}});
    // This id names the attempt. Commands can be sent once a "transport.connected" record for the
    // link has come through poll.
    return answer.at("connectionId").get<std::string>();
}

std::string Application::connect_device(const std::string& device_id, std::uint32_t timeout_ms,
                                        bool auto_pair) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    const Error offline("DEVICE_OFFLINE", "Device is not currently reachable");
    // Discovery not running and a device not in its list give the same error.
    if (!s.discovery) throw offline;
    const Json list = s.discovery->devices();
    for (const auto& entry : list) {
        if (entry.is_object() && entry.contains("deviceId") && entry.at("deviceId") == device_id) {
            // Host and port come from the current discovery entry, so the caller needs just the
            // device id.
            const Json answer = s.call("transport.connect", Json{{"peerId", device_id},
                                                                 {"host", entry.at("host")},
                                                                 {"port", entry.at("port")},
                                                                 {"timeoutMs", timeout_ms},
                                                                 {"autoPair", auto_pair}});
            return answer.at("connectionId").get<std::string>();
        }
    }
    throw offline;
}

void Application::confirm_pairing(const std::string& connection_id, bool accept) {
    std::lock_guard guard(impl_->mutex);
    impl_->call("transport.confirm", Json{{"connectionId", connection_id}, {"accept", accept}});
}

void Application::disconnect() {
    std::lock_guard guard(impl_->mutex);
    // Asks for the end of the link. Session fields and pending commands are cleared later, when
    // poll receives "transport.disconnected" for it.
    impl_->call("transport.disconnect", Json::object());
}

Json Application::peers() {
    std::lock_guard guard(impl_->mutex);
    return impl_->call("transport.peers", Json::object());
}

void Application::forget_peer(const std::string& peer_id) {
    std::lock_guard guard(impl_->mutex);
    impl_->call("transport.forget", Json{{"peerId", peer_id}});
}

void Application::rename(const std::string& name) {
    auto& s = *impl_;
    std::lock_guard guard(s.mutex);
    // Works on a copy, so a refused name or a failed save leaves the current record as it was.
    Json renamed = s.device;
    renamed["name"] = name;
    read_string(renamed, "name", 250);
    if (renamed == s.device) return;
    std::unique_ptr<Discovery> fresh;
    // Receivers and file devices get a new discovery under the new name; a cast sender keeps the
    // one it has.
    if (s.discovery && (s.is_receiver() || s.options.files)) {
        fresh =
            make_discovery(renamed, static_cast<std::uint16_t>(s.control_port), s.options.files);
    }
    // The new discovery exists before the file is written, and the file is written before memory
    // changes, so a failure in either leaves the old name in force.
    s.save_device(renamed);
    s.device = std::move(renamed);
    if (fresh) s.discovery = std::move(fresh);
    // While stopped, the new name reaches the core with the next start, which builds it from the
    // device record.
    if (s.core) s.call("core.rename", Json{{"name", name}});
    // DLNA controllers and AirPlay senders learn the name from the
    // renderer's description and the AirPlay services: both are announced
    // again under the new name.
    if (s.dlna_adapter) s.dlna_adapter->rename(name, s.device.at("deviceId").get<std::string>());
    if (s.airplay_adapter) s.airplay_adapter->rename(name);
}

Json Application::devices() {
    std::lock_guard guard(impl_->mutex);
    // An empty list also stands for discovery that is not running.
    return impl_->discovery ? impl_->discovery->devices() : Json::array();
}

}  // namespace velvane::desktop
