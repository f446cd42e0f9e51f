#pragma once
// Samba's libsmbclient loaded when the first SMB share is opened, not when
// the program starts (it brings about eighty libraries of its own): the
// forwarders of namespace velvane::lazy_smbc carry the names and signatures
// of <libsmbclient.h>, open "libsmbclient.so.0" once and look each function
// up once.
//
// Threads: any; the library is opened once (thread-safe static).
// Errors: a forwarder throws std::runtime_error "libsmbclient unavailable"
// when the library or the function cannot be found.

#include <libsmbclient.h>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace velvane {
namespace lazy_smbc {

inline void* library() {
    static void* const opened = [] {
        void* handle = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) handle = ::dlopen("libsmbclient.so", RTLD_NOW | RTLD_LOCAL);
        return handle;
    }();
    return opened;
}

template <class Function>
Function symbol(const char* name) {
    void* handle = library();
    void* found = handle ? ::dlsym(handle, name) : nullptr;
    if (!found) throw std::runtime_error("libsmbclient unavailable");
    Function function;
    static_assert(sizeof function == sizeof found);
    std::memcpy(&function, &found, sizeof function);
    return function;
}

#define VL_SMBC_FORWARD(name)                                                       \
    template <class... Arguments>                                                   \
    auto name(Arguments... arguments) {                                             \
        static const auto function = symbol<decltype(&::name)>(#name);              \
        return function(arguments...);                                              \
    }

VL_SMBC_FORWARD(smbc_free_context)
VL_SMBC_FORWARD(smbc_getFunctionClose)
VL_SMBC_FORWARD(smbc_getFunctionClosedir)
VL_SMBC_FORWARD(smbc_getFunctionLseek)
VL_SMBC_FORWARD(smbc_getFunctionOpen)
VL_SMBC_FORWARD(smbc_getFunctionOpendir)
VL_SMBC_FORWARD(smbc_getFunctionRead)
VL_SMBC_FORWARD(smbc_getFunctionReaddir)
VL_SMBC_FORWARD(smbc_getFunctionReaddirPlus2)
VL_SMBC_FORWARD(smbc_getFunctionStat)
VL_SMBC_FORWARD(smbc_getOptionUserData)
VL_SMBC_FORWARD(smbc_init_context)
VL_SMBC_FORWARD(smbc_new_context)
VL_SMBC_FORWARD(smbc_setDebug)
VL_SMBC_FORWARD(smbc_setFunctionAuthDataWithContext)
VL_SMBC_FORWARD(smbc_setOptionFallbackAfterKerberos)
VL_SMBC_FORWARD(smbc_setOptionNoAutoAnonymousLogin)
VL_SMBC_FORWARD(smbc_setOptionProtocols)
VL_SMBC_FORWARD(smbc_setOptionUseCCache)
VL_SMBC_FORWARD(smbc_setOptionUseKerberos)
VL_SMBC_FORWARD(smbc_setOptionUserData)
VL_SMBC_FORWARD(smbc_setPort)
VL_SMBC_FORWARD(smbc_setTimeout)

#undef VL_SMBC_FORWARD

}  // namespace lazy_smbc
}  // namespace velvane
