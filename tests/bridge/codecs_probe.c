/* Loads one copy of the bridge by path and prints its receiver codec mask,
 * or with "create" as second argument the result and error text of creating
 * a receive-only peer. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "bridge/vl_webrtc.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    void* bridge = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (bridge == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    if (argc == 3 && strcmp(argv[2], "create") == 0) {
        int (*create)(const RtcConfig*, RtcPeer**, char*, uint32_t) =
            (int (*)(const RtcConfig*, RtcPeer**, char*, uint32_t))dlsym(bridge, "vl_rtc_create");
        void (*destroy)(RtcPeer*) = (void (*)(RtcPeer*))dlsym(bridge, "vl_rtc_destroy");
        if (create == NULL || destroy == NULL) return 4;
        RtcConfig config = {sizeof(RtcConfig), 0, NULL, NULL, NULL};
        RtcPeer* peer = NULL;
        char error[256] = "";
        const int rc = create(&config, &peer, error, sizeof error);
        printf("create %d %s\n", rc, error);
        destroy(peer);
        return 0;
    }
    int (*mask)(void) = (int (*)(void))dlsym(bridge, "vl_rtc_receiver_codecs");
    if (mask == NULL) return 4;
    printf("mask %d\n", mask());
    return 0;
}
