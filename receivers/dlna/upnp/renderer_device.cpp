// The device layer over GUPnP. One thread of ours owns a GLib main context
// and every GUPnP object; the owner thread only starts and stops it. State
// variables live in the StateStore; a 50 ms timer on the layer's thread
// events what changed, so the interface thread never calls into GUPnP.
//
// Lock order: the store's mutex is the only lock here; the layer never calls
// GUPnP while holding it.
#include "receivers/dlna/upnp/renderer_device.hpp"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "receivers/dlna/upnp/upnp_text.hpp"
#include "platform/ipv4_interfaces.hpp"

namespace velvane::upnp {

namespace {

constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr auto kEventSpacing = std::chrono::milliseconds(205);
constexpr unsigned kFlushPeriodMs = 50;

struct VariableRow {
    const char* name;
    const char* type;
    bool evented;
};

struct ArgumentRow {
    const char* name;
    bool in;
    const char* variable;
};

struct ActionRow {
    const char* name;
    std::vector<ArgumentRow> arguments;
};

struct ServiceTable {
    const char* id;  // "AVTransport"
    std::vector<VariableRow> variables;
    std::vector<ActionRow> actions;
};

ArgumentRow in(const char* name, const char* variable) { return {name, true, variable}; }
ArgumentRow out(const char* name, const char* variable) { return {name, false, variable}; }

const ServiceTable& service_table(Service service) {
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
    switch (service) {
    case Service::AVTransport: return avt;
    case Service::RenderingControl: return rcs;
    case Service::ConnectionManager: break;
    }
    return cm;
}

constexpr Service kServices[] = {Service::AVTransport, Service::RenderingControl,
                                 Service::ConnectionManager};

std::string service_type(Service service) {
    return std::string("urn:schemas-upnp-org:service:") + service_table(service).id + ":1";
}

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

const ActionRow* find_action(Service service, const std::string& name) {
    for (const ActionRow& action : service_table(service).actions) {
        if (name == action.name) return &action;
    }
    return nullptr;
}

// The Get actions and the fixed records the layer answers itself.
ActionReply answer_from_store(const StateStore& store, const ActionRequest& request,
                              const ActionRow& action) {
    if (request.name == "SelectPreset") {
        const std::string* preset = request.argument("PresetName");
        if (!preset || *preset != "FactoryDefaults") return ActionReply::fault(701, "Invalid Name");
        return ActionReply::success();
    }
    if (request.name == "GetCurrentConnectionInfo") {
        const std::string* id = request.argument("ConnectionID");
        const auto number = id ? parse_unsigned(*id) : std::nullopt;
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
    if (request.name.rfind("Get", 0) != 0 && request.name.rfind("List", 0) != 0)
        return ActionReply::fault(401, "Invalid Action");
    ActionReply reply = ActionReply::success();
    for (const ArgumentRow& argument : action.arguments) {
        if (!argument.in)
            reply.outputs.emplace_back(argument.name, store.get(request.service, argument.variable));
    }
    return reply;
}

std::string full_last_change(const StateStore& store, Service service) {
    std::map<std::string, std::string> variables;
    for (const auto& [name, value] : store.all(service)) {
        if (!is_position_variable(name)) variables.emplace(name, value);
    }
    return last_change_document(service, variables);
}

}  // namespace

// ---- StateStore ----

void StateStore::set(Service service, const std::string& name, const std::string& value) {
    Table& table = tables_[static_cast<int>(service)];
    auto [slot, inserted] = table.values.try_emplace(name, value);
    if (!inserted) {
        if (slot->second == value) return;
        slot->second = value;
    }
    table.changed.insert(name);
}

std::string StateStore::get(Service service, const std::string& name) const {
    const Table& table = tables_[static_cast<int>(service)];
    const auto found = table.values.find(name);
    return found == table.values.end() ? std::string() : found->second;
}

std::map<std::string, std::string> StateStore::take_changed(Service service) {
    Table& table = tables_[static_cast<int>(service)];
    std::map<std::string, std::string> out;
    for (const std::string& name : table.changed) out.emplace(name, table.values[name]);
    table.changed.clear();
    return out;
}

const std::map<std::string, std::string>& StateStore::all(Service service) const {
    return tables_[static_cast<int>(service)].values;
}

bool is_position_variable(const std::string& name) {
    return name == "RelativeTimePosition" || name == "AbsoluteTimePosition" ||
           name == "RelativeCounterPosition" || name == "AbsoluteCounterPosition";
}

std::string last_change_document(Service service,
                                 const std::map<std::string, std::string>& variables) {
    const bool rendering = service == Service::RenderingControl;
    std::string xml = std::string("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/") +
                      (rendering ? "RCS/" : "AVT/") + "\"><InstanceID val=\"0\">";
    for (const auto& [name, value] : variables) {
        if (name.rfind("A_ARG_TYPE_", 0) == 0 || is_position_variable(name)) continue;
        xml += "<" + name;
        if (rendering && (name == "Volume" || name == "Mute")) xml += " channel=\"Master\"";
        xml += " val=\"" + xml_escape(value) + "\"/>";
    }
    xml += "</InstanceID></Event>";
    return xml;
}

// ---- the layer's thread ----

struct RendererDevice::Thread {
    struct Binding {
        Thread* thread = nullptr;
        Service service = Service::AVTransport;
    };

