// The DLNA renderer: the device layer's hooks check every action, keep the
// AVTransport and RenderingControl variables and turn accepted actions into
// queued commands; the back-end owns the device and the queue.
//
// Lock order: the renderer lock (the device store's mutex) before the queue
// lock. Actions and reset hold the renderer lock while they enqueue;
// take_commands takes only the queue lock; update only the renderer lock.
// The device is started and stopped outside both.
#include "receivers/dlna_receiver.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/host_addresses.hpp"
#include "receivers/dlna/dlna_backend.hpp"
#include "receivers/dlna/upnp/renderer_device.hpp"
#include "receivers/dlna/upnp/upnp_text.hpp"

namespace velvane {

namespace {

using upnp::ActionReply;
using upnp::ActionRequest;
using upnp::Service;

// Accepts controller actions and turns them into commands for a consumer that polls. An action
// enters Renderer::on_action, is checked, goes through sink_ into Backend::enqueue, and then
// changes the store variables that controllers read. take_commands moves the queue out and parses
// metadata on its caller's thread; playback progress returns through update and update_state into
// the same store. A generation number ties both directions together: a new URI or a reset raises
// it, commands carry it, and a report with another number is dropped.
constexpr std::size_t kQueueLimit = 64;
// Both size limits are in bytes and inclusive: a URI of 8192 bytes passes this test in set_uri,
// one of 8193 gets fault 716.
constexpr std::size_t kMaxUri = 8192;
constexpr std::size_t kMaxMetadata = 65536;

const char* const kSinkProtocolInfo =
    "http-get:*:video/mp4:*,http-get:*:video/mpeg:*,http-get:*:video/x-matroska:*,"
    "http-get:*:audio/mpeg:*,http-get:*:audio/mp4:*,http-get:*:image/jpeg:*,"
    "http-get:*:image/png:*,http-get:*:application/vnd.apple.mpegurl:*,"
    "http-get:*:application/x-mpegURL:*";

// Reads digits into `value` from `text` at `pos`; false when there are none
// or the value exceeds `limit`.
bool read_digits(std::string_view text, std::size_t& pos, std::uint64_t limit,
                 std::uint64_t& value) {
    // Kept so that the end can tell "no digits" from a value of 0. On success pos stands just
    // behind the last digit, where the caller looks for its separator.
    const std::size_t begin = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        // Tested after each digit, so a long run of digits cannot overflow: with a limit of 59,
        // "60" gives 6, then 60, and fails there. Leading zeros pass, so "007" is 7.
        if (value > limit) return false;
        ++pos;
    }
    return pos > begin;
}

// A missing argument and an empty one look the same to the callers. A missing Speed therefore
// fails the comparison with "1", and missing metadata counts as none.
std::string value_of(const ActionRequest& request, const char* name) {
    const std::string* value = request.argument(name);
    return value ? *value : std::string();
}

// The renderer's hooks. Every member is guarded by the renderer lock (the
// store's mutex), which the device layer holds around on_action.
class Renderer final : public upnp::DeviceHooks {
public:
    // The sink runs synchronously inside push and reset, with the renderer lock held; false from
    // it means the command was not queued.
    explicit Renderer(std::function<bool(DlnaCommand)> sink) : sink_(std::move(sink)) {}

    // Before the device starts: the variables the renderer owns.
    void set_up(upnp::StateStore& store) {
        // The store is borrowed from the device, so this object must not use it after the device
        // is gone. start calls this before the device runs, so the first controller already finds
        // these values.
        std::lock_guard lock(store.mutex());
        store_ = &store;
        store.set(Service::ConnectionManager, "SinkProtocolInfo", kSinkProtocolInfo);
        store.set(Service::AVTransport, "CurrentTransportActions", "Play,Pause,Stop,Seek");
        store.set(Service::AVTransport, "TransportState", "NO_MEDIA_PRESENT");
        store.set(Service::AVTransport, "TransportStatus", "OK");
    }

