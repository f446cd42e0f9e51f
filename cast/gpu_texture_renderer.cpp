#include "cast/gpu_texture_renderer.hpp"

namespace velvane {

namespace {

// Frames here never carry a texture, and a texture from elsewhere could not
// be drawn either: there is no GPU presentation path in this build.
class SoftwareOnlyRenderer final : public GpuTextureRenderer {
public:
    bool render(const CastFrame&, void*) override { return false; }
};

}  // namespace

std::unique_ptr<GpuTextureRenderer> make_gpu_texture_renderer() {
    return std::make_unique<SoftwareOnlyRenderer>();
}

}  // namespace velvane
