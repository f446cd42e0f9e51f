/* Loads one copy of the bridge by path and prints its receiver codec mask. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* bridge = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (bridge == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    int (*mask)(void) = (int (*)(void))dlsym(bridge, "vl_rtc_receiver_codecs");
    if (mask == NULL) return 4;
    printf("mask %d\n", mask());
    return 0;
}