    // The two checks on top apply to whichever action carries the argument; an action without it
    // passes them. Names not listed come back as unhandled rather than as a fault.
    ActionReply on_action(const ActionRequest& request) override {
        // One transport instance, 0, is all this renderer has.
        if (const std::string* instance = request.argument("InstanceID")) {
            // Text that is no number and a number other than 0 get the same fault.
            const auto number = upnp::parse_unsigned(*instance);
            if (!number || *number != 0) return ActionReply::fault(718, "Invalid InstanceID");
        }
        if (const std::string* channel = request.argument("Channel");
            channel && *channel != "Master") {
            return ActionReply::fault(402, "Invalid Channel");
        }
        const std::string& name = request.name;
        if (name == "SetAVTransportURI") return set_uri(request);
        if (name == "Play") return play(request);
        if (name == "Pause") return pause();
        if (name == "Stop") return stop();
        if (name == "Seek") return seek(request);
        // There is at most one track, so both track changes are refused without touching the
        // queue.
        if (name == "Next") return ActionReply::fault(701, "No next track");
        if (name == "Previous") return ActionReply::fault(701, "No previous track");
        if (name == "SetPlayMode") return set_play_mode(request);
        if (name == "SetVolume") return set_volume(request);
        if (name == "SetMute") return set_mute(request);
        return ActionReply::unhandled();
    }

    // Writes the player's report into the variables controllers read. It queues nothing, so a
    // report cannot echo back as a command.
    void update_state(std::uint64_t generation, const std::string& state, std::int64_t position_ms,
                      std::int64_t duration_ms, int volume) {
        // Null until set_up has run; the lock taken next lives in the store itself, so this test
        // has to come first.
        if (!store_) return;
        std::lock_guard lock(store_->mutex());
        // Drops reports about media that has been replaced. If a new URI raised the generation
        // from 3 to 4, a late report for 3 would otherwise overwrite the new media's state and its
        // zeroed times.
        if (generation != generation_) return;
        // Stands for every state not named below, "error" included; an error shows up additionally
        // in TransportStatus.
        std::string transport = "STOPPED";
        if (state == "playing") transport = "PLAYING";
        else if (state == "loading") transport = "TRANSITIONING";
        else if (state == "paused") transport = "PAUSED_PLAYBACK";
        else if (state == "idle") transport = "NO_MEDIA_PRESENT";
        set_av("TransportState", transport);
        set_av("TransportStatus", state == "error" ? "ERROR_OCCURRED" : "OK");
        // Fractions of a second are cut off: 61999 ms becomes "00:01:01". With a single track,
        // relative and absolute position are the same text, and so are track and media duration.
        const std::string position = format_upnp_time(position_ms);
        const std::string duration = format_upnp_time(duration_ms);
        set_av("RelativeTimePosition", position);
        set_av("AbsoluteTimePosition", position);
        set_av("CurrentTrackDuration", duration);
        set_av("CurrentMediaDuration", duration);
        // A reported volume of 120 is stored as 100, one of -1 as 0.
        store_->set(Service::RenderingControl, "Volume",
                    std::to_string(std::clamp(volume, 0, 100)));
    }

    // Forgets the media and the commands still waiting. The renderer lock is held throughout, so
    // no action can queue a command between the emptying of the queue and the change of the
    // variables.
    void reset() {
        if (!store_) return;
        std::lock_guard lock(store_->mutex());
        uri_.clear();
        metadata_.clear();
        // Raised before the variables change, so reports about the dropped media no longer match
        // in update_state.
        ++generation_;
        DlnaCommand command;
        command.type = "RESET";
        command.generation = generation_;
        // The result can be ignored: enqueue treats "RESET" as an order to empty the queue and
        // returns true even when it is full.
        sink_(std::move(command));
        set_av("TransportState", "NO_MEDIA_PRESENT");
        set_av("TransportStatus", "OK");
        for (const char* name : {"AVTransportURI", "AVTransportURIMetaData", "CurrentTrackURI",
                                 "CurrentTrackMetaData"}) {
            set_av(name, "");
        }
        set_av("NumberOfTracks", "0");
        set_av("CurrentTrack", "0");
    }

private:
    // Needs store_ to be set and the renderer lock to be held by the caller.
    void set_av(const char* name, const std::string& value) {
        store_->set(Service::AVTransport, name, value);
    }

    // Queues a command made from the current values; false when full.
    bool push(const char* type, std::int64_t value, const std::string& uri,
              const std::string& metadata, std::uint64_t generation) {
        // Takes URI, metadata and generation as arguments because SET_URI has to queue values that
        // are not yet stored in the members.
        DlnaCommand command;
        command.type = type;
        command.uri = uri;
        command.metadata = metadata;
        command.value = value;
        command.generation = generation;
        return sink_(std::move(command));
    }
    // For commands about the current media: they carry its URI and generation, so the consumer can
    // tell which media a PLAY or SEEK was meant for.
    bool push(const char* type, std::int64_t value = 0) {
        return push(type, value, uri_, metadata_, generation_);
    }

