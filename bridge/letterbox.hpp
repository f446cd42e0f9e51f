#pragma once
// Fitting a picture into an output size with its aspect ratio kept: the
// rectangle inside the output that the picture is scaled into, with black
// bars around it. Shared by the bridge's pushed frames and the host's GPU
// encoder, so both place a picture identically. Header only, no state.

namespace velvane::bridge {

struct LetterboxRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Source size (sw, sh) and output size (ow, oh), all positive. The scale
// may be above 1 (small pictures are enlarged). The fitted sides are even
// and at least 2; x and y are even, so chroma offsets are x / 2 and y / 2.
inline LetterboxRect letterbox_rect(int sw, int sh, int ow, int oh) {
    const double sx = static_cast<double>(ow) / static_cast<double>(sw);
    const double sy = static_cast<double>(oh) / static_cast<double>(sh);
    const double scale = sx < sy ? sx : sy;
    auto fit = [scale](int side) {
        int v = static_cast<int>(static_cast<double>(side) * scale);
        v &= ~1;
        return v < 4 ? 2 : v;
    };
    LetterboxRect r;
    r.width = fit(sw);
    r.height = fit(sh);
    r.x = ((ow - r.width) / 4) * 2;
    r.y = ((oh - r.height) / 4) * 2;
    return r;
}

}  // namespace velvane::bridge
