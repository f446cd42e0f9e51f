/*
 * Turns a bridge frame record into a CastFrame without copying its pixels. wrap_decoded_frame
 * checks the size and attaches a storage object, whose reference backs later texture, lock and
 * read_bgra calls. When the last shared pointer to the storage goes, the reference is released.
 */
#include "cast/cast_types.hpp"

#include <utility>

namespace velvane {

DecodedFrameStorage::DecodedFrameStorage(const RtcVideoFrame& record) : record_(record) {
    if (record_.addref != nullptr) record_.addref(record_.handle);
}

DecodedFrameStorage::~DecodedFrameStorage() {
    // Without addref no reference was taken, so none may be given back.
    if (record_.addref != nullptr && record_.release != nullptr) record_.release(record_.handle);
}

CastTexture DecodedFrameStorage::texture() {
    CastTexture view;
    view.device = record_.device;
    view.texture = record_.texture;
    // A negative slice never names a texture array entry; keep it at 0.
    view.arraySlice = record_.array_index > 0 ? static_cast<std::uint32_t>(record_.array_index) : 0;
    view.bt709 = record_.bt709;
    view.fullRange = record_.full_range != 0;
    return view;
}

void DecodedFrameStorage::lock() {
    if (record_.lock != nullptr) record_.lock(record_.handle);
}

void DecodedFrameStorage::unlock() {
    if (record_.unlock != nullptr) record_.unlock(record_.handle);
}

bool DecodedFrameStorage::read_bgra(std::uint8_t* destination, std::uint32_t stride) {
    if (record_.read_bgra == nullptr) return false;
    return record_.read_bgra(record_.handle, destination, stride) == 0;
}

std::optional<CastFrame> wrap_decoded_frame(const RtcVideoFrame& record) {
    // The sides are signed, so this check must precede the casts below: -1 would become
    // 4294967295. 1920x1080 passes, 2560x1440 does not.
    if (record.width < 1 || record.height < 1 || record.width > max_cast_frame_side ||
        record.height > max_cast_frame_side) {
        return std::nullopt;
    }
    CastFrame frame;
    frame.width = static_cast<std::uint32_t>(record.width);
    frame.height = static_cast<std::uint32_t>(record.height);
    frame.stride = 0;
    frame.timestamp = record.timestamp;
    // Allocation comes before the constructor's addref, so std::bad_alloc here leaves the
    // reference count unchanged.
    frame.storage = std::make_shared<DecodedFrameStorage>(record);
    return frame;
}

// A plain move would empty pixels and storage but leave the old width, height and timestamp in the
// slot.
CastFrame take_from_slot(CastFrame& slot) { return std::exchange(slot, CastFrame{}); }

}  // namespace velvane
