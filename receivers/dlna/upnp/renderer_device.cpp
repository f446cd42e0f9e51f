// The device layer: GSSDP announces the device from a GLib thread of ours;
// description, control and eventing are served by our own HTTP server on an
// io thread. The owner thread only starts and stops both. State variables
// live in the StateStore; a change wakes the io thread, which hands it to
// the event publisher (which spaces LastChange messages 200 ms apart per
// subscriber, measured at the send) and sleeps while nothing changes.
//
// Lock order: the store's mutex is the only lock here. Under it the layer
// only posts to the io thread; it never waits on either thread.
#include "receivers/dlna/upnp/renderer_device.hpp"

#include <libgssdp/gssdp.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "platform/host_addresses.hpp"
#include "platform/ipv4_interfaces.hpp"
#include "receivers/dlna/upnp/gena.hpp"
#include "receivers/dlna/upnp/http_server.hpp"
#include "receivers/dlna/upnp/soap.hpp"
#include "receivers/dlna/upnp/ssdp_gate.hpp"
#include "receivers/dlna/upnp/upnp_text.hpp"

namespace velvane::upnp {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Handed to the publisher for AVTransport and RenderingControl, whose changes travel inside
// LastChange. ConnectionManager gets a spacing of 0 in start_http, since its variables are sent
// under their own names.
constexpr auto kLastChangeSpacing = std::chrono::milliseconds(200);

// A row here only declares a variable in the service description. Its value lives in the
// StateStore under the same name, so a row without a stored value reads as an empty string.
struct VariableRow {
    const char* name;
    const char* type;
    // Written into the description as sendEvents, and read again by initial_event to pick
    // ConnectionManager's variables. In the other two services only LastChange carries it: their
    // remaining variables reach subscribers inside that one document.
    bool evented;
};

// Direction decides who uses the row: control copies the in arguments from the request into the
// call, and answer_from_store fills the out arguments from the store.
struct ArgumentRow {
    const char* name;
    bool in;
    // Does two jobs: it is the relatedStateVariable in the description and, for an out argument,
    // the store key its value is read from. It has to match a VariableRow of the same service, or
    // the description refers to an undeclared variable.
    const char* variable;
};

// The order of the arguments carries through to the description and to the outputs that
// answer_from_store builds, so reordering a row changes what control points see.
struct ActionRow {
    const char* name;
    std::vector<ArgumentRow> arguments;
};

// One table drives both the published description and the handling of calls, so an action added
// here is announced and accepted by find_action at once. Unless the hook handles it, a name
// starting with neither Get nor List is then answered with fault 401.
struct ServiceTable {
    // Also the path segment in the control and event URLs, the stem of the description's file name
    // and the tail of the service type. serve finds the service by comparing against this text, so
    // changing it changes every one of those together.
    const char* id;  // "AVTransport"
    std::vector<VariableRow> variables;
    std::vector<ActionRow> actions;
};

ArgumentRow in(const char* name, const char* variable) { return {name, true, variable}; }
ArgumentRow out(const char* name, const char* variable) { return {name, false, variable}; }

// The tables are function-local statics: built on first use, with initialisation that is safe
// between threads, and unchanged afterwards. The GLib thread and the io thread can therefore read
// them without the store's mutex, and pointers into them stay valid.
const ServiceTable& service_table(Service service) {
    // GetPositionInfo shows how a row is read: InstanceID comes in, then Track is answered from
    // CurrentTrack, RelTime from RelativeTimePosition and so on, in the order listed.
    static const ServiceTable avt{
        "AVTransport",
        {{"TransportState", "string", false},
         {"TransportStatus", "string", false},
         {"PlaybackStorageMedium", "string", false},
         {"RecordStorageMedium", "string", false},
         {"PossiblePlaybackStorageMedia", "string", false},
         {"PossibleRecordStorageMedia", "string", false},
         {"CurrentPlayMode", "string", false},
         {"TransportPlaySpeed", "string", false},
         {"RecordMediumWriteStatus", "string", false},
         {"CurrentRecordQualityMode", "string", false},
         {"PossibleRecordQualityModes", "string", false},
         {"NumberOfTracks", "ui4", false},
         {"CurrentTrack", "ui4", false},
         {"CurrentTrackDuration", "string", false},
         {"CurrentMediaDuration", "string", false},
         {"CurrentTrackMetaData", "string", false},
         {"CurrentTrackURI", "string", false},
         {"AVTransportURI", "string", false},
         {"AVTransportURIMetaData", "string", false},
         {"NextAVTransportURI", "string", false},
         {"NextAVTransportURIMetaData", "string", false},
         {"RelativeTimePosition", "string", false},
         {"AbsoluteTimePosition", "string", false},
         {"RelativeCounterPosition", "i4", false},
         {"AbsoluteCounterPosition", "i4", false},
         {"CurrentTransportActions", "string", false},
         {"LastChange", "string", true},
         {"A_ARG_TYPE_SeekMode", "string", false},
         {"A_ARG_TYPE_SeekTarget", "string", false},
         {"A_ARG_TYPE_InstanceID", "ui4", false}},
        {{"SetAVTransportURI",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("CurrentURI", "AVTransportURI"),
           in("CurrentURIMetaData", "AVTransportURIMetaData")}},
         {"GetMediaInfo",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), out("NrTracks", "NumberOfTracks"),
           out("MediaDuration", "CurrentMediaDuration"), out("CurrentURI", "AVTransportURI"),
           out("CurrentURIMetaData", "AVTransportURIMetaData"),
           out("NextURI", "NextAVTransportURI"),
           out("NextURIMetaData", "NextAVTransportURIMetaData"),
           out("PlayMedium", "PlaybackStorageMedium"),
           out("RecordMedium", "RecordStorageMedium"),
           out("WriteStatus", "RecordMediumWriteStatus")}},
         {"GetTransportInfo",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"),
           out("CurrentTransportState", "TransportState"),
           out("CurrentTransportStatus", "TransportStatus"),
           out("CurrentSpeed", "TransportPlaySpeed")}},
         {"GetPositionInfo",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), out("Track", "CurrentTrack"),
           out("TrackDuration", "CurrentTrackDuration"),
           out("TrackMetaData", "CurrentTrackMetaData"), out("TrackURI", "CurrentTrackURI"),
           out("RelTime", "RelativeTimePosition"), out("AbsTime", "AbsoluteTimePosition"),
           out("RelCount", "RelativeCounterPosition"),
           out("AbsCount", "AbsoluteCounterPosition")}},
         {"GetDeviceCapabilities",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"),
           out("PlayMedia", "PossiblePlaybackStorageMedia"),
           out("RecMedia", "PossibleRecordStorageMedia"),
           out("RecQualityModes", "PossibleRecordQualityModes")}},
         {"GetTransportSettings",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), out("PlayMode", "CurrentPlayMode"),
           out("RecQualityMode", "CurrentRecordQualityMode")}},
         {"Stop", {in("InstanceID", "A_ARG_TYPE_InstanceID")}},
         {"Play", {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Speed", "TransportPlaySpeed")}},
         {"Pause", {in("InstanceID", "A_ARG_TYPE_InstanceID")}},
         {"Seek",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Unit", "A_ARG_TYPE_SeekMode"),
           in("Target", "A_ARG_TYPE_SeekTarget")}},
         {"Next", {in("InstanceID", "A_ARG_TYPE_InstanceID")}},
         {"Previous", {in("InstanceID", "A_ARG_TYPE_InstanceID")}},
         {"SetPlayMode",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("NewPlayMode", "CurrentPlayMode")}},
         {"GetCurrentTransportActions",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"),
           out("Actions", "CurrentTransportActions")}}}};
    // Volume and Mute serve both directions: SetVolume names Volume for its in argument and
    // GetVolume for its out argument, so the hook that carries out a SetVolume has to store the
    // new value for a later GetVolume to report it.
    static const ServiceTable rcs{
        "RenderingControl",
        {{"PresetNameList", "string", false},
         {"Mute", "boolean", false},
         {"Volume", "ui2", false},
         {"LastChange", "string", true},
         {"A_ARG_TYPE_Channel", "string", false},
         {"A_ARG_TYPE_InstanceID", "ui4", false},
         {"A_ARG_TYPE_PresetName", "string", false}},
        {{"ListPresets",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"),
           out("CurrentPresetNameList", "PresetNameList")}},
         {"SelectPreset",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"),
           in("PresetName", "A_ARG_TYPE_PresetName")}},
         {"GetMute",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Channel", "A_ARG_TYPE_Channel"),
           out("CurrentMute", "Mute")}},
         {"SetMute",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Channel", "A_ARG_TYPE_Channel"),
           in("DesiredMute", "Mute")}},
         {"GetVolume",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Channel", "A_ARG_TYPE_Channel"),
           out("CurrentVolume", "Volume")}},
         {"SetVolume",
          {in("InstanceID", "A_ARG_TYPE_InstanceID"), in("Channel", "A_ARG_TYPE_Channel"),
           in("DesiredVolume", "Volume")}}}};
    // The A_ARG_TYPE variables exist to give GetCurrentConnectionInfo's arguments a declared type.
    // The device constructor stores no values for them; answer_from_store replies with a fixed
    // record instead.
    static const ServiceTable cm{
        "ConnectionManager",
        {{"SourceProtocolInfo", "string", true},
         {"SinkProtocolInfo", "string", true},
         {"CurrentConnectionIDs", "string", true},
         {"A_ARG_TYPE_ConnectionStatus", "string", false},
         {"A_ARG_TYPE_ConnectionManager", "string", false},
         {"A_ARG_TYPE_Direction", "string", false},
         {"A_ARG_TYPE_ProtocolInfo", "string", false},
         {"A_ARG_TYPE_ConnectionID", "i4", false},
         {"A_ARG_TYPE_AVTransportID", "i4", false},
         {"A_ARG_TYPE_RcsID", "i4", false}},
        {{"GetProtocolInfo",
          {out("Source", "SourceProtocolInfo"), out("Sink", "SinkProtocolInfo")}},
         {"GetCurrentConnectionIDs", {out("ConnectionIDs", "CurrentConnectionIDs")}},
         {"GetCurrentConnectionInfo",
          {in("ConnectionID", "A_ARG_TYPE_ConnectionID"), out("RcsID", "A_ARG_TYPE_RcsID"),
           out("AVTransportID", "A_ARG_TYPE_AVTransportID"),
           out("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
           out("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
           out("PeerConnectionID", "A_ARG_TYPE_ConnectionID"),
           out("Direction", "A_ARG_TYPE_Direction"),
           out("Status", "A_ARG_TYPE_ConnectionStatus")}}}};
    // ConnectionManager leaves the switch by break so that the function ends in a return on every
    // path, while the switch still names each service and has no default to hide a newly added
    // one.
    switch (service) {
    case Service::AVTransport: return avt;
    case Service::RenderingControl: return rcs;
    case Service::ConnectionManager: break;
    }
    return cm;
}

// The order matters beyond looping: start_http fills the publisher's service list in this order,
// while serve and flush address that list by the enum's numeric value. The two must agree, and the
// values must be 0 to 2 to fit documents[1..3] and flush's array of three.
constexpr Service kServices[] = {Service::AVTransport, Service::RenderingControl,
                                 Service::ConnectionManager};

// For AVTransport this gives urn:schemas-upnp-org:service:AVTransport:1. The same string is
// announced over SSDP, written into the description and compared with the SOAPACTION header in
// control, so all three must come from here.
std::string service_type(Service service) {
    return std::string("urn:schemas-upnp-org:service:") + service_table(service).id + ":1";
}

// Names and types are inserted without escaping, which works because they are literals from the
// tables above. Text from outside would have to go through xml_escape first, as
// description_document does.
std::string scpd_document(Service service) {
    const ServiceTable& table = service_table(service);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
        "<specVersion><major>1</major><minor>0</minor></specVersion>\n<actionList>\n";
    for (const ActionRow& action : table.actions) {
        xml += "<action><name>" + std::string(action.name) + "</name><argumentList>\n";
        for (const ArgumentRow& argument : action.arguments) {
            xml += "<argument><name>" + std::string(argument.name) + "</name><direction>" +
                   (argument.in ? "in" : "out") + "</direction><relatedStateVariable>" +
                   argument.variable + "</relatedStateVariable></argument>\n";
        }
        xml += "</argumentList></action>\n";
    }
    xml += "</actionList>\n<serviceStateTable>\n";
    for (const VariableRow& variable : table.variables) {
        xml += std::string("<stateVariable sendEvents=\"") + (variable.evented ? "yes" : "no") +
               "\"><name>" + variable.name + "</name><dataType>" + variable.type +
               "</dataType></stateVariable>\n";
    }
    xml += "</serviceStateTable>\n</scpd>\n";
    return xml;
}

// The friendly name and the uuid are the two values that come from the caller, hence the escaping:
// an ampersand in a friendly name would otherwise make the whole description unparseable. The URLs
// are relative to the description's own address, so neither host nor port is needed here.
std::string description_document(const DeviceIdentity& identity) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">\n"
        "<specVersion><major>1</major><minor>0</minor></specVersion>\n<device>\n"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>\n"
        "<friendlyName>" +
        xml_escape(identity.friendly_name) +
        "</friendlyName>\n"
        "<manufacturer>Velvane</manufacturer>\n"
        "<modelDescription>Velvane DLNA Media Renderer</modelDescription>\n"
        "<modelName>VelvaneCast</modelName>\n"
        "<UDN>uuid:" +
        xml_escape(identity.uuid) +
        "</UDN>\n"
        "<dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>\n<serviceList>\n";
    for (const Service service : kServices) {
        const std::string id = service_table(service).id;
        xml += "<service><serviceType>" + service_type(service) +
               "</serviceType><serviceId>urn:upnp-org:serviceId:" + id + "</serviceId><SCPDURL>/" +
               id + ".xml</SCPDURL><controlURL>/" + id + "/control</controlURL><eventSubURL>/" +
               id + "/event</eventSubURL></service>\n";
    }
    xml += "</serviceList>\n</device>\n</root>\n";
    return xml;
}

