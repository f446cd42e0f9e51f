// Uses GLib, GStreamer, x265 and libsmbclient the way our code does, and in
// every mode but "clean" forgets one thing it made, for the test of the
// leak suppressions. Ends with 0; in the sanitizer tree LeakSanitizer's
// check at exit decides the status.
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>
#include <gst/gst.h>
#include <libsmbclient.h>
#include <x265.h>

namespace {

// The address of what is forgotten is dropped at once.
void forget(void* block) {
    void* volatile kept = block;
    kept = nullptr;
    (void)kept;
}

x265_encoder* open_encoder() {
    x265_param* param = x265_param_alloc();
    x265_param_default_preset(param, "ultrafast", "zerolatency");
    param->sourceWidth = 64;
    param->sourceHeight = 64;
    param->fpsNum = 25;
    param->fpsDenom = 1;
    param->internalCsp = X265_CSP_I420;
    param->logLevel = X265_LOG_ERROR;
    x265_encoder* encoder = x265_encoder_open(param);
    x265_param_free(param);
    return encoder;
}

bool use_everything() {
    g_free(g_malloc(64));
    g_free(g_strdup("kept"));
    gst_init(nullptr, nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return false;
    gst_object_unref(sink);
    x265_encoder* encoder = open_encoder();
    if (encoder == nullptr) return false;
    x265_encoder_close(encoder);
    SMBCCTX* context = smbc_new_context();
    if (context == nullptr) return false;
    if (smbc_init_context(context) == nullptr) {
        smbc_free_context(context, 1);
        return false;
    }
    smbc_free_context(context, 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!use_everything()) {
        std::fprintf(stderr, "a library could not be used\n");
        return 2;
    }
    if (mode == "clean") {
    } else if (mode == "g_malloc") {
        forget(g_malloc(77));
    } else if (mode == "g_strdup") {
        forget(g_strdup("a string our code forgot"));
    } else if (mode == "smbc_context") {
        forget(smbc_new_context());
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("done %s\n", mode.c_str());
    std::fflush(stdout);
    return 0;
}
