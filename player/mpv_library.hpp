#pragma once
// libmpv loaded when the player first needs it, not when the program starts:
// the player's start-up (after the window's first paint) opens
// "libmpv.so.2" and looks each function up once. The player calls the
// forwarders of namespace velvane::lazy_mpv, which carry the names and
// signatures of <mpv/client.h>, <mpv/render.h> and <mpv/stream_cb.h>.
//
// Threads: any; the library is opened once (thread-safe static), each
// function looked up once per signature.
// Errors: a forwarder throws std::runtime_error "libmpv unavailable" when
// the library or the function cannot be found; once a handle exists, every
// later function is found (the library stays loaded until exit).

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace velvane {
namespace mpv_library {

inline void* handle() {
    static void* const library = [] {
        void* opened = ::dlopen("libmpv.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!opened) opened = ::dlopen("libmpv.so", RTLD_NOW | RTLD_LOCAL);
        return opened;
    }();
    return library;
}

template <class Function>
Function symbol(const char* name) {
    void* library = handle();
    void* found = library ? ::dlsym(library, name) : nullptr;
    if (!found) throw std::runtime_error("libmpv unavailable");
    Function function;
    static_assert(sizeof function == sizeof found);
    std::memcpy(&function, &found, sizeof function);
    return function;
}

}  // namespace mpv_library

namespace lazy_mpv {

#define VL_MPV_FORWARD(name)                                                             \
    template <class... Arguments>                                                        \
    auto name(Arguments... arguments) {                                                  \
        static const auto function = mpv_library::symbol<decltype(&::name)>(#name);      \
        return function(arguments...);                                                   \
    }

VL_MPV_FORWARD(mpv_create)
VL_MPV_FORWARD(mpv_initialize)
VL_MPV_FORWARD(mpv_terminate_destroy)
VL_MPV_FORWARD(mpv_set_option_string)
VL_MPV_FORWARD(mpv_set_property)
VL_MPV_FORWARD(mpv_set_property_string)
VL_MPV_FORWARD(mpv_get_property)
VL_MPV_FORWARD(mpv_get_property_string)
VL_MPV_FORWARD(mpv_free)
VL_MPV_FORWARD(mpv_command)
VL_MPV_FORWARD(mpv_command_node)
VL_MPV_FORWARD(mpv_wait_event)
VL_MPV_FORWARD(mpv_error_string)
VL_MPV_FORWARD(mpv_stream_cb_add_ro)
VL_MPV_FORWARD(mpv_render_context_create)
VL_MPV_FORWARD(mpv_render_context_free)
VL_MPV_FORWARD(mpv_render_context_set_update_callback)
VL_MPV_FORWARD(mpv_render_context_update)
VL_MPV_FORWARD(mpv_render_context_render)

#undef VL_MPV_FORWARD

}  // namespace lazy_mpv
}  // namespace velvane
