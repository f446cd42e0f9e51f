// Stand-in for the file exchange that answers commands as the real one does
// but accepts no file: every body of kind "command" is checked and recorded
// with "session.receive"; FILE_OFFER and an approved FILE_REMOTE answer
// false, FILE_CANCEL true, every other command goes to the peer-command
// handler (an exception counts as false); a repeated request gets the answer
// remembered for it; each command gets one "ack" through "transport.send" on
// the session's connection. The handler is published through
// file_exchange_handler() and its answers through file_exchange_answers().
#include <map>

#include "core/options.hpp"
#include "files/file_exchange.hpp"
#include "media/media_publisher.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

struct FileExchange::Impl {
    testing::ServiceControl& control = testing::service_control("FileExchange");
    Call call;
    CommandHandler handler;
    std::shared_ptr<desktop::MediaPublisher> publisher;
    Json session = Json::object();
    std::map<std::string, bool> answers;  // by request id, for repeats
};

FileExchange::FileExchange(Call call, desktop::Options options, CommandHandler handler,
                           std::shared_ptr<desktop::MediaPublisher> publisher)
    : impl_(std::make_unique<Impl>()) {
    impl_->control.enter("FileExchange", "FileExchange",
                         Json{{"receiveDirectory", options.receive_directory.string()}});
    impl_->call = std::move(call);
    impl_->handler = std::move(handler);
    impl_->publisher = std::move(publisher);
    testing::file_exchange_handler() = impl_->handler;
    ++impl_->control.constructed;
    ++impl_->control.instances;
}

FileExchange::FileExchange(Call call, desktop::Options options, CommandHandler handler,
                           std::shared_ptr<desktop::MediaPublisher> publisher,
                           FileExchangeSettings settings)
    : FileExchange(std::move(call), std::move(options), std::move(handler), std::move(publisher)) {
    testing::file_exchange_settings() = std::move(settings);
}

FileExchange::~FileExchange() {
    testing::log_call("FileExchange::~FileExchange");
    --impl_->control.instances;
}

void FileExchange::on_message(const Json& body) {
    impl_->control.enter("FileExchange", "on_message", body);
    if (body.at("kind") != "command") return;
    const Json& packet = body.at("packet");
    const bool fresh =
        impl_->call("session.receive", Json{{"packet", packet}}).at("accepted").get<bool>();
    const auto request_id = packet.at("requestId").get<std::string>();
    bool ok = false;
    if (!fresh) {
        const auto known = impl_->answers.find(request_id);
        ok = known != impl_->answers.end() && known->second;
    } else {
        const auto type = packet.at("type").get<std::string>();
        Json answer{{"packet", packet}};
        if (type == "FILE_OFFER") {
            ok = false;
        } else if (type == "FILE_CANCEL") {
            ok = true;
        } else {
            try {
                ok = impl_->handler(packet);
                answer["ok"] = ok;
            } catch (const std::exception& error) {
                ok = false;
                answer["threw"] = error.what();
            }
            if (type == "FILE_REMOTE") ok = false;  // no remote download here
            testing::file_exchange_answers().push_back(answer);
        }
        impl_->answers[request_id] = ok;
    }
    impl_->call("transport.send", Json{{"connectionId", impl_->session.at("connectionId")},
                                       {"body",
                                        {{"kind", "ack"},
                                         {"sessionId", packet.at("sessionId")},
                                         {"requestId", request_id},
                                         {"ok", ok}}}});
}

void FileExchange::poll() { impl_->control.enter("FileExchange", "poll"); }

Json FileExchange::take_events() {
    impl_->control.enter("FileExchange", "take_events");
    return impl_->control.take("take_events");
}

void FileExchange::set_session(Json session) {
    impl_->control.enter("FileExchange", "set_session", session);
    impl_->session = std::move(session);
    impl_->answers.clear();
}

void FileExchange::on_disconnected() {
    impl_->control.enter("FileExchange", "on_disconnected");
    impl_->session = Json::object();
    impl_->answers.clear();
}

void FileExchange::set_receive_directory(const std::filesystem::path& directory) {
    impl_->control.enter("FileExchange", "set_receive_directory", directory.string());
}

void FileExchange::cancel() { impl_->control.enter("FileExchange", "cancel"); }

std::string FileExchange::send(const std::vector<TransferSource>& items) {
    impl_->control.enter("FileExchange", "send", Json{{"items", items.size()}});
    return "batch";
}

}  // namespace velvane