// Null for an unknown name, which control turns into fault 401. The match is exact and
// case-sensitive.
const ActionRow* find_action(Service service, const std::string& name) {
    for (const ActionRow& action : service_table(service).actions) {
        if (name == action.name) return &action;
    }
    return nullptr;
}

// The Get actions and the fixed records the layer answers itself.
ActionReply answer_from_store(const StateStore& store, const ActionRequest& request,
                              const ActionRow& action) {
    // Nothing is written to the store here: the one accepted name is the one the constructor puts
    // in PresetNameList. A device that should really reset its settings has to handle the action
    // in its hook, which is asked first.
    if (request.name == "SelectPreset") {
        const std::string* preset = request.argument("PresetName");
        if (!preset || *preset != "FactoryDefaults") return ActionReply::fault(701, "Invalid Name");
        return ActionReply::success();
    }
    if (request.name == "GetCurrentConnectionInfo") {
        const std::string* id = request.argument("ConnectionID");
        const auto number = id ? parse_unsigned(*id) : std::nullopt;
        // Connection 0 is the one the constructor lists in CurrentConnectionIDs. A missing
        // argument and one that parse_unsigned rejects take the same path as a wrong number, so
        // "1" and no ConnectionID at all both yield fault 706.
        if (!number || *number != 0) return ActionReply::fault(706, "Invalid connection reference");
        ActionReply reply = ActionReply::success();
        reply.outputs = {{"RcsID", "0"},
                         {"AVTransportID", "0"},
                         {"ProtocolInfo", ""},
                         {"PeerConnectionManager", ""},
                         {"PeerConnectionID", "-1"},
                         {"Direction", "Input"},
                         {"Status", "OK"}};
        return reply;
    }
    // rfind with position 0 tests for a prefix. An action that is in the table but would have to
    // change something, such as Play, is refused here when the hook did not handle it, rather than
    // reported as a success with no effect.
    if (request.name.rfind("Get", 0) != 0 && request.name.rfind("List", 0) != 0)
        return ActionReply::fault(401, "Invalid Action");
    ActionReply reply = ActionReply::success();
    // For GetVolume, InstanceID and Channel are skipped as inputs and CurrentVolume is answered
    // with the stored Volume, "100" on a fresh device.
    for (const ArgumentRow& argument : action.arguments) {
        if (!argument.in)
            reply.outputs.emplace_back(argument.name, store.get(request.service, argument.variable));
    }
    return reply;
}

}  // namespace