    // Callers return this before changing a variable, so a refused action leaves the state as it
    // was and can be repeated.
    static ActionReply queue_full() { return ActionReply::fault(501, "Receiver command queue full"); }

    // Checks first, then queues, then commits. Size, URL form and loopback refusals share one
    // fault.
    ActionReply set_uri(const ActionRequest& request) {
        const std::string uri = value_of(request, "CurrentURI");
        const std::string metadata = value_of(request, "CurrentURIMetaData");
        if (uri.size() > kMaxUri || metadata.size() > kMaxMetadata || !upnp::is_web_url(uri))
            return ActionReply::fault(716, "Unsupported resource");
        // The player would connect to this host's own loopback services on
        // a remote controller's word; only a controller on this host may.
        if (!request.from_this_host && names_loopback_host(url_host(uri)))
            return ActionReply::fault(716, "Unsupported resource");
        // The command goes first: a full queue must leave every variable and
        // the generation as they were.
        if (!push("SET_URI", 0, uri, metadata, generation_ + 1)) return queue_full();
        // The command is queued from here on, so members and variables must follow it. With
        // generation 4 the command carried 5, and the increment below makes later PLAY commands
        // carry 5 too.
        uri_ = uri;
        metadata_ = metadata;
        ++generation_;
        set_av("AVTransportURI", uri);
        set_av("CurrentTrackURI", uri);
        set_av("AVTransportURIMetaData", metadata);
        set_av("CurrentTrackMetaData", metadata);
        set_av("NumberOfTracks", "1");
        set_av("CurrentTrack", "1");
        set_av("PlaybackStorageMedium", "NETWORK");
        // Set even if the previous media was playing; the new one stays "STOPPED" until a Play or
        // a report with the new generation.
        set_av("TransportState", "STOPPED");
        set_av("TransportStatus", "OK");
        // Clears the previous media's times, which would otherwise be shown for the new URI until
        // its first report.
        for (const char* name : {"RelativeTimePosition", "AbsoluteTimePosition",
                                 "CurrentTrackDuration", "CurrentMediaDuration"}) {
            set_av(name, "00:00:00");
        }
        return ActionReply::success();
    }

    ActionReply play(const ActionRequest& request) {
        // A comparison of text, not of numbers: "1.0" is refused like "2".
        if (value_of(request, "Speed") != "1") return ActionReply::fault(717, "Unsupported speed");
        if (uri_.empty()) return ActionReply::fault(701, "No media");
        if (!push("PLAY")) return queue_full();
        set_av("TransportPlaySpeed", "1");
        // Provisional: update_state replaces it once the player reports "playing" or another
        // state.
        set_av("TransportState", "TRANSITIONING");
        return ActionReply::success();
    }

    // Leaves TransportState alone; "PAUSED_PLAYBACK" appears when the player reports "paused".
    ActionReply pause() {
        if (uri_.empty()) return ActionReply::fault(701, "No media");
        if (!push("PAUSE")) return queue_full();
        return ActionReply::success();
    }

    // Accepted without media too, unlike Play, Pause and Seek. The URI is kept, so a later Play
    // can start the same media again.
    ActionReply stop() {
        if (!push("STOP")) return queue_full();
        set_av("TransportState", uri_.empty() ? "NO_MEDIA_PRESENT" : "STOPPED");
        return ActionReply::success();
    }

    ActionReply seek(const ActionRequest& request) {
        if (uri_.empty()) return ActionReply::fault(701, "No media");
        const std::string unit = value_of(request, "Unit");
        // With one track both units mean the same position, so the command does not carry the
        // unit.
        if (unit != "REL_TIME" && unit != "ABS_TIME")
            return ActionReply::fault(710, "Unsupported seek mode");
        const auto target = parse_seek_target(value_of(request, "Target"));
        if (!target) return ActionReply::fault(711, "Invalid seek target");
        // No variable changes here; the new position arrives with the player's next report.
        // "0:01:30" is queued as 90000.
        if (!push("SEEK", *target)) return queue_full();
        return ActionReply::success();
    }

    // Since "NORMAL" is the one mode accepted, the player has nothing to learn and no command is
    // queued.
    ActionReply set_play_mode(const ActionRequest& request) {
        if (value_of(request, "NewPlayMode") != "NORMAL")
            return ActionReply::fault(712, "Unsupported play mode");
        set_av("CurrentPlayMode", "NORMAL");
        return ActionReply::success();
    }

