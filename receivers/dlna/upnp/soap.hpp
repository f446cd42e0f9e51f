#pragma once
// The control side of the device layer: the SOAPACTION header, the reader of
// a control request's envelope, and the texts of replies and faults.
//
// Pure functions over bounded text; any thread. The reader passes the body
// through the XML gate (core/xml_gate.hpp: no document type or entity
// declaration, no entity but XML's own, at most 32 levels, 4096 elements,
// 256 attributes and 64 namespace declarations an element, and 1 MiB; in
// time linear in the body) before the XML parser sees it, never loads
// anything from the network and keeps at most kMaxSoapArguments arguments.
//
// Errors: none thrown; a refusal is a SoapRead without a call.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velvane::upnp {

inline constexpr std::size_t kMaxSoapArguments = 32;

struct SoapAction {
    std::string service_type;  // "urn:schemas-upnp-org:service:AVTransport:1"
    std::string name;          // "Play"
};

// The header's value, quoted or not: "<service type>#<action>". Empty when
// it has no '#', an empty part, characters outside printable ASCII, or an
// action name of other than letters, digits and '_'.
std::optional<SoapAction> parse_soap_action(std::string_view header);

struct SoapCall {
    std::string name;
    // Child elements of the action by local name, the first of each name;
    // the text of each (entities of XML itself resolved).
    std::map<std::string, std::string> arguments;
};

struct SoapRead {
    std::optional<SoapCall> call;
    // When refused: the HTTP status (400 for a body that is not a plain XML
    // document, 500 with a UPnP fault otherwise) and the fault's code/text.
    unsigned http_status = 0;
    unsigned code = 0;
    std::string description;
};

// Reads an envelope that must carry, as the first element of its Body, the
// action named by `action` (by local name). A body the gate refuses, an
// unreadable document, or more than
// kMaxSoapArguments arguments is HTTP 400; an envelope without that action
// is 401 "Invalid Action".
SoapRead read_soap_request(std::string_view body, const SoapAction& action);

// A successful reply with the output arguments in order, values escaped.
std::string soap_response(const SoapAction& action,
                          const std::vector<std::pair<std::string, std::string>>& outputs);

// A UPnP fault (sent with HTTP 500).
std::string soap_fault(unsigned code, std::string_view description);

}  // namespace velvane::upnp