// ---- StateStore ----

void StateStore::set(Service service, const std::string& name, const std::string& value) {
    // The store does not lock by itself: callers hold its mutex around this call, as the
    // constructor does. The enum value is the index into tables_.
    Table& table = tables_[static_cast<int>(service)];
    // try_emplace inserts or finds in one lookup and leaves an existing value alone. A first
    // insertion counts as a change even when the value is empty; setting the same value again
    // returns early and wakes nobody.
    auto [slot, inserted] = table.values.try_emplace(name, value);
    if (!inserted) {
        if (slot->second == value) return;
        slot->second = value;
    }
    // changed holds names, not values, so several changes before a flush collapse into one entry.
    // Volume going from 40 to 50 and back to 40 is still marked, and is delivered once as 40.
    table.changed.insert(name);
    // Runs on the caller's thread with the caller's lock held, so a listener must not lock the
    // store again or wait. The one installed by start_http merely posts.
    if (listener_) listener_();
}

void StateStore::set_change_listener(std::function<void()> listener) {
    // An empty function removes the listener. Replacing it under the store's mutex matters because
    // set calls it under the same mutex: once the replacement is made, no earlier call can still
    // be running.
    listener_ = std::move(listener);
}

bool StateStore::has_changed(Service service) const {
    return !tables_[static_cast<int>(service)].changed.empty();
}

// An unknown name gives an empty string, the same as a variable stored empty, so callers cannot
// tell the two apart. The value is returned as a copy and stays usable after the mutex is
// released.
std::string StateStore::get(Service service, const std::string& name) const {
    const Table& table = tables_[static_cast<int>(service)];
    const auto found = table.values.find(name);
    return found == table.values.end() ? std::string() : found->second;
}

// Pairs each marked name with its value at this moment and clears the marks, so a change is handed
// out once. Whoever takes it is responsible for delivering it: a second call right after returns
// an empty map.
std::map<std::string, std::string> StateStore::take_changed(Service service) {
    Table& table = tables_[static_cast<int>(service)];
    std::map<std::string, std::string> out;
    // set adds a name to values before marking it, so the lookup finds an existing entry and
    // operator[] does not create one.
    for (const std::string& name : table.changed) out.emplace(name, table.values[name]);
    table.changed.clear();
    return out;
}

// A reference into the live table: use or copy it while still holding the mutex, as initial_event
// does.
const std::map<std::string, std::string>& StateStore::all(Service service) const {
    return tables_[static_cast<int>(service)].values;
}