    ActionReply set_volume(const ActionRequest& request) {
        const auto volume = parse_desired_volume(value_of(request, "DesiredVolume"));
        if (!volume) return ActionReply::fault(402, "Invalid volume");
        if (!push("SET_VOLUME", *volume)) return queue_full();
        // Stored at once, so a controller reading the volume back sees its own value; a later
        // report of the player overwrites it.
        store_->set(Service::RenderingControl, "Volume", std::to_string(*volume));
        return ActionReply::success();
    }

    ActionReply set_mute(const ActionRequest& request) {
        const std::string desired = value_of(request, "DesiredMute");
        // Exactly these four lower-case spellings pass; the variable is stored as "1" or "0"
        // whichever was sent.
        if (desired != "0" && desired != "1" && desired != "true" && desired != "false")
            return ActionReply::fault(402, "Invalid mute");
        const bool muted = desired == "1" || desired == "true";
        if (!push("SET_MUTE", muted ? 1 : 0)) return queue_full();
        store_->set(Service::RenderingControl, "Mute", muted ? "1" : "0");
        return ActionReply::success();
    }

    std::function<bool(DlnaCommand)> sink_;
    upnp::StateStore* store_ = nullptr;
    // Empty means no media; Play, Pause and Seek rely on that.
    std::string uri_;
    std::string metadata_;
    // The first accepted URI makes it 1. Changed under the renderer lock together with uri_ and
    // metadata_.
    std::uint64_t generation_ = 0;
};

// Joins the device, which lives from start to stop, with a queue that outlives it.
class Backend final : public DlnaReceiver {
public:
    explicit Backend(DlnaBackendOptions options) : options_(std::move(options)) {}
    // The sink given to the renderer holds a plain pointer to this object, so the device has to be
    // stopped before the members go.
    ~Backend() override { stop(); }

    std::uint16_t start(const std::string& name, const std::string& uuid) override {
        stop();
        {
            std::lock_guard lock(queue_mutex_);
            queue_.clear();
        }
        auto host = std::make_unique<Host>();
        // The host stays local until the device runs. If start fails, unwinding destroys it and
        // host_ remains null, so reset and update do nothing.
        host->renderer = std::make_unique<Renderer>(
            [this](DlnaCommand command) { return enqueue(std::move(command)); });
        host->device = std::make_unique<upnp::RendererDevice>(
            upnp::DeviceOptions{options_.interface_name, options_.on_event_sent},
            upnp::DeviceIdentity{name, uuid},
            *host->renderer);
        // Must come after the device exists, which owns the store, and before it starts answering
        // controllers.
        host->renderer->set_up(host->device->store());
        std::uint16_t port = 0;
        try {
            port = host->device->start();
        } catch (const std::exception&) {
            throw std::runtime_error("DLNA renderer unavailable");
        }
        host_ = std::move(host);
        return port;
    }

    void stop() override {
        // Emptying host_ first leaves the object in its stopped state; a second stop finds null
        // and merely clears the queue.
        std::unique_ptr<Host> host = std::move(host_);
        if (host) {
            host->device->stop();
            host.reset();
        }
        // Cleared after the device has stopped, because until then its thread could still add
        // commands.
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
    }

    void reset() override {
        if (host_) host_->renderer->reset();
    }

    std::vector<DlnaCommand> take_commands() override {
        std::vector<DlnaCommand> commands;
        {
            std::lock_guard lock(queue_mutex_);
            // The swap keeps the lock short; the metadata is parsed after it is released, so
            // actions need not wait for the parser.
            commands.swap(queue_);
        }
        for (DlnaCommand& command : commands) {
            if (command.type == "SET_URI") complete_set_uri(command);
        }
        return commands;
    }

    void update(std::uint64_t generation, const std::string& state, std::int64_t position_ms,
                std::int64_t duration_ms, int volume) override {
        if (host_) host_->renderer->update_state(generation, state, position_ms, duration_ms, volume);
    }

private:
    // The device is declared after the renderer, so it stops and goes first.
    struct Host {
        std::unique_ptr<Renderer> renderer;
        std::unique_ptr<upnp::RendererDevice> device;
    };

    // The device layer's thread, under the renderer lock.
    bool enqueue(DlnaCommand command) {
        // Called through sink_ from push and reset. Taking the queue lock inside the renderer lock
        // fixes the order, so code holding the queue lock must not enter the renderer.
        std::lock_guard lock(queue_mutex_);
        if (command.type == "RESET") {
            queue_.clear();
            return true;
        }
        // Refuses the 65th waiting command instead of dropping an older one.
        if (queue_.size() >= kQueueLimit) return false;
        queue_.push_back(std::move(command));
        return true;
    }