    RendererDevice& owner;
    GMainContext* main_context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread worker;
    std::promise<std::uint16_t> started;

    // Written by the layer's thread before `started` is fulfilled; read by
    // the owner only after that (the promise orders the accesses).
    std::string interface_name;
    std::string location;

    // The layer's thread only.
    std::filesystem::path folder;
    GUPnPContext* context = nullptr;
    GUPnPRootDevice* root = nullptr;
    GUPnPService* services[3] = {};
    Binding bindings[3];
    GSource* flush_timer = nullptr;
    std::chrono::steady_clock::time_point last_sent[2];

    explicit Thread(RendererDevice& device) : owner(device) {
        main_context = g_main_context_new();
        loop = g_main_loop_new(main_context, FALSE);
    }
    ~Thread() {
        g_main_loop_unref(loop);
        g_main_context_unref(main_context);
    }

    void run();
    void set_up();
    void tear_down();
    void flush();
    void write_files();

    static std::string choose_interface_name(const DeviceOptions& options);
    static void on_action(GUPnPService* service, GUPnPServiceAction* action, gpointer data);
    static void on_query(GUPnPService* service, char* variable, GValue* value, gpointer data);
    static void on_request_started(SoupServer* server, SoupServerMessage* message, gpointer data);
    static void on_got_headers(SoupServerMessage* message, gpointer data);
    static gboolean on_flush(gpointer data);
    static gboolean on_begin_stop(gpointer data);
    static gboolean on_quit(gpointer data);
};

std::string RendererDevice::Thread::choose_interface_name(const DeviceOptions& options) {
    if (!options.interface_name.empty()) return options.interface_name;
    try {
        const std::vector<Ipv4Adapter> adapters = list_ipv4_adapters();
        if (const auto chosen = choose_interface(adapters)) {
            for (const Ipv4Adapter& adapter : adapters) {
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
    folder = pattern;
    const auto write = [this](const std::string& name, const std::string& text) {
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) throw std::runtime_error("cannot write " + name);
    };
    write("description.xml", description_document(owner.identity_));
    for (const Service service : kServices)
        write(std::string(service_table(service).id) + ".xml", scpd_document(service));
}

void RendererDevice::Thread::set_up() {
    interface_name = choose_interface_name(owner.options_);
    GError* error = nullptr;
    context = gupnp_context_new_full(interface_name.c_str(), nullptr, 0, GSSDP_UDA_VERSION_1_0,
                                     &error);
    if (!context) {
        std::string reason = error ? error->message : "no context";
        g_clear_error(&error);
        throw std::runtime_error(reason);
    }
    // Events go to callback addresses on the local segment: never through a
    // proxy the desktop may have configured for the web.
    GProxyResolver* direct = g_simple_proxy_resolver_new(nullptr, nullptr);
    soup_session_set_proxy_resolver(gupnp_context_get_session(context), direct);
    g_object_unref(direct);
    g_signal_connect(gupnp_context_get_server(context), "request-started",
                     G_CALLBACK(&Thread::on_request_started), nullptr);
    write_files();
    root = gupnp_root_device_new(context, "description.xml", folder.c_str(), &error);
    if (!root) {
        std::string reason = error ? error->message : "no root device";
        g_clear_error(&error);
        throw std::runtime_error(reason);
    }
    for (const Service service : kServices) {
        const int i = static_cast<int>(service);
        GUPnPServiceInfo* info = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(root),
                                                               service_type(service).c_str());
        if (!info) throw std::runtime_error("service missing from the description");
        services[i] = GUPNP_SERVICE(info);
        bindings[i] = Binding{this, service};
        // GUPnP answers 401 unless a handler is connected for the action's
        // own detail, so every listed action gets one.
        for (const ActionRow& action : service_table(service).actions) {
            g_signal_connect(services[i], ("action-invoked::" + std::string(action.name)).c_str(),
                             G_CALLBACK(&Thread::on_action), &bindings[i]);
        }
        g_signal_connect(services[i], "query-variable", G_CALLBACK(&Thread::on_query),
                         &bindings[i]);
    }
    location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(root));
    flush_timer = g_timeout_source_new(kFlushPeriodMs);
    g_source_set_callback(flush_timer, &Thread::on_flush, this, nullptr);
    g_source_attach(flush_timer, main_context);
    // GSSDP spaces its messages 120 ms apart by default; the byebyes of all
    // six resources must leave within the stop bound.
    gssdp_resource_group_set_message_delay(gupnp_root_device_get_ssdp_resource_group(root), 20);
    gupnp_root_device_set_available(root, TRUE);
}

void RendererDevice::Thread::tear_down() {
    if (flush_timer) {
        g_source_destroy(flush_timer);
        g_source_unref(flush_timer);
        flush_timer = nullptr;
    }
    for (GUPnPService*& service : services) {
        if (service) {
            g_signal_handlers_disconnect_by_data(service, &bindings[&service - services]);
            g_object_unref(service);
            service = nullptr;
        }
    }
    if (root) {
        g_object_unref(root);
        root = nullptr;
    }
    if (context) {
        g_signal_handlers_disconnect_by_func(gupnp_context_get_server(context),
                                             reinterpret_cast<gpointer>(&Thread::on_request_started),
                                             nullptr);
        g_object_unref(context);
        context = nullptr;
    }
    // Let the sources GUPnP left behind run down before the context goes.
    for (int i = 0; i < 100 && g_main_context_iteration(main_context, FALSE); ++i) {
    }
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
}

void RendererDevice::Thread::run() {
    g_main_context_push_thread_default(main_context);
    bool ok = false;
    try {
        set_up();
        ok = true;
        started.set_value(static_cast<std::uint16_t>(gupnp_context_get_port(context)));
    } catch (...) {
        tear_down();
        started.set_exception(std::current_exception());
    }
    if (ok) {
        g_main_loop_run(loop);
        tear_down();
    }
    g_main_context_pop_thread_default(main_context);
}

void RendererDevice::Thread::on_request_started(SoupServer*, SoupServerMessage* message,
                                                gpointer) {
    g_signal_connect(message, "got-headers", G_CALLBACK(&Thread::on_got_headers), nullptr);
}

void RendererDevice::Thread::on_got_headers(SoupServerMessage* message, gpointer) {
    // GUPnP and libsoup read a whole body into memory before looking at it.
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    const bool too_long =
        encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
        (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
         soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxRequestBody));
    if (too_long) {
        soup_message_headers_append(soup_server_message_get_response_headers(message),
                                    "Connection", "close");
        soup_server_message_set_status(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    }
}

void RendererDevice::Thread::on_action(GUPnPService*, GUPnPServiceAction* action, gpointer data) {
    const Binding& binding = *static_cast<Binding*>(data);
    RendererDevice& device = binding.thread->owner;
    ActionRequest request;
    request.service = binding.service;
    request.name = gupnp_service_action_get_name(action);
    const ActionRow* row = find_action(binding.service, request.name);
    if (!row) {
        gupnp_service_action_return_error(action, 401, "Invalid Action");
        return;
    }
    for (const ArgumentRow& argument : row->arguments) {
        if (!argument.in) continue;
        GValue* value = gupnp_service_action_get_gvalue(action, argument.name, G_TYPE_STRING);
        if (!value) continue;
        const char* text = g_value_get_string(value);
        request.arguments.emplace(argument.name, text ? text : "");
        // GUPnP allocates the value from GLib's slice allocator.
        g_value_unset(value);
        g_slice_free(GValue, value);
    }
    ActionReply reply;
    {
        std::lock_guard lock(device.store_.mutex());
        reply = device.hooks_.on_action(request);
        if (!reply.handled) reply = answer_from_store(device.store_, request, *row);
    }
    if (reply.code != 0) {
        gupnp_service_action_return_error(action, reply.code, reply.description.c_str());
        return;
    }
    for (const auto& [name, text] : reply.outputs) {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        g_value_set_string(&value, text.c_str());
        gupnp_service_action_set_value(action, name.c_str(), &value);
        g_value_unset(&value);
    }
    gupnp_service_action_return_success(action);
}

void RendererDevice::Thread::on_query(GUPnPService*, char* variable, GValue* value,
                                      gpointer data) {
    const Binding& binding = *static_cast<Binding*>(data);
    StateStore& store = binding.thread->owner.store_;
    std::string text;
    {
        std::lock_guard lock(store.mutex());
        if (std::string_view(variable) == "LastChange") {
            text = full_last_change(store, binding.service);
        } else {
            text = store.get(binding.service, variable);
        }
    }
    g_value_init(value, G_TYPE_STRING);
    g_value_set_string(value, text.c_str());
}

void RendererDevice::Thread::flush() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> documents[2];
    std::map<std::string, std::string> connection;
    StateStore& store = owner.store_;
    {
        std::lock_guard lock(store.mutex());
        for (const Service service : {Service::AVTransport, Service::RenderingControl}) {
            const int i = static_cast<int>(service);
            if (now - last_sent[i] < kEventSpacing) continue;
            auto changed = store.take_changed(service);
            std::erase_if(changed, [](const auto& entry) { return is_position_variable(entry.first); });
            if (changed.empty()) continue;
            documents[i] = last_change_document(service, changed);
            last_sent[i] = now;
        }
        connection = store.take_changed(Service::ConnectionManager);
    }
    for (int i = 0; i < 2; ++i) {
        if (documents[i])
            gupnp_service_notify(services[i], "LastChange", G_TYPE_STRING, documents[i]->c_str(),
                                 nullptr);
    }
    for (const auto& [name, text] : connection) {
        gupnp_service_notify(services[2], name.c_str(), G_TYPE_STRING, text.c_str(), nullptr);
    }
}

gboolean RendererDevice::Thread::on_flush(gpointer data) {
    static_cast<Thread*>(data)->flush();
    return G_SOURCE_CONTINUE;
}

gboolean RendererDevice::Thread::on_begin_stop(gpointer data) {
    auto* self = static_cast<Thread*>(data);
    if (self->root) gupnp_root_device_set_available(self->root, FALSE);
    // The byebye messages leave through the loop; give them a moment.
    GSource* quit = g_timeout_source_new(400);
    g_source_set_callback(quit, &Thread::on_quit, self, nullptr);
    g_source_attach(quit, self->main_context);
    g_source_unref(quit);
    return G_SOURCE_REMOVE;
}

gboolean RendererDevice::Thread::on_quit(gpointer data) {
    g_main_loop_quit(static_cast<Thread*>(data)->loop);
    return G_SOURCE_REMOVE;
}

// ---- RendererDevice ----

RendererDevice::RendererDevice(DeviceOptions options, DeviceIdentity identity, DeviceHooks& hooks)
    : options_(std::move(options)), identity_(std::move(identity)), hooks_(hooks) {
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
    for (const auto& [name, value] : transport) store_.set(Service::AVTransport, name, value);
    store_.set(Service::RenderingControl, "PresetNameList", "FactoryDefaults");
    store_.set(Service::RenderingControl, "Volume", "100");
    store_.set(Service::RenderingControl, "Mute", "0");
    store_.set(Service::ConnectionManager, "SourceProtocolInfo", "");
    store_.set(Service::ConnectionManager, "SinkProtocolInfo", "");
    store_.set(Service::ConnectionManager, "CurrentConnectionIDs", "0");
}

RendererDevice::~RendererDevice() { stop(); }

std::uint16_t RendererDevice::start() {
    if (thread_) throw std::runtime_error("device already started");
    thread_ = std::make_unique<Thread>(*this);
    std::future<std::uint16_t> result = thread_->started.get_future();
    thread_->worker = std::thread([thread = thread_.get()] { thread->run(); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        stop();
        throw std::runtime_error("device start timed out");
    }
    try {
        return result.get();
    } catch (...) {
        thread_->worker.join();
        thread_.reset();
        throw;
    }
}

void RendererDevice::stop() {
    if (!thread_) return;
    g_main_context_invoke_full(thread_->main_context, G_PRIORITY_DEFAULT, &Thread::on_begin_stop,
                               thread_.get(), nullptr);
    thread_->worker.join();
    thread_.reset();
}

std::string RendererDevice::interface_name() const {
    return thread_ ? thread_->interface_name : std::string();
}

std::string RendererDevice::description_url() const {
    return thread_ ? thread_->location : std::string();
}

}  // namespace velvane::upnp