// These change continuously while something plays. They are kept out of LastChange, and control
// points read them with GetPositionInfo instead. flush and last_change_document both rely on this
// list, so a new position variable belongs here.
bool is_position_variable(const std::string& name) {
    return name == "RelativeTimePosition" || name == "AbsoluteTimePosition" ||
           name == "RelativeCounterPosition" || name == "AbsoluteCounterPosition";
}

// Builds one event for instance 0 with an element per variable. A Volume of 40 becomes an element
// named Volume with channel Master and val 40. Every service other than RenderingControl gets the
// AVT namespace, which fits because start_http uses this for AVTransport and RenderingControl
// alone.
std::string last_change_document(Service service,
                                 const std::map<std::string, std::string>& variables) {
    const bool rendering = service == Service::RenderingControl;
    std::string xml = std::string("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/") +
                      (rendering ? "RCS/" : "AVT/") + "\"><InstanceID val=\"0\">";
    for (const auto& [name, value] : variables) {
        // flush has already dropped these names from a change, but initial_event passes the whole
        // table, so the filter is needed here too.
        if (name.rfind("A_ARG_TYPE_", 0) == 0 || is_position_variable(name)) continue;
        xml += "<" + name;
        if (rendering && (name == "Volume" || name == "Mute")) xml += " channel=\"Master\"";
        xml += " val=\"" + xml_escape(value) + "\"/>";
    }
    xml += "</InstanceID></Event>";
    return xml;
}

// ---- the layer's threads ----

struct RendererDevice::Thread {
    // Refers back to the device that owns this object through thread_. The device stops and joins
    // the worker before it lets go of the object, so the reference outlives both threads.
    RendererDevice& owner;

    // The GLib side: SSDP only.
    GMainContext* main_context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread worker;
    // Fulfilled once by run, with the HTTP port or with the exception that ended the set-up. start
    // waits on its future.
    std::promise<std::uint16_t> started;

    // The HTTP side: description, control and eventing.
    asio::io_context io;
    std::thread io_worker;

    // Written by the GLib thread before `started` is fulfilled; read by the
    // owner only after that (the promise orders the accesses) and by the io
    // thread, which starts after they are written.
    std::string interface_name;
    std::string location;
    std::string host_ip;
    asio::ip::address_v4 address;
    asio::ip::address_v4 netmask;
    std::string documents[4];  // description, then one per service
    // Zero until the server is bound. serve compares it with the Host header, which is why
    // start_http stores it before the io thread starts.
    std::uint16_t port = 0;

    // The GLib thread only.
    std::filesystem::path folder;
    GSSDPClient* client = nullptr;
    GSSDPResourceGroup* group = nullptr;
    std::unique_ptr<SearchGate> search_gate;
    std::vector<std::uint32_t> own_addresses;  // this host's IPv4 addresses, host order
    // Time of the last attempt to list the addresses, recorded before the attempt so that a
    // failing listing is not retried for every datagram either.
    std::chrono::steady_clock::time_point own_listed;

    // The io thread only (created by the GLib thread before the io thread
    // starts, destroyed after it ends).
    std::unique_ptr<HttpServer> server;
    // Built on the same io_context as the server and reached through it for subscriptions, so
    // everything it does after the start happens on the io thread without a lock.
    std::unique_ptr<EventPublisher> publisher;

    // Set by any thread that changes the store; cleared by the io thread.
    std::atomic<bool> flush_posted{false};

    // The context and loop are made on the owner thread, before the worker exists, so stop has a
    // context to post to whatever stage the worker has reached.
    explicit Thread(RendererDevice& device) : owner(device) {
        main_context = g_main_context_new();
        loop = g_main_loop_new(main_context, FALSE);
    }
    // Both std::thread members must have been joined by now, as destroying a joinable one ends the
    // process. start and stop join the worker before they reset thread_, and the worker joins the
    // io thread in stop_http.
    ~Thread() {
        g_main_loop_unref(loop);
        g_main_context_unref(main_context);
    }

    void run();
    void set_up();
    void start_http();
    void stop_http();
    void tear_down();
    void write_files();

    // The io thread.
    HttpServer::Reply serve(const HttpServer::Request& request, const asio::ip::address& peer);
    HttpServer::Reply control(Service service, const HttpServer::Request& request,
                              const asio::ip::address& peer);
    EventVariables initial_event(Service service);
    bool callback_allowed(const asio::ip::address& peer, const asio::ip::address_v4& callback) const;
    void flush();

    static std::string choose_interface_name(const DeviceOptions& options);
    static gboolean on_begin_stop(gpointer data);
    void set_up_search_gate();
    bool this_host(std::uint32_t address);
    static void on_message(GSSDPClient* client, const char* from_ip, guint from_port, gint type,
                           SoupMessageHeaders* headers, gpointer data);
};

namespace {

// Borrows the characters without copying, so the result is valid only as long as the request it
// was taken from.
std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

HttpServer::Reply plain(http::status status) {
    HttpServer::Reply reply;
    reply.response.result(status);
    return reply;
}

HttpServer::Reply xml_reply(http::status status, std::string body) {
    HttpServer::Reply reply;
    reply.response.result(status);
    reply.response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    reply.response.body() = std::move(body);
    return reply;
}

std::optional<Service> service_named(std::string_view id) {
    for (const Service service : kServices) {
        if (id == service_table(service).id) return service;
    }
    return std::nullopt;
}

// 0 for "IP" or "IP:port" naming this server, else what was wrong.
bool host_names_us(std::string_view host, const std::string& ip, std::uint16_t port) {
    // The comparison is exact: the host must be the numeric address in the form asio prints, and a
    // host name is refused even if it resolves here. The port may be left out only when it is 80,
    // HTTP's default.
    const std::string expected = ip + ":" + std::to_string(port);
    return host == expected || (port == 80 && host == ip);
}

}  // namespace

std::string RendererDevice::Thread::choose_interface_name(const DeviceOptions& options) {
    // A configured name is taken as it is, without checking that such an interface exists; a wrong
    // one shows up in set_up when the SSDP client cannot be created.
    if (!options.interface_name.empty()) return options.interface_name;
    try {
        const std::vector<Ipv4Adapter> adapters = list_ipv4_adapters();
        if (const auto chosen = choose_interface(adapters)) {
            for (const Ipv4Adapter& adapter : adapters) {
                // choose_interface answers with an index, while GSSDP is started by name, so the
                // list is searched again. If no adapter matches, the loopback fallback below
                // applies.
                if (adapter.index == chosen->index) return adapter.name;
            }
        }
    } catch (const std::exception&) {
        // An unreadable interface list leaves the loopback fallback.
    }
    return "lo";
}

