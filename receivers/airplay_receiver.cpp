// The AirPlay receiver: owns one running server (through the glue), queues
// what the server reports, keeps the URL playback state the adapter pushes
// back, and caches the photos senders push as files in the AirPlay folder.
//
// Shared state (all in Receiver):
// - owner thread only (start, stop, destruction): glue_; folder_ is written
//   only while no server exists, so no callback reads it at that time;
// - guarded by mutex_: queue_, status_, generation_, photo_counter_,
//   queued_bytes_, photo_bytes_, photos_, shown_photo_.
// The glue is destroyed before the mutex is taken, so a stopping receiver
// never waits for a server thread while holding it.

#include "receivers/airplay_receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver_options.hpp"

namespace velvane {
namespace {

// A push that finds 256 records waiting empties the queue; see push_event().
constexpr std::size_t kQueueRecords = 256;
// Counts only the media payload in AirPlayEvent::bytes; the text of URL operations is not added to
// the sum.
constexpr std::uint64_t kQueueBytes = 16777216;
constexpr std::size_t kPhotoKeyBytes = 256;
constexpr int kPhotoBytes = 10485760;
constexpr std::size_t kPhotoEntries = 16;
constexpr std::uint64_t kPhotoCacheBytes = 33554432;
// The suffix " (AirPlay)" adds 10 bytes, so the longest name is 63 bytes, exactly what
// airplay_server_create accepts. Lengthening either part makes creation fail for long device
// names.
constexpr std::size_t kNameBytes = 53;

const char* const kInvalidSettings = "Invalid AirPlay identity or display settings";

// Lower case only: an id written with 'A' to 'F' is refused by checked_hex_digits().
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters is_hex() accepted; 'b' gives 98 - 97 + 10 = 11.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The device id's digits without dashes; empty when the configuration is not
// one the server can announce.
std::string checked_hex_digits(const AirPlayConfig& config) {
    const std::string& id = config.deviceId;
    std::string digits;
    for (char c : id) {
        if (c == '-') continue;
        if (!is_hex(c)) return {};
        digits.push_back(c);
    }
    // start() reads twelve digits to build six address bytes, so fewer would index past the end.
    // Extra digits are accepted and ignored.
    if (id.size() < 12 || digits.size() < 12) return {};
    if (config.height != 720 && config.height != 1080) return {};
    if (config.maxFps != 30 && config.maxFps != 60) return {};
    return digits;
}

// The name senders see: at most 53 bytes of the device name, never ending
// inside a UTF-8 character, followed by " (AirPlay)".
std::string advertised_name(const std::string& name) {
    std::string cut = name;
    if (cut.size() > kNameBytes) {
        // The byte cut may land inside a character, so trailing continuation bytes (10xxxxxx) are
        // removed first and then the lead byte they belonged to. A multi-byte character that ended
        // exactly at byte 53 is dropped too, which costs one character but keeps the text valid. A
        // cut ending in ASCII stays at 53 bytes.
        cut.resize(kNameBytes);
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) {
            cut.pop_back();
        }
        if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
    }
    return cut + " (AirPlay)";
}

// Uses malloc because the library releases the path with free; new or a string's own buffer would
// not match. Null when memory runs out.
char* heap_copy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Writes a new private (0600) file; false (and nothing left behind) when any
// step fails.
bool write_private_file(const std::filesystem::path& path, const char* data, std::size_t size) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the photo
    // is not written through it to another file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The mode given to open applies only to a file it creates and is reduced by the umask; fchmod
    // sets 0600 on a file that already existed as well.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from what was done. An
    // interrupted call is repeated; a result of 0 counts as failure, since repeating it could loop
    // forever.
    while (ok && done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// Matches exactly the names photo() creates: "photo-", at least one decimal digit, then .jpg or
// .png. "photo-7.jpg" matches; "photo-.jpg" and "identity.key", which lives in the same folder, do
// not.
bool is_leftover_photo(const std::string& name) {
    constexpr std::string_view prefix = "photo-";
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string ext = name.substr(name.size() - 4);
    if (ext != ".jpg" && ext != ".png") return false;
    for (std::size_t i = prefix.size(); i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// One cached file. Numbers rise with each stored photo, so the lowest number is the oldest entry.
struct Photo {
    std::filesystem::path path;
    std::uint64_t number = 0;  // the counter value in its name
    std::uint64_t size = 0;
};

// The status the library reads after stop() and until a code 10 event replaces it with a
// default-constructed one.
AirPlayPlaybackStatus stopped_status() {
    AirPlayPlaybackStatus status;
    status.state = 3;
    return status;
}

// Server threads enter through the static callbacks at the end, which turn the context pointer
// back into this object and end in push_event() or photo(). The owner drains the queue with
// take_events() and answers with update_status(), quoting the generation it saw in the events.
class Receiver final : public AirPlayReceiver {
public:
    explicit Receiver(AirPlayGlueEntries glue) : entries_(glue) {}

    ~Receiver() override { stop(); }

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t start(const AirPlayConfig& config) override {
        // Stopping first means folder_ and the photo files change while no callback can run. It
        // also means that a refused configuration still ends the previous server.
        stop();
        const std::string digits = checked_hex_digits(config);
        if (digits.empty()) throw std::invalid_argument(kInvalidSettings);

        folder_ = config.directory / "airplay";
        platform::create_private_directory(folder_);
        // Must run before the server exists: the photo counter starts at 0 in a new receiver, so
        // files left by an earlier run could carry the names about to be used.
        remove_leftover_photos();

        const std::string name = advertised_name(config.name);
        std::uint8_t address[6];
        for (int i = 0; i < 6; ++i) {
            // Two digits make one byte: "1f" gives 1 * 16 + 15 = 31.
            address[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 +
                                                   hex_value(digits[2 * i + 1]));
        }
        // Clears the multicast bit and sets the locally administered bit, so the result is a
        // unicast address outside the vendor-assigned range. A first byte of 0xA5 becomes 0xA4 and
        // then 0xA6.
        address[0] = static_cast<std::uint8_t>((address[0] & 0xFC) | 0x02);
        const std::string key_file = utf8_path(folder_ / "identity.key");

        AirPlayCallbacks callbacks;
        callbacks.context = this;
        callbacks.on_event = &Receiver::on_event;
        callbacks.on_media = &Receiver::on_media;
        callbacks.on_video = &Receiver::on_video;
        callbacks.on_photo = &Receiver::on_photo;
        callbacks.playback_status = &Receiver::playback_status;
        // Callbacks may arrive before this returns, so everything they read, folder_ included, has
        // to be set by now.
        glue_ = entries_.create(name.c_str(), address, key_file.c_str(), config.width,
                                config.height, config.maxFps, config.hevc ? 1 : 0, &callbacks);
        if (glue_ == nullptr) throw std::runtime_error("AirPlay receiver unavailable");
        return entries_.port(glue_);
    }

    void stop() override {
        // Once destroy returns no library thread calls in, so nothing can refill the queue or
        // cache cleared below. Records not yet taken are lost.
        if (glue_ != nullptr) entries_.destroy(std::exchange(glue_, nullptr));
        std::lock_guard lock(mutex_);
        queue_.clear();
        queued_bytes_ = 0;
        // Makes update_status() ignore a status that was computed for the stopped server.
        ++generation_;
        status_ = stopped_status();
        for (const auto& entry : photos_) {
            std::error_code ignored;
            std::filesystem::remove(entry.second.path, ignored);
        }
        photos_.clear();
        photo_bytes_ = 0;
        shown_photo_ = 0;
    }

    // Hands over the records in arrival order and leaves an empty queue, so the byte count
    // restarts with it.
    std::vector<AirPlayEvent> take_events() override {
        std::lock_guard lock(mutex_);
        queued_bytes_ = 0;
        return std::exchange(queue_, {});
    }

    // A status from an older generation is dropped without notice. If the adapter answers an event
    // of generation 4 after a code 10 event has started generation 5, the new session's status
    // stays untouched.
    void update_status(std::uint64_t generation, const AirPlayPlaybackStatus& status) override {
        std::lock_guard lock(mutex_);
        if (generation == generation_) status_ = status;
    }

private:
    void remove_leftover_photos() {
        std::error_code error;
        // The error_code forms keep an unreadable folder from throwing; the scan just ends and
        // start() goes on.
        for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
             it.increment(error)) {
            if (!is_leftover_photo(it->path().filename().string())) continue;
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }

    void push_event(AirPlayEvent&& event) noexcept {
        try {
            std::lock_guard lock(mutex_);
            // Code 10 begins a new generation: records still waiting belong to the old one and are
            // discarded, so this event becomes the first in the queue and already carries the new
            // number.
            if (event.kind == 0 && event.code == 10) {
                ++generation_;
                queue_.clear();
                queued_bytes_ = 0;
                status_ = AirPlayPlaybackStatus{};
            }
            event.generation = generation_;
            // On overflow the whole backlog and the incoming record give way to a single code 9
            // event, so the reader learns of the gap. With 256 records waiting, the next push
            // leaves a queue of one. A single record above 16777216 bytes does the same even when
            // the queue is empty.
            if (queue_.size() >= kQueueRecords ||
                event.bytes.size() + queued_bytes_ > kQueueBytes) {
                queue_.clear();
                queued_bytes_ = 0;
                AirPlayEvent overflow;
                overflow.kind = 0;
                overflow.code = 9;
                overflow.generation = generation_;
                event = std::move(overflow);
            }
            queued_bytes_ += event.bytes.size();
            queue_.push_back(std::move(event));
        } catch (...) {
            // The record is dropped; nothing may reach the server's thread.
        }
    }

    // Returns a malloc'ed path, or null for an unknown action, a cache miss, a bad argument or a
    // failed write. Exceptions pass to on_photo(), which turns them into null.
    char* photo(const char* action, const char* asset_key, const char* session_id,
                const char* data, int length) {
        if (action == nullptr || asset_key == nullptr || session_id == nullptr) return nullptr;
        if (std::strlen(asset_key) > kPhotoKeyBytes || std::strlen(session_id) > kPhotoKeyBytes ||
            length < 0 || length > kPhotoBytes) {
            return nullptr;
        }
        // The session is part of the key, so the same asset key in two sessions names two photos.
        const std::string key = std::string(session_id) + "\n" + asset_key;
        const std::string_view verb(action);
        std::lock_guard lock(mutex_);
        // Handled before the data checks because this action needs no image bytes. Displaying a
        // cached photo also protects it from eviction.
        if (verb == "displayCached") {
            const auto found = photos_.find(key);
            if (found == photos_.end()) return nullptr;
            const std::string path = utf8_path(found->second.path);
            shown_photo_ = found->second.number;
            return heap_copy(path);
        }
        // The length must exceed 2 because the JPEG test below reads three bytes.
        if ((verb != "display" && verb != "cacheOnly") || length <= 2 || data == nullptr) {
            return nullptr;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        static constexpr unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        const char* extension = nullptr;
        // The type comes from the leading bytes, not from anything the sender claims; content that
        // is neither JPEG nor PNG is refused before any other photo is evicted.
        if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
            extension = ".jpg";
        } else if (length >= 8 && std::memcmp(bytes, png, 8) == 0) {
            extension = ".png";
        } else {
            return nullptr;
        }
        const auto replaced = photos_.find(key);
        // May erase other entries, but erasing from a map leaves other iterators valid and
        // make_room() skips this one, so `replaced` can still be used below.
        make_room(replaced, static_cast<std::uint64_t>(length));

        // The counter is not reset by stop(), so a replacement gets a new path and its file never
        // overwrites the one it replaces.
        const std::uint64_t number = ++photo_counter_;
        const std::filesystem::path file =
            folder_ / ("photo-" + std::to_string(number) + extension);
        if (!write_private_file(file, data, static_cast<std::size_t>(length))) return nullptr;
        std::string path;
        try {
            path = utf8_path(file);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            throw;
        }
        // The old photo goes only after the new file is complete; a failed write leaves the old
        // entry usable.
        if (replaced != photos_.end()) {
            photo_bytes_ -= std::min(photo_bytes_, replaced->second.size);
            std::error_code ignored;
            std::filesystem::remove(replaced->second.path, ignored);
            photos_.erase(replaced);
        }
        photos_[key] = Photo{file, number, static_cast<std::uint64_t>(length)};
        photo_bytes_ += static_cast<std::uint64_t>(length);
        if (verb == "display") shown_photo_ = number;
        return heap_copy(path);
    }

    // Evicts the oldest photos (lowest number) until a new one of `length`
    // bytes fits the bounds. The entry about to be replaced does not count,
    // and the photo last handed out for display is kept. Holds mutex_.
    void make_room(std::map<std::string, Photo>::iterator replaced, std::uint64_t length) {
        // With three photos of 10485760 bytes stored, a fourth of that size would make 41943040,
        // above 33554432, so one has to go. If the fourth replaces one of them, the sum stays at
        // 31457280 and nothing is evicted.
        auto fits = [&] {
            const std::size_t kept = photos_.size() - (replaced != photos_.end() ? 1 : 0);
            const std::uint64_t bytes =
                photo_bytes_ - (replaced != photos_.end() ? replaced->second.size : 0);
            return kept + 1 <= kPhotoEntries && bytes + length <= kPhotoCacheBytes;
        };
        while (!fits()) {
            auto oldest = photos_.end();
            for (auto it = photos_.begin(); it != photos_.end(); ++it) {
                // If photo 1 is on display, photo 2 is the first to be evicted.
                if (it == replaced || it->second.number == shown_photo_) continue;
                if (oldest == photos_.end() || it->second.number < oldest->second.number) {
                    oldest = it;
                }
            }
            // Nothing evictable is left. With the present limits the shown photo and a new one fit
            // together (at most 20971520 bytes), so this only guards against an endless loop
            // should the limits change.
            if (oldest == photos_.end()) return;
            photo_bytes_ -= std::min(photo_bytes_, oldest->second.size);
            std::error_code ignored;
            std::filesystem::remove(oldest->second.path, ignored);
            photos_.erase(oldest);
        }
    }

    // The glue's callbacks. ---------------------------------------------

    static void on_event(void* context, int code, int p1, int p2, int p3) {
        AirPlayEvent event;
        event.kind = 0;
        event.code = code;
        event.params = {p1, p2, p3};
        static_cast<Receiver*>(context)->push_event(std::move(event));
    }

    static void on_media(void* context, int video, const std::uint8_t* data, int size,
                         std::int64_t pts_us, int codec) {
        // An empty record with null data is accepted; null data with a positive size would be read
        // below and is dropped.
        if (size < 0 || (size > 0 && data == nullptr)) return;
        try {
            AirPlayEvent event;
            event.kind = video != 0 ? 1 : 2;
            event.params = {codec, 0, 0};
            event.ptsUs = pts_us;
            // The payload is copied before push_event() takes the mutex, so other threads do not
            // wait for a large copy.
            event.bytes.assign(data, data + size);
            static_cast<Receiver*>(context)->push_event(std::move(event));
        } catch (...) {
        }
    }

    static void on_video(void* context, int operation, const char* text, double value, int flag) {
        try {
            AirPlayEvent event;
            event.kind = 3;
            event.code = operation;
            event.text = text != nullptr ? text : "";
            event.value = value;
            event.flag = flag != 0;
            static_cast<Receiver*>(context)->push_event(std::move(event));
        } catch (...) {
        }
    }

    static char* on_photo(void* context, const char* action, const char* asset_key,
                          const char* session_id, const char* data, int length) {
        try {
            return static_cast<Receiver*>(context)->photo(action, asset_key, session_id, data,
                                                          length);
        } catch (...) {
            return nullptr;
        }
    }

    // Runs on a library thread and answers from the last stored status without waiting for the
    // adapter.
    static void playback_status(void* context, AirPlayPlaybackStatus* out) {
        if (out == nullptr) return;
        try {
            auto* self = static_cast<Receiver*>(context);
            std::lock_guard lock(self->mutex_);
            *out = self->status_;
        } catch (...) {
        }
    }

    // Immutable after construction.
    const AirPlayGlueEntries entries_;

    // Owner thread only.
    AirPlayGlue* glue_ = nullptr;
    // photo() also reads this on library threads, without the mutex; that holds only while start()
    // sets it before creating the server.
    std::filesystem::path folder_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::vector<AirPlayEvent> queue_;
    AirPlayPlaybackStatus status_;
    // Raised by stop() and by each code 10 event, and stamped on every queued record.
    std::uint64_t generation_ = 1;
    std::uint64_t photo_counter_ = 0;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t photo_bytes_ = 0;
    std::map<std::string, Photo> photos_;
    std::uint64_t shown_photo_ = 0;  // number of the photo last returned for display; 0 none
};

}  // namespace

// Takes the create, destroy and port functions the receiver will call, so a caller can substitute
// its own server.
std::shared_ptr<AirPlayReceiver> make_airplay_receiver(AirPlayGlueEntries glue) {
    return std::make_shared<Receiver>(glue);
}

std::shared_ptr<AirPlayReceiver> make_airplay_receiver() {
    return make_airplay_receiver(AirPlayGlueEntries{});
}

}  // namespace velvane
