/*
 * Checks that the renderer made for this platform refuses a frame without storage, a frame with a
 * texture and a null target, and never locks the storage while doing so.
 */
#include "cast/gpu_texture_renderer.hpp"

#include <gtest/gtest.h>

namespace velvane {
namespace {

class TextureStorage : public CastFrameStorage {
public:
    CastTexture texture() override {
        CastTexture view;
        // Both handles are non-null, so a refusal cannot be put down to an empty texture view.
        view.device = &device_;
        view.texture = &texture_;
        return view;
    }
    void lock() override { ++locks; }
    void unlock() override {}
    bool read_bgra(std::uint8_t*, std::uint32_t) override { return true; }
    int locks = 0;

private:
    int device_ = 0;
    int texture_ = 0;
};

TEST(GpuTextureRenderer, DrawsNothingOnThisPlatform) {
    auto renderer = make_gpu_texture_renderer();
    ASSERT_NE(renderer, nullptr);
    int target = 0;
    EXPECT_FALSE(renderer->render(CastFrame{}, &target)) << "no storage";

    CastFrame frame;
    frame.width = 64;
    frame.height = 64;
    // Held here under its concrete type too, so the lock count stays readable after the frame
    // shares it.
    auto storage = std::make_shared<TextureStorage>();
    frame.storage = storage;
    EXPECT_FALSE(renderer->render(frame, &target)) << "a texture cannot be drawn here";
    EXPECT_FALSE(renderer->render(frame, nullptr));
    EXPECT_EQ(storage->locks, 0) << "the producer's device is never locked";
}

}  // namespace
}  // namespace velvane
