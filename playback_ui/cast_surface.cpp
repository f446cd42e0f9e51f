#include "playback_ui/cast_surface.hpp"

#include <QGuiApplication>
#include <QString>
#include <QWidget>
#include <QtGlobal>

#include <utility>

#if defined(_WIN32) && QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
#define VL_CAST_SURFACE 1
#include <rhi/qrhi.h>
#include <QRhiWidget>

#include "cast/gpu_texture_renderer.hpp"
#endif

namespace vlui {

#ifdef VL_CAST_SURFACE
namespace {

// A QRhiWidget on Direct3D 11 that writes its colour texture itself: the
// renderer converts the decoder texture on the decoder's device and copies
// the result into the texture Qt composes.
class CastSurface final : public QRhiWidget, public CastSurfaceBackend {
public:
    CastSurface(QWidget* panel, std::function<void()> failure)
        : QRhiWidget(nullptr), failure_(std::move(failure)) {
        setApi(QRhiWidget::Api::Direct3D11);
        setAutoRenderTarget(false);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        // No graphics device for the widget at all.
        connect(this, &QRhiWidget::renderFailed, this, [this] { fail(); });
        setParent(panel);
        lower();
    }

    QWidget* widget() override { return this; }
    bool failed() const override { return failed_; }
    void setFrame(velvane::CastFrame frame) override { frame_ = std::move(frame); }
    const velvane::CastFrame& frame() const override { return frame_; }

protected:
    void render(QRhiCommandBuffer* commands) override {
        if (failed_ || (frame_.pixels.empty() && !frame_.storage)) return;
        QRhi* graphics = rhi();
        QRhiTexture* colour = colorTexture();
        if (graphics && graphics->backend() == QRhi::D3D11 && colour) {
            if (!renderer_) renderer_ = velvane::make_gpu_texture_renderer();
            commands->beginExternal();
            // The native object of a Direct3D 11 texture is its ID3D11Texture2D.
            void* target = reinterpret_cast<void*>(colour->nativeTexture().object);
            const bool drawn = target != nullptr && renderer_->render(frame_, target);
            commands->endExternal();
            if (drawn) return;
        }
        fail();
    }

    void releaseResources() override { renderer_.reset(); }

private:
    void fail() {
        if (failed_) return;
        failed_ = true;
        if (failure_) failure_();
    }

    std::function<void()> failure_;
    velvane::CastFrame frame_;  // holds a share of the decoder texture while shown
    std::unique_ptr<velvane::GpuTextureRenderer> renderer_;  // made on the first render
    bool failed_ = false;
};

}  // namespace
#endif

bool castSurfacePlatform() {
    static const bool gpu = [] {
        const QString name = QGuiApplication::platformName();
        return name == QLatin1StringView("windows") || name == QLatin1StringView("cocoa");
    }();
    return gpu;
}

CastSurfaceHooks defaultCastSurfaceHooks() {
    CastSurfaceHooks hooks;
    hooks.gpuPlatform = [] { return castSurfacePlatform(); };
#ifdef VL_CAST_SURFACE
    hooks.make = [](QWidget* panel,
                    std::function<void()> failure) -> std::unique_ptr<CastSurfaceBackend> {
        return std::make_unique<CastSurface>(panel, std::move(failure));
    };
#else
    // This build has no GPU surface; the panel presents in software.
    hooks.make = [](QWidget*, std::function<void()>) -> std::unique_ptr<CastSurfaceBackend> {
        return nullptr;
    };
#endif
    return hooks;
}

}  // namespace vlui
