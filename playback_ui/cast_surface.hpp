#pragma once
// The GPU presentation of cast frames: a child widget of the player panel
// that draws a frame whose pixels live in a decoder texture, without any copy
// through the CPU.
//
// CastSurfaceBackend is what the panel needs of such a surface; the panel
// never sees the graphics API. The real surface, CastSurface, is a QRhiWidget
// on Direct3D 11 that hands the texture to velvane::GpuTextureRenderer; it
// exists only in Windows builds with Qt 6.7 or newer (QRhiWidget is missing
// from older Qt). Everywhere else the default factory makes no surface, and
// the panel presents every frame in software.
//
// CastSurfaceHooks make the GPU branch of the panel testable: tests inject a
// platform predicate and a factory of stand-in surfaces.
//
// Ownership: the panel owns the surface it made (std::unique_ptr); the
// surface's widget is a child of the panel and goes with the surface.
//
// Threads: interface thread only.

#include <functional>
#include <memory>

#include "cast/cast_types.hpp"

class QWidget;

namespace vlui {

class CastSurfaceBackend {
public:
    virtual ~CastSurfaceBackend() = default;
    // The widget that shows the frame; a child of the panel, lowered below
    // the panel's overlays.
    virtual QWidget* widget() = 0;
    // True once rendering has failed; stays true for the surface's life.
    virtual bool failed() const = 0;
    // Takes the frame to draw (releasing the previous one and its share of
    // the decoder texture); the caller then shows and updates the widget.
    virtual void setFrame(velvane::CastFrame frame) = 0;
    // The frame last given, empty before the first.
    virtual const velvane::CastFrame& frame() const = 0;
};

// Makes a surface as a child of `panel`. `failure` is called at most once,
// on the interface thread, when rendering fails (the surface then reports
// failed()). May return null when this build has no GPU surface.
using CastSurfaceFactory = std::function<std::unique_ptr<CastSurfaceBackend>(
    QWidget* panel, std::function<void()> failure)>;

struct CastSurfaceHooks {
    // Whether the windowing platform can take the GPU path at all.
    std::function<bool()> gpuPlatform;
    CastSurfaceFactory make;
};

// True when the Qt platform name, read once per run, is "windows" or
// "cocoa"; offscreen and xcb never take the GPU path.
bool castSurfacePlatform();

// The program's hooks: castSurfacePlatform and the real CastSurface where it
// is built (a factory returning null elsewhere).
CastSurfaceHooks defaultCastSurfaceHooks();

}  // namespace vlui