    const DlnaBackendOptions options_;    // immutable
    // Null means stopped.
    std::unique_ptr<Host> host_;          // interface thread only
    std::mutex queue_mutex_;
    std::vector<DlnaCommand> queue_;      // guarded by queue_mutex_
};

}  // namespace

// Reads left to right with one shared position. "1:02:03.5" gives 1, 2 and 3, then 500 ms: 3723 s
// and 500 ms make 3723500.
std::optional<std::int64_t> parse_seek_target(std::string_view target) {
    std::size_t pos = 0;
    std::uint64_t hours = 0, minutes = 0, seconds = 0;
    if (!read_digits(target, pos, 9999, hours)) return std::nullopt;
    // Compares the separator and steps over it in one go; the size test before it covers a text
    // that ends early.
    if (pos >= target.size() || target[pos++] != ':') return std::nullopt;
    if (!read_digits(target, pos, 59, minutes)) return std::nullopt;
    if (pos >= target.size() || target[pos++] != ':') return std::nullopt;
    if (!read_digits(target, pos, 59, seconds)) return std::nullopt;
    std::int64_t fraction_ms = 0;
    if (pos < target.size()) {
        if (target[pos++] != '.') return std::nullopt;
        const std::size_t begin = pos;
        // Weight of the next fraction digit: 100, 10, 1, then 0. "5" gives 500 and "0129" gives
        // 12, as digits after the third add nothing.
        int scale = 100;
        while (pos < target.size() && target[pos] >= '0' && target[pos] <= '9') {
            fraction_ms += (target[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // Refuses a point with no digit behind it and trailing text after the fraction.
        if (pos == begin || pos != target.size()) return std::nullopt;
    }
    return static_cast<std::int64_t>((hours * 3600 + minutes * 60 + seconds) * 1000) + fraction_ms;
}

std::optional<unsigned> parse_desired_volume(std::string_view text) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    // The full text must be digits: "100" and "050" pass, while "101", "+5", "5 " and an empty
    // text fail.
    if (!read_digits(text, pos, 100, value) || pos != text.size()) return std::nullopt;
    return static_cast<unsigned>(value);
}

std::string format_upnp_time(std::int64_t ms) {
    if (ms < 0) ms = 0;
    // Large enough for the largest count: its hours take 13 digits, which with the rest and the
    // end mark makes 20 characters. Padding does not cut, so 360000000 ms gives "100:00:00".
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>((ms / 60000) % 60),
                  static_cast<long long>((ms / 1000) % 60));
    return text;
}

void complete_set_uri(DlnaCommand& command) {
    if (command.metadata.empty()) return;
    // A plain text search ahead of the parser, so metadata with such a declaration is refused
    // before it is parsed.
    if (command.metadata.find("<!DOCTYPE") != std::string::npos ||
        command.metadata.find("<!ENTITY") != std::string::npos) {
        command.error = "Unsupported DLNA metadata declaration";
        return;
    }
    const auto document = upnp::XmlDocument::parse(command.metadata);
    // Unparsable text and a document without a root end in the same error.
    const auto root = document ? document->root() : std::nullopt;
    if (!root) {
        command.error = "Invalid DLNA metadata";
        return;
    }
    const auto item = root->child("item");
    // A missing item, title or res is no error; the fields it would have filled keep their values.
    if (!item) return;
    if (const auto title = item->child("title")) command.title = title->text();
    const auto res = item->child("res");
    const auto protocol = res ? res->attribute("protocolInfo") : std::nullopt;
    if (!protocol) return;
    // The type is the third of the fields separated by colons. In "http-get:*:video/mp4:*" the
    // colons stand at 8, 10 and 20, so 9 characters from 11 are taken. A colon not found carries
    // npos through to the test below.
    const auto first = protocol->find(':');
    const auto second = first == std::string::npos ? first : protocol->find(':', first + 1);
    const auto third = second == std::string::npos ? second : protocol->find(':', second + 1);
    if (third == std::string::npos) return;
    command.mime_type = protocol->substr(second + 1, third - second - 1);
}

std::shared_ptr<DlnaReceiver> make_dlna_backend(DlnaBackendOptions options) {
    return std::make_shared<Backend>(std::move(options));
}

std::shared_ptr<DlnaReceiver> make_dlna_backend() { return make_dlna_backend(DlnaBackendOptions{}); }

}  // namespace velvane