void RendererDevice::Thread::write_files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velvane-dlna-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create the device folder");
    // Assigned only once mkdtemp has replaced the XXXXXX in the pattern. tear_down deletes
    // whatever folder names, so it must stay empty until the folder really exists. If a write
    // below fails, the exception reaches run, whose tear_down removes the folder.
    folder = pattern;
    const auto write = [this](const std::string& name, const std::string& text) {
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file << text;
        // The flush forces buffered text out while the error can still be reported; a full disk
        // noticed only in the destructor would pass silently.
        if (!file.flush()) throw std::runtime_error("cannot write " + name);
    };
    // The served copies, kept beside the device for whoever inspects it.
    write("description.xml", documents[0]);
    for (const Service service : kServices)
        write(std::string(service_table(service).id) + ".xml",
              documents[1 + static_cast<int>(service)]);
}

// The order is fixed: the address is needed to bind the server, the bound port is needed for
// location, and location is needed for the announcements. A throw at any step leaves a partial
// set-up that run hands to tear_down, which checks each piece before releasing it.
void RendererDevice::Thread::set_up() {
    interface_name = choose_interface_name(owner.options_);
    GError* error = nullptr;
    client = gssdp_client_new_full(interface_name.c_str(), nullptr, 0, GSSDP_UDA_VERSION_1_0,
                                   &error);
    if (!client) {
        // The message is copied before g_clear_error frees the error that holds it.
        std::string reason = error ? error->message : "no SSDP client";
        g_clear_error(&error);
        throw std::runtime_error(reason);
    }
    const char* ip = gssdp_client_get_host_ip(client);
    boost::system::error_code bad;
    // A null or non-IPv4 text sets bad instead of throwing asio's own error, so the caller gets a
    // message that names the real problem.
    address = asio::ip::make_address_v4(ip ? ip : "", bad);
    if (bad) throw std::runtime_error("the interface has no IPv4 address");
    host_ip = address.to_string();
    unsigned prefix = 32;
    if (GInetAddressMask* mask = gssdp_client_get_address_mask(client))
        prefix = std::min(32u, g_inet_address_mask_get_length(mask));
    // A prefix of 24 shifts 0xffffffff left by 8 in 64 bits, and the cast keeps the low 32, giving
    // 0xffffff00. If GSSDP reports no mask the prefix stays 32, and callback_allowed then treats
    // the device's own address as the whole segment.
    netmask = asio::ip::make_address_v4(
        prefix == 0 ? 0u : static_cast<std::uint32_t>(0xffffffffULL << (32 - prefix)));

    // The documents are finished before start_http starts the io thread, which reads them without
    // a lock; they must not be changed after that.
    documents[0] = description_document(owner.identity_);
    for (const Service service : kServices)
        documents[1 + static_cast<int>(service)] = scpd_document(service);
    write_files();
    start_http();
    location = "http://" + host_ip + ":" + std::to_string(port) + "/description.xml";

    // Ahead of the group's own handler, so that a search the gate turns
    // away never reaches it. "message-received" is GSSDP's internal signal
    // (1.6) through which the group hears searches; the device tests' search
    // from outside the subnet fails should it ever stop carrying them.
    set_up_search_gate();
    g_signal_connect(client, "message-received", G_CALLBACK(on_message), this);
    group = gssdp_resource_group_new(client);
    const std::string udn = "uuid:" + owner.identity_.uuid;
    // Registers one resource: the target a search asks for and the unique name sent with it. The
    // device registers six of them, and set_up_search_gate has to be given the same number.
    const auto add = [&](const std::string& target, const std::string& usn) {
        gssdp_resource_group_add_resource_simple(group, target.c_str(), usn.c_str(),
                                                 location.c_str());
    };
    add("upnp:rootdevice", udn + "::upnp:rootdevice");
    add(udn, udn);
    add("urn:schemas-upnp-org:device:MediaRenderer:1",
        udn + "::urn:schemas-upnp-org:device:MediaRenderer:1");
    for (const Service service : kServices) add(service_type(service), udn + "::" + service_type(service));
    // GSSDP spaces its messages 120 ms apart by default; the start's 24
    // announcements (a byebye and three alives per resource) leave within
    // half a second this way. Stop does not wait on this spacing.
    gssdp_resource_group_set_message_delay(group, 20);
    gssdp_resource_group_set_available(group, TRUE);
}

void RendererDevice::Thread::set_up_search_gate() {
    // Starts with the address and mask GSSDP uses, so the gate has at least one subnet even if the
    // listing fails. The loop then adds the other addresses of the same interface, and may add the
    // first one again.
    std::vector<SearchGate::Subnet> subnets{{address.to_uint(), netmask.to_uint()}};
    try {
        for (const Ipv4Adapter& adapter : list_ipv4_adapters()) {
            if (adapter.name != interface_name) continue;
            for (const Ipv4InterfaceAddress& entry : adapter.addresses) {
                const auto word = [](const std::array<std::uint8_t, 4>& b) {
                    // Puts the first byte of the address on top, the same host order that to_uint
                    // gives, so both sources can be compared bit by bit.
                    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
                };
                subnets.push_back({word(entry.address), word(entry.netmask)});
            }
        }
    } catch (const std::runtime_error&) {
        // The address GSSDP runs on is subnet enough.
    }
    // The root device, the device itself, its type and one per service.
    const std::size_t resources = 3 + std::size(kServices);
    // The count comes to 3 + 3 = 6 and follows the add calls in set_up; a resource added there has
    // to be counted here. The callback captures this, so the gate must not be used beyond the life
    // of this object.
    search_gate = std::make_unique<SearchGate>(std::move(subnets), resources,
                                               [this](std::uint32_t from) { return this_host(from); });
}

