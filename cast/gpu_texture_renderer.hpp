#pragma once
// GpuTextureRenderer: draws a decoded cast frame that lives in a GPU texture
// into the cast surface's colour texture without a copy through the CPU.
//
// On this platform no decoder produces GPU textures (CastTexture's device and
// texture are always null), so the renderer made here draws nothing: render
// returns false for every frame and the cast surface presents the frame in
// software through CastFrameStorage::read_bgra.
//
// Threads: one renderer is used on the interface thread only. Nothing
// throws.

#include <memory>

#include "cast/cast_types.hpp"

namespace velvane {

class GpuTextureRenderer {
public:
    virtual ~GpuTextureRenderer() = default;
    // Draws the frame into the target texture (the surface's colour texture,
    // borrowed for the call); true when it was drawn, false when this frame
    // was not drawn and must be presented another way.
    virtual bool render(const CastFrame& frame, void* target) = 0;
};

// A new renderer; cheap, creates no GPU object.
std::unique_ptr<GpuTextureRenderer> make_gpu_texture_renderer();

}  // namespace velvane
