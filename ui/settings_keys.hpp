#pragma once
// Every key of "ui.ini" with its default. Keys are a group and a name joined
// by a slash; the peer keys take an encoded device id as a further level
// (vlui::peerNameKey, vlui::peerAddressGroup).
//
// Keys whose default is not a constant: "device/nameSuffix" (computed at
// first start from the device name), "files/directory" (the standard
// download folder, defaultReceiveDirectory), "cast/indicatorColor" (the
// theme colour "capture_indicator"), "window/geometry" and "window/splitter"
// (no saved state), "files/lastCastDirectory" (none).

#include <QString>

namespace vlui::settings {

inline constexpr char generalLanguage[] = "general/language";                // text
inline constexpr char generalScale[] = "general/scale";                      // real
inline constexpr char windowGeometry[] = "window/geometry";                  // byte array
inline constexpr char windowSplitter[] = "window/splitter";                  // byte array
inline constexpr char windowCloseAction[] = "window/closeAction";            // "ask" "tray" "exit"
inline constexpr char deviceNameSuffix[] = "device/nameSuffix";              // text
inline constexpr char filesDirectory[] = "files/directory";                  // folder path
inline constexpr char filesLastCastDirectory[] = "files/lastCastDirectory";  // folder path
inline constexpr char castResolution[] = "cast/resolution";                  // unsigned: 720, 1080
inline constexpr char castFps[] = "cast/fps";                                // unsigned: 30, 60
inline constexpr char castCodec[] = "cast/codec";            // unsigned: 1 H.264, 0 HEVC first
inline constexpr char castStatistics[] = "cast/statistics";  // bool
inline constexpr char castMode[] = "cast/mode";              // text
inline constexpr char castIndicator[] = "cast/indicator";    // bool
inline constexpr char castIndicatorColor[] = "cast/indicatorColor";      // colour
inline constexpr char playbackFullscreen[] = "playback/fullscreen";      // bool
inline constexpr char playbackImageSeconds[] = "playback/imageSeconds";  // unsigned seconds
inline constexpr char playbackMode[] = "playback/mode";  // "order" "loop" "repeat" "shuffle"
inline constexpr char sectionsPrefix[] = "sections/";    // + section key: bool
inline constexpr char connectionAutoPair[] = "connection/autoPair";  // bool
inline constexpr char peersPrefix[] = "peers/";      // + encoded id: text (display name)
inline constexpr char addressPrefix[] = "address/";  // + encoded id + "/host" | "/port"
inline constexpr char aboutSite[] = "about/site";    // web address; empty: no about links

inline constexpr char defaultLanguage[] = "system";
inline constexpr double defaultScale = 1.0;
inline constexpr char defaultCloseAction[] = "ask";
inline constexpr unsigned defaultCastResolution = 1080;
inline constexpr unsigned defaultCastFps = 30;
inline constexpr unsigned defaultCastCodec = 1;
inline constexpr bool defaultCastStatistics = false;
inline constexpr char defaultCastMode[] = "webrtc";
inline constexpr bool defaultCastIndicator = false;
inline constexpr bool defaultPlaybackFullscreen = false;
inline constexpr unsigned defaultPlaybackImageSeconds = 5;
inline constexpr char defaultPlaybackMode[] = "order";
inline constexpr bool defaultSectionUnfolded = true;
inline constexpr bool defaultAutoPair = false;
inline constexpr char defaultAboutSite[] = "";

// The settings page's section keys in this program.
inline constexpr const char* sectionKeys[] = {"general_settings", "cast_settings", "file_settings",
                                              "playback_settings", "about"};

// The scale is used only within these bounds; anything else reads as 1.0.
inline constexpr double minimumScale = 0.5;
inline constexpr double maximumScale = 2.0;

}  // namespace vlui::settings
