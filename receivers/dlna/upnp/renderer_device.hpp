#pragma once
// RendererDevice: a UPnP MediaRenderer:1 device with the AVTransport:1,
// RenderingControl:1 and ConnectionManager:1 services on one network
// interface: SSDP through GSSDP, everything over HTTP (description, SOAP
// control, GENA eventing) on the layer's own server.
//
// The device layer owns SSDP, the device description and the service
// descriptions, SOAP dispatch, GENA eventing with LastChange, and a state
// store of the services' variables. Its user supplies DeviceHooks: every
// action goes to on_action first; an action the hooks leave unhandled is
// answered by the layer when it is one of the Get actions (from the store),
// else with fault 401 "Invalid Action".
//
// Threads: start, stop and the destructor from one owner thread. The layer
// runs two threads of its own: a GLib one with its own main context for
// GSSDP, and an io thread for HTTP and eventing, which runs the actions one
// at a time. DeviceHooks run on the io thread with the store's lock held.
// Neither thread wakes while nothing happens.
//
// State store: variable name to text, per service, guarded by the store's
// mutex (the user's "renderer lock"); values set under that mutex are
// evented by the io thread: AVTransport and RenderingControl through
// LastChange, leaving out the position variables, each subscriber's
// messages starting at least 200 ms apart; ConnectionManager's changed
// variables in one event. A subscriber with a message in flight gets the
// changes made meanwhile merged into its next one (see gena.hpp).
//
// Network input (see http_server.hpp, soap.hpp, gena.hpp for the bounds):
// requests whose Host names anything but this server get 412; bodies above
// 1 MiB, or chunked, are refused from their headers (413) and never read; a
// SOAP body with a document type or entity declaration is refused (400)
// before it is parsed; GENA callbacks must point at the subscriber itself
// (or, for a subscriber on this host, at the served segment), else 412.
// M-SEARCH requests are answered only from the interface's subnets or this
// host, within a budget of replies per source (see ssdp_gate.hpp). An action
// learns whether its controller connects from this host (from_this_host).
// Nothing a peer sends is logged.
//
// Errors: start throws std::runtime_error with a reason (no interface, no
// IPv4 address on it, a port that cannot be bound, a start that takes more
// than 5 s).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velvane::upnp {

enum class Service { AVTransport = 0, RenderingControl = 1, ConnectionManager = 2 };

class StateStore {
public:
    std::mutex& mutex() { return mutex_; }

    // Both need mutex() held. set marks the variable changed when its value
    // differs from the stored one.
    void set(Service service, const std::string& name, const std::string& value);
    std::string get(Service service, const std::string& name) const;

    // For the layer (mutex held): the changed variables with their values,
    // clearing the marks; whether any is marked; every variable of the
    // service; and the function set calls (mutex held) after marking a
    // change. The listener must not block or take the mutex.
    std::map<std::string, std::string> take_changed(Service service);
    bool has_changed(Service service) const;
    const std::map<std::string, std::string>& all(Service service) const;
    void set_change_listener(std::function<void()> listener);

private:
    struct Table {
        std::map<std::string, std::string> values;
        std::set<std::string> changed;
    };
    std::mutex mutex_;
    Table tables_[3];
    std::function<void()> listener_;
};

struct ActionRequest {
    Service service = Service::AVTransport;
    std::string name;
    // The in-arguments present in the request (by the service description).
    std::map<std::string, std::string> arguments;
    // The controller connects from this host itself (a loopback address or
    // one of this host's own).
    bool from_this_host = false;

    const std::string* argument(const std::string& argument_name) const {
        const auto found = arguments.find(argument_name);
        return found == arguments.end() ? nullptr : &found->second;
    }
};

struct ActionReply {
    bool handled = false;
    unsigned code = 0;  // 0: success
    std::string description;
    std::vector<std::pair<std::string, std::string>> outputs;

    static ActionReply unhandled() { return {}; }
    static ActionReply success() { return {true, 0, {}, {}}; }
    static ActionReply fault(unsigned code, std::string description) {
        return {true, code, std::move(description), {}};
    }
};

class DeviceHooks {
public:
    virtual ~DeviceHooks() = default;
    // The layer's thread, the store's mutex held; must not block.
    virtual ActionReply on_action(const ActionRequest& request) = 0;
};

struct DeviceOptions {
    // Empty: the interface with the best default route, else "lo".
    std::string interface_name;
    // Optional: told of every event message sent (SID, SEQ, when its send
    // began), on the layer's io thread; must not block.
    std::function<void(const std::string& sid, std::uint32_t seq,
                       std::chrono::steady_clock::time_point started)>
        on_event_sent = {};
};

struct DeviceIdentity {
    std::string friendly_name;
    std::string uuid;  // the UDN is "uuid:" + this
};

// The variables that LastChange never carries.
bool is_position_variable(const std::string& name);

// A LastChange document of the service (AVTransport or RenderingControl)
// with these variables, values escaped as attribute text.
std::string last_change_document(Service service,
                                 const std::map<std::string, std::string>& variables);

class RendererDevice {
public:
    // Sets the store's initial values. `hooks` must outlive the device.
    RendererDevice(DeviceOptions options, DeviceIdentity identity, DeviceHooks& hooks);
    ~RendererDevice();  // stop()
    RendererDevice(const RendererDevice&) = delete;
    RendererDevice& operator=(const RendererDevice&) = delete;

    StateStore& store() { return store_; }

    // Starts the layer's thread, announces the device and returns its HTTP
    // port; waits at most 5 s. A device is started once.
    std::uint16_t start();
    // Sends the byebye of every resource (the device, its services, the root
    // device) before it returns, then ends the layer's threads and removes
    // the served files. Harmless when not started; returns within about a
    // second: the byebyes are a few datagrams sent at once, and a failed
    // send does not hold it up.
    void stop();

    // After a successful start: the interface and the description's URL.
    std::string interface_name() const;
    std::string description_url() const;

private:
    struct Thread;
    DeviceOptions options_;
    DeviceIdentity identity_;
    DeviceHooks& hooks_;
    StateStore store_;
    std::unique_ptr<Thread> thread_;  // owner thread only
};

}  // namespace velvane::upnp
