#include "airplay/raop.h"
#include "airplay/raop_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

raop_callbacks minimal() {
    raop_callbacks callbacks{};
    callbacks.on_audio_packet = audio;
    callbacks.on_video_unit = video;
    return callbacks;
}

TEST(AirplayDispatch, TheTableHasItsContextAndThirtyEightSlots) {
    EXPECT_EQ(39 * sizeof(void *), sizeof(raop_callbacks));
}

TEST(AirplayDispatch, InitNeedsBothMandatorySlots) {
    raop_callbacks callbacks = minimal();
    raop_t *raop = raop_init(&callbacks);
    ASSERT_NE(raop, nullptr);
    EXPECT_EQ(1920, raop->width);
    EXPECT_EQ(1080, raop->height);
    EXPECT_EQ(60, raop->refresh_rate);
    EXPECT_EQ(30, raop->max_fps);
    EXPECT_EQ(250000u, raop->audio_delay_micros);
    EXPECT_FALSE(raop->hls);
    EXPECT_FALSE(raop->pin_set);
    EXPECT_EQ(0, raop_get_port(raop));
    raop_set_port(raop, 7000);
    EXPECT_EQ(7000, raop_get_port(raop));
    raop_destroy(raop);

    callbacks.on_audio_packet = nullptr;
    EXPECT_EQ(nullptr, raop_init(&callbacks));
    callbacks = minimal();
    callbacks.on_video_unit = nullptr;
    EXPECT_EQ(nullptr, raop_init(&callbacks));
    EXPECT_EQ(nullptr, raop_init(nullptr));
    raop_destroy(nullptr);
}

TEST(AirplayDispatch, SetPlistTable) {
    struct Row {
        const char *name;
        unsigned value;
        int result;
        std::string stored;  // the field afterwards
    };
    const Row rows[] = {
        {"width", 70000, 1, "width=4464"},
        {"width", 1280, 0, "width=1280"},
        {"height", 65535, 0, "height=65535"},
        {"height", 65536, 1, "height=0"},
        {"refreshRate", 256, 1, "refreshRate=0"},
        {"maxFPS", 255, 0, "maxFPS=255"},
        {"overscanned", 1, 0, "overscanned=1"},
        {"overscanned", 2, 1, "overscanned=1"},
        {"clientFPSdata", 0, 0, "clientFPSdata=0"},
        {"audio_delay_micros", 20000000, 1, "audio_delay_micros=250000"},
        {"audio_delay_micros", 10000000, 0, "audio_delay_micros=10000000"},
        {"pin", 1234, 0, "pin=1234 set=1"},
        {"pin", 70000, 0, "pin=4464 set=1"},
        {"hls", 1, 0, "hls=1"},
        {"hls", 0, 0, "hls=0"},
        {"colour", 1, -1, "width=1920"},
    };
    for (const auto &row : rows) {
        raop_callbacks callbacks = minimal();
        raop_t *raop = raop_init(&callbacks);
        ASSERT_NE(raop, nullptr);
        EXPECT_EQ(row.result, raop_set_plist(raop, row.name, row.value)) << row.name << row.value;
        const std::string name = row.name;
        std::string stored;
        if (name == "width" || name == "colour") stored = "width=" + std::to_string(raop->width);
        if (name == "height") stored = "height=" + std::to_string(raop->height);
        if (name == "refreshRate") stored = "refreshRate=" + std::to_string(raop->refresh_rate);
        if (name == "maxFPS") stored = "maxFPS=" + std::to_string(raop->max_fps);
        if (name == "overscanned") stored = "overscanned=" + std::to_string(raop->overscanned);
        if (name == "clientFPSdata") stored = "clientFPSdata=" + std::to_string(raop->client_fps_data);
        if (name == "audio_delay_micros")
            stored = "audio_delay_micros=" + std::to_string(raop->audio_delay_micros);
        if (name == "pin")
            stored = "pin=" + std::to_string(raop->pin) + " set=" + std::to_string(raop->pin_set);
        if (name == "hls") stored = "hls=" + std::to_string(raop->hls);
        EXPECT_EQ(row.stored, stored) << row.name << " " << row.value;
        raop_destroy(raop);
    }
}

TEST(AirplayDispatch, LogCallbackAndLevelPassThrough) {
    raop_callbacks callbacks = minimal();
    raop_t *raop = raop_init(&callbacks);
    std::vector<std::string> lines;
    raop_set_log_callback(
        raop,
        [](void *context, int level, const char *message) {
            static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " +
                                                                        message);
        },
        &lines);
    airlog_write(raop->log, AIRLOG_INFO, "hidden at level 4");
    raop_set_log_level(raop, 6);
    airlog_write(raop->log, AIRLOG_INFO, "shown");
    EXPECT_EQ((std::vector<std::string>{"6 shown"}), lines);
    raop_destroy(raop);
}

}  // namespace
