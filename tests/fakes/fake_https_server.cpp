// Recording stand-in for the HTTPS media server.
#include "media/https_server.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane {

namespace testing {
// Answers HttpsServer calls from one process-wide control block, without opening a socket. A test
// sets start_error or port beforehand; start then records its arguments and either throws that
// error or returns that port. Calls also go to the shared log, which keeps their order against
// those of other fakes.
HttpsServerControl& https_server_control() {
    static HttpsServerControl control;
    return control;
}

namespace {
// The reset leaves instances alone because that count follows live objects. If it were zeroed
// while one server lived, the server's destructor would take it to -1.
const bool https_server_reset_registered = register_fake_reset([] {
    auto& server = https_server_control();
    server.start_error.reset();
    server.port = 0;
    server.started_with.clear();
});
}  // namespace
}  // namespace testing

struct HttpsServer::Impl {};

HttpsServer::HttpsServer(std::shared_ptr<MediaStore>, Timings) : impl_(std::make_unique<Impl>()) {
    testing::log_call("HttpsServer::HttpsServer");
    ++testing::https_server_control().instances;
}

HttpsServer::~HttpsServer() {
    testing::log_call("HttpsServer::~HttpsServer");
    --testing::https_server_control().instances;
}

std::uint16_t HttpsServer::start(const std::string& bind_address, std::uint16_t port,
                                 const std::string& certificate_pem,
                                 const std::string& private_key_pem) {
    auto& control = testing::https_server_control();
    testing::log_call("HttpsServer::start");
    // Recorded before the error check, so a start that fails still shows the arguments it was
    // given.
    control.started_with.push_back(Json{{"bind", bind_address},
                                        {"port", port},
                                        {"certificatePem", certificate_pem},
                                        {"privateKeyPem", private_key_pem}});
    if (control.start_error) throw *control.start_error;
    return control.port;
}

void HttpsServer::stop() { testing::log_call("HttpsServer::stop"); }

}  // namespace velvane