bool RendererDevice::Thread::this_host(std::uint32_t from) {
    // The whole loopback range counts as this host, decided from the top byte before any listing
    // is made.
    if ((from >> 24) == 127) return true;
    // The host's addresses are listed again at most every few seconds: a
    // flood must not cost a listing per datagram.
    const auto now = std::chrono::steady_clock::now();
    // The list holds at least the served address after its first filling, so empty means that it
    // has never been filled.
    if (own_addresses.empty() || now - own_listed > std::chrono::seconds(5)) {
        own_listed = now;
        own_addresses.clear();
        try {
            for (const Ipv4Adapter& adapter : list_ipv4_adapters()) {
                for (const Ipv4InterfaceAddress& entry : adapter.addresses) {
                    const auto& b = entry.address;
                    own_addresses.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                            std::uint32_t{b[2]} << 8 | b[3]);
                }
            }
        } catch (const std::runtime_error&) {
        }
        // Added after the try block so that this address is recognised even when the listing
        // failed or did not contain it.
        own_addresses.push_back(address.to_uint());
    }
    return std::find(own_addresses.begin(), own_addresses.end(), from) != own_addresses.end();
}

void RendererDevice::Thread::on_message(GSSDPClient* client, const char* from_ip, guint, gint type,
                                        SoupMessageHeaders* headers, gpointer data) {
    // GSSDP's message types: 0 is a search (M-SEARCH); announcements and
    // search replies of others go on to GSSDP untouched.
    if (type != 0) return;
    auto* self = static_cast<Thread*>(data);
    const char* target = headers ? soup_message_headers_get_one(headers, "ST") : nullptr;
    // Runs on the GLib thread, as does everything the gate touches, so no lock is needed. A
    // missing sender or ST header is passed as an empty string, and the decision is left to the
    // gate.
    if (!self->search_gate->admit(from_ip ? from_ip : "", target ? target : "",
                                  std::chrono::steady_clock::now()))
        g_signal_stop_emission_by_name(client, "message-received");
}

void RendererDevice::Thread::start_http() {
    // Port 0 lets the system pick a free port, which is read back below. The server is bound to
    // the one served address, not to all of them.
    const asio::ip::tcp::endpoint endpoint(address, 0);
    server = std::make_unique<HttpServer>(
        io, endpoint, HttpLimits{},
        [this](const HttpServer::Request& request, const asio::ip::address& peer) {
            return serve(request, peer);
        });
    port = server->port();
    // The position in this list is the service number given to the publisher by serve and flush.
    std::vector<EventService> services;
    for (const Service service : kServices) {
        if (service == Service::ConnectionManager) {
            // ConnectionManager's variables are sent as separate properties under their own names,
            // without a LastChange document around them.
            services.push_back({[](const EventVariables& variables) {
                                    return property_set({variables.begin(), variables.end()});
                                },
                                std::chrono::milliseconds(0)});
        } else {
            services.push_back({[service](const EventVariables& variables) {
                                    return property_set(
                                        {{"LastChange", last_change_document(service, variables)}});
                                },
                                kLastChangeSpacing});
        }
    }
    publisher = std::make_unique<EventPublisher>(
        io, std::move(services), EventLimits{},
        [this](const asio::ip::address& peer, const asio::ip::address_v4& callback) {
            return callback_allowed(peer, callback);
        },
        owner.options_.on_event_sent);
    {
        std::lock_guard lock(owner.store_.mutex());
        owner.store_.set_change_listener([this] {
            // exchange returns the earlier value, so only the first change after a flush posts. It
            // has to be post and not dispatch: a hook may change the store from the io thread with
            // the mutex held, and a flush run on the spot would try to lock that same mutex.
            if (!flush_posted.exchange(true)) asio::post(io, [this] { flush(); });
        });
    }
    // Started last, once everything it reads is in place. From here on the server and the
    // publisher belong to that thread until stop_http has joined it.
    io_worker = std::thread([this] { io.run(); });
}

void RendererDevice::Thread::stop_http() {
    {
        // Setters call the listener under this mutex, so when the lock is released none is still
        // inside it and none will post another flush. Only then may the io side be taken down.
        std::lock_guard lock(owner.store_.mutex());
        owner.store_.set_change_listener(nullptr);
    }
    if (io_worker.joinable()) {
        // Requests that complete before the posted close are not served.
        if (server) server->refuse_requests();
        // The server has to be closed on its own thread, hence the post. io.stop makes run return
        // even though timers or sockets may still have work outstanding; without it the join below
        // could wait on them.
        asio::post(io, [this] {
            if (server) server->close();
            if (publisher) publisher->close();
            io.stop();
        });
        io_worker.join();
    }
    // With the io thread joined, or never started because the set-up failed early, nothing else
    // can touch these two. They go before the io_context they were built on.
    publisher.reset();
    server.reset();
}

// Runs on the GLib thread, after a normal stop as well as after a failed set-up, so every step
// tolerates a piece that was not created. HTTP goes first because the io thread still reads
// members of this object.
void RendererDevice::Thread::tear_down() {
    stop_http();
    // After a normal stop on_begin_stop has already released the group, so this branch serves a
    // set-up that failed once the group was made.
    if (group) {
        g_object_unref(group);
        group = nullptr;
    }
    if (client) {
        g_object_unref(client);
        client = nullptr;
    }
    // Let the sources GSSDP left behind run down before the context goes.
    for (int i = 0; i < 100 && g_main_context_iteration(main_context, FALSE); ++i) {
    }
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
}

void RendererDevice::Thread::run() {
    // Makes this the default context for the thread, so that the sources GSSDP creates in set_up
    // attach to it and are served by the loop below. It also gives the thread ownership of the
    // context, so a stop posted from the owner thread is queued for this one instead of being run
    // over there.
    g_main_context_push_thread_default(main_context);
    bool ok = false;
    try {
        set_up();
        ok = true;
        started.set_value(port);
    } catch (...) {
        // Cleans up before reporting, so that by the time start sees the exception the server, the
        // client and the folder are gone. The exception being handled is still the current one
        // after this call.
        tear_down();
        started.set_exception(std::current_exception());
    }
    if (ok) {
        // Returns when on_begin_stop quits the loop. A stop requested between set_value and this
        // line is waiting in the context and is served as soon as the loop runs.
        g_main_loop_run(loop);
        tear_down();
    }
    g_main_context_pop_thread_default(main_context);
}

