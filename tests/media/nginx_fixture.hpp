#pragma once
// Debian's nginx as an independent HTTPS server, run as a child process with
// its whole state in a temporary folder. It presents the given PEM (holding
// certificate and key) and serves files placed under root() as static files,
// ignoring the "?token=" query. An empty PEM path serves plain HTTP instead.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace velvane::testing {

class NginxServer {
public:
    // One server block per entry of keepalive_off: true gives
    // "keepalive_timeout 0", false the default keep-alive.
    NginxServer(const std::string& pem_file, std::vector<bool> keepalive_off = {false}) {
        std::filesystem::create_directories(dir_ / "root" / "media");
        std::string servers;
        for (const bool off : keepalive_off) {
            const auto port = free_tcp_port();
            ports_.push_back(port);
            const std::string tls = pem_file.empty()
                                        ? std::string(";\n")
                                        : " ssl;\n    ssl_certificate " + pem_file +
                                              ";\n    ssl_certificate_key " + pem_file + ";\n";
            servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + tls +
                       "    root " + (dir_ / "root").string() + ";\n" +
                       (off ? "    keepalive_timeout 0;\n" : "") + "  }\n";
        }
        const std::string d = dir_.path().string();
        write_file(dir_ / "nginx.conf",
                   "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                       "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                       "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + servers + "}\n");
        process_ = std::make_unique<Process>(ProcessOptions{
            {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, {}, {}, "nginx"});
        for (const auto port : ports_) {
            if (!process_->wait_for_port("127.0.0.1", port)) {
                throw std::runtime_error("nginx did not start: " + process_->output());
            }
        }
    }

    std::filesystem::path root() const { return dir_ / "root"; }
    std::uint16_t port(std::size_t block = 0) const { return ports_.at(block); }

private:
    TempDir dir_;
    std::vector<std::uint16_t> ports_;
    std::unique_ptr<Process> process_;
};

}  // namespace velvane::testing