bool RendererDevice::Thread::callback_allowed(const asio::ip::address& peer,
                                              const asio::ip::address_v4& callback) const {
    // The callback is an IPv4 address, so a peer of the other family could not match it.
    if (!peer.is_v4()) return false;
    const asio::ip::address_v4 from = peer.to_v4();
    // The ordinary case: a control point asks for events to be sent to itself, and the segment
    // does not matter.
    if (callback == from) return true;
    // A subscriber on this host itself (a local control point) may name a
    // callback on the served segment; nobody else can aim events elsewhere.
    const bool local = from.is_loopback() || from == address;
    // Two addresses share the segment when they agree in the masked bits. With a mask of
    // 0xffffff00 the first three bytes have to match and the last is free.
    const bool on_segment = callback.is_loopback() ||
                            (callback.to_uint() & netmask.to_uint()) ==
                                (address.to_uint() & netmask.to_uint());
    return local && on_segment;
}

HttpServer::Reply RendererDevice::Thread::serve(const HttpServer::Request& request,
                                                const asio::ip::address& peer) {
    // A Host naming anything but this server is a rebinding attempt.
    if (!host_names_us(view(request[http::field::host]), host_ip, port))
        return plain(http::status::precondition_failed);
    const std::string_view target = view(request.target());
    const std::string_view method = view(request.method_string());
    if (target == "/description.xml") {
        if (method != "GET") return plain(http::status::method_not_allowed);
        return xml_reply(http::status::ok, documents[0]);
    }
    // The search starts at 1 to skip the leading slash. "/AVTransport/control" splits into
    // "AVTransport" and "/control"; "/AVTransport.xml" has no second slash, so all of it after the
    // first character is the name and rest is empty.
    const auto slash = target.find('/', 1);
    const std::string_view first =
        target.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? "" : target.substr(slash);
    // More than four characters means that something precedes the suffix. An unknown name is
    // answered with 404 before the method is looked at, so 405 is given only for a path that
    // exists.
    if (first.size() > 4 && first.substr(first.size() - 4) == ".xml" && rest.empty()) {
        const auto service = service_named(first.substr(0, first.size() - 4));
        if (!service) return plain(http::status::not_found);
        if (method != "GET") return plain(http::status::method_not_allowed);
        return xml_reply(http::status::ok, documents[1 + static_cast<int>(*service)]);
    }
    const auto service = service_named(first);
    if (!service) return plain(http::status::not_found);
    if (rest == "/control") {
        if (method != "POST") return plain(http::status::method_not_allowed);
        return control(*service, request, peer);
    }
    if (rest == "/event") {
        if (method != "SUBSCRIBE" && method != "UNSUBSCRIBE")
            return plain(http::status::method_not_allowed);
        // The callback lets the publisher fetch the current values when it needs them.
        // initial_event locks the store, so this call must not be made with the store's mutex
        // held.
        return publisher->handle(static_cast<std::size_t>(*service), request, peer,
                                 [this, s = *service] { return initial_event(s); });
    }
    return plain(http::status::not_found);
}

// Checks run from cheap to costly: the header, then the body, then the action table, and the store
// is locked last. Apart from a body that read_soap_request rates as 400, each refusal is a SOAP
// fault.
HttpServer::Reply RendererDevice::Thread::control(Service service,
                                                  const HttpServer::Request& request,
                                                  const asio::ip::address& peer) {
    // A SOAP fault over HTTP is carried by status 500, whatever its UPnP code: an unknown action
    // is a 500 with 401 inside the body.
    const auto fault = [](unsigned code, std::string_view description) {
        return xml_reply(http::status::internal_server_error, soap_fault(code, description));
    };
    const auto action = parse_soap_action(view(request["SOAPACTION"]));
    // The type in the header must be that of the service whose URL was called, so a
    // RenderingControl action sent to the AVTransport path is refused here.
    if (!action || action->service_type != service_type(service))
        return fault(401, "Invalid Action");
    const SoapRead read = read_soap_request(request.body(), *action);
    if (!read.call) {
        if (read.http_status == 400) return plain(http::status::bad_request);
        return fault(read.code, read.description);
    }
    const ActionRow* row = find_action(service, action->name);
    if (!row) return fault(401, "Invalid Action");
    ActionRequest call;
    call.service = service;
    call.name = action->name;
    if (peer.is_v4()) {
        const auto bytes = peer.to_v4().to_bytes();
        // Taken from the connection's peer address and not from anything in the request, so the
        // caller has no say in it.
        call.from_this_host = is_this_host_address(bytes.data(), bytes.size());
    } else if (peer.is_v6()) {
        const auto bytes = peer.to_v6().to_bytes();
        call.from_this_host = is_this_host_address(bytes.data(), bytes.size());
    }
    // Only arguments the table declares as inputs are passed on, so a hook sees no undeclared
    // names. A declared one that is missing is simply left out, and request.argument then returns
    // null, which the hook has to expect.
    for (const ArgumentRow& argument : row->arguments) {
        if (!argument.in) continue;
        const auto found = read.call->arguments.find(argument.name);
        if (found != read.call->arguments.end()) call.arguments.emplace(*found);
    }
    ActionReply reply;
    {
        std::lock_guard lock(owner.store_.mutex());
        // The hook and the fallback run under one lock, so an answer made of several variables
        // cannot mix old and new values. The hook is called on the io thread and must not block:
        // other requests and events wait behind it.
        reply = owner.hooks_.on_action(call);
        // handled false means that the hook leaves the action to this layer. Whatever else it put
        // into the reply is overwritten.
        if (!reply.handled) reply = answer_from_store(owner.store_, call, *row);
    }
    if (reply.code != 0) return fault(reply.code, reply.description);
    return xml_reply(http::status::ok, soap_response(*action, reply.outputs));
}

// Gives a new subscriber the full current state, where flush sends just what changed. It leaves
// the change marks alone, so existing subscribers still get their pending changes.
EventVariables RendererDevice::Thread::initial_event(Service service) {
    StateStore& store = owner.store_;
    std::lock_guard lock(store.mutex());
    EventVariables variables;
    if (service == Service::ConnectionManager) {
        for (const VariableRow& variable : service_table(service).variables) {
            if (variable.evented) variables.emplace(variable.name, store.get(service, variable.name));
        }
        return variables;
    }
    // last_change_document leaves out what LastChange never carries.
    return store.all(service);
}

void RendererDevice::Thread::flush() {
    // Cleared before the changes are taken. A change that arrives after take_changed then posts a
    // new flush; clearing the flag at the end would leave such a change unsent until the next one.
    flush_posted.store(false);
    if (!publisher) return;
    EventVariables changed[3];
    {
        StateStore& store = owner.store_;
        std::lock_guard lock(store.mutex());
        // All three services are taken under one lock, and the publishing happens after it is
        // released, so setters on other threads do not wait for the publisher.
        for (const Service service : kServices)
            changed[static_cast<int>(service)] = store.take_changed(service);
    }
    for (const Service service : kServices) {
        EventVariables& variables = changed[static_cast<int>(service)];
        if (service != Service::ConnectionManager) {
            // Playback that only moved the position leaves an empty map here, so the publisher is
            // not handed a change that would produce an event with nothing in it.
            std::erase_if(variables, [](const auto& entry) {
                return is_position_variable(entry.first) || entry.first.rfind("A_ARG_TYPE_", 0) == 0;
            });
        }
        publisher->publish(static_cast<std::size_t>(service), variables);
    }
}

// Runs as a queued callback on the GLib thread, where the group has to be released. It only starts
// the stop: the rest is done by tear_down once run returns from the loop.
gboolean RendererDevice::Thread::on_begin_stop(gpointer data) {
    auto* self = static_cast<Thread*>(data);
    if (self->group) {
        // The group goes while it is still available: GSSDP then sends what
        // its queue still holds (the start's announcements) and a byebye per
        // resource at once, on this thread, before the unref returns. Marking
        // it unavailable first would only queue the byebyes behind a timer,
        // and the group's end would drop all but the first of them. Each is
        // one datagram; on a failed socket or a vanished interface the send
        // fails at once and GSSDP goes on with the next, so this ends within
        // a handful of sends whatever the network does.
        g_object_unref(self->group);
        self->group = nullptr;
    }
    g_main_loop_quit(self->loop);
    // Removes the source after this one call.
    return G_SOURCE_REMOVE;
}

// ---- RendererDevice ----

RendererDevice::RendererDevice(DeviceOptions options, DeviceIdentity identity, DeviceHooks& hooks)
    : options_(std::move(options)), identity_(std::move(identity)), hooks_(hooks) {
    // No other thread knows the store yet; the lock keeps to the rule that set is called with the
    // mutex held.
    std::lock_guard lock(store_.mutex());
    const std::pair<const char*, const char*> transport[] = {
        {"TransportState", "NO_MEDIA_PRESENT"},
        {"TransportStatus", "OK"},
        {"PlaybackStorageMedium", "NONE"},
        {"RecordStorageMedium", "NOT_IMPLEMENTED"},
        {"PossiblePlaybackStorageMedia", "NETWORK"},
        {"PossibleRecordStorageMedia", "NOT_IMPLEMENTED"},
        {"CurrentPlayMode", "NORMAL"},
        {"TransportPlaySpeed", "1"},
        {"RecordMediumWriteStatus", "NOT_IMPLEMENTED"},
        {"CurrentRecordQualityMode", "NOT_IMPLEMENTED"},
        {"PossibleRecordQualityModes", "NOT_IMPLEMENTED"},
        {"NumberOfTracks", "0"},
        {"CurrentTrack", "0"},
        {"CurrentTrackDuration", "00:00:00"},
        {"CurrentMediaDuration", "00:00:00"},
        {"CurrentTrackMetaData", ""},
        {"CurrentTrackURI", ""},
        {"AVTransportURI", ""},
        {"AVTransportURIMetaData", ""},
        {"NextAVTransportURI", ""},
        {"NextAVTransportURIMetaData", ""},
        {"RelativeTimePosition", "00:00:00"},
        {"AbsoluteTimePosition", "00:00:00"},
        {"RelativeCounterPosition", "2147483647"},
        {"AbsoluteCounterPosition", "2147483647"},
        {"CurrentTransportActions", ""},
    };
    // No listener is installed yet, so these calls post nothing. They do mark every name as
    // changed, and the marks stay until the first flush takes them.
    for (const auto& [name, value] : transport) store_.set(Service::AVTransport, name, value);
    store_.set(Service::RenderingControl, "PresetNameList", "FactoryDefaults");
    store_.set(Service::RenderingControl, "Volume", "100");
    store_.set(Service::RenderingControl, "Mute", "0");
    store_.set(Service::ConnectionManager, "SourceProtocolInfo", "");
    store_.set(Service::ConnectionManager, "SinkProtocolInfo", "");
    store_.set(Service::ConnectionManager, "CurrentConnectionIDs", "0");
}

// stop returns at once if the device was never started or is already stopped.
RendererDevice::~RendererDevice() { stop(); }

std::uint16_t RendererDevice::start() {
    // thread_ doubles as the "started" flag. It is not locked: start, stop and the two getters
    // belong to the owner thread.
    if (thread_) throw std::runtime_error("device already started");
    thread_ = std::make_unique<Thread>(*this);
    std::future<std::uint16_t> result = thread_->started.get_future();
    // The raw pointer stays valid because thread_ is reset only after the worker has been joined.
    thread_->worker = std::thread([thread = thread_.get()] { thread->run(); });
    // The five seconds limit the wait for the result, not the whole call: stop joins the worker,
    // so the exception leaves only after the worker has finished its set-up and torn it down.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        stop();
        throw std::runtime_error("device start timed out");
    }
    try {
        // Returns the port, or rethrows here what set_up threw on the worker.
        return result.get();
    } catch (...) {
        // The worker has cleaned up after itself and is about to end, so there is no loop to quit
        // and a join is enough. Resetting thread_ allows another start.
        thread_->worker.join();
        thread_.reset();
        throw;
    }
}

void RendererDevice::stop() {
    if (!thread_) return;
    // The worker owns the context, so this queues on_begin_stop for it and does not release the
    // group on the calling thread.
    g_main_context_invoke_full(thread_->main_context, G_PRIORITY_DEFAULT, &Thread::on_begin_stop,
                               thread_.get(), nullptr);
    // Waits until the io thread has ended and the folder is removed. Calling stop from a hook
    // would therefore hang, as a hook runs on the io thread that the worker is waiting for.
    thread_->worker.join();
    thread_.reset();
}

std::string RendererDevice::interface_name() const {
    // The worker wrote this before it fulfilled the promise, and start returns only after that, so
    // reading it without a lock is sound. It is empty before start and after stop.
    return thread_ ? thread_->interface_name : std::string();
}

std::string RendererDevice::description_url() const {
    return thread_ ? thread_->location : std::string();
}

}  // namespace velvane::upnp
