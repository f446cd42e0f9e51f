// Opening a received file from the transfer list: what a viewer only shows
// goes to the desktop's handler (a stand-in that records the URL), anything
// that could run or follow something the peer chose opens the folder.
#include "app/shell/transfer_panel.hpp"

#include "tests/app/test_host.hpp"
#include "tests/support/harness.hpp"

#include "ui/resources.hpp"

#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velvane::Json;
using vlui::testing::TestHost;
using vlui::testing::UrlRecorder;

// Makes `path` with ffmpeg from a lavfi source.
void ffmpeg(const std::vector<std::string>& args, const fs::path& path) {
    // -nostdin keeps ffmpeg off the test's own input and -y overwrites without asking, so the run
    // can't stop to wait for an answer.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.string());
    const auto result = velvane::testing::run_command(argv);
    // A failed ASSERT returns from this helper only; the calling row still goes on, with the
    // failure recorded.
    ASSERT_EQ(result.status, 0) << result.output;
}

TEST(OpenReceived, ViewableTypesOpenAndTheRestShowTheFolder) {
    velvane::testing::TempDir temp;
    // Resolved once, so that a symbolic link in the temporary path can't make the strings compared
    // below differ.
    const fs::path folder = fs::canonical(temp.path());
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool direct;  // opened with the desktop's handler, else the folder
    };
    // The content is captured by value because the returned maker runs later, in the row loop,
    // when the argument is gone.
    const auto bytes = [](std::string content) {
        return [content](const fs::path& path) { velvane::testing::write_file(path, content); };
    };
    // The suffix alone does not decide: elf.png and script.txt put viewable names on runnable
    // content. The binary rows pass an explicit length because their literals hold zero bytes; the
    // header of tool.jar would otherwise end after 5 of its 10 bytes.
    const std::vector<Row> rows = {
        {"picture.png",
         [](const fs::path& p) {
             ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"}, p);
         },
         true},
        {"clip.mp4",
         [](const fs::path& p) {
             ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v",
                     "libx264", "-pix_fmt", "yuv420p"},
                    p);
         },
         true},
        {"paper.pdf",
         bytes("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]"
               "/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"),
         true},
        {"notes.txt", bytes("Plain words only.\nSecond line.\n"), true},
        {"tool.jar", bytes(std::string("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10) +
                           std::string(40, '\0')),
         false},
        {"setup.exe", bytes(std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + std::string(120, '\0')),
         false},
        {"list.m3u", bytes("#EXTM3U\n#EXTINF:10,x\nhttp://127.0.0.1:9/clip.mp4\n"), false},
        {"plain_list.m3u", bytes("http://127.0.0.1:9/clip.mp4\n"), false},
        {"app.desktop",
         bytes("[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n"), false},
        {"elf.png",
         [](const fs::path& p) {
             // A real executable under a picture's name. Its mode is replaced by plain read and
             // write, so no execute bit is left to give it away and only the content tells.
             fs::copy_file("/bin/true", p);
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
         },
         false},
        {"script.txt", bytes("#!/bin/sh\necho run\n"), false},
    };

    // No session bus: the folder fallback is what the stand-in records.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    TestHost host;
    host.folder = QString::fromStdString(folder.string());
    vlui::TransferPanel panel(host);
    host.show();
    UrlRecorder recorder({"file"});
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = folder / row.name;
        row.make(path);
        const std::string id = "t" + std::to_string(++index);
        // The rows share one panel, so each has an id of its own, from t1 up. The sizes are fixed
        // figures, unrelated to the file just made.
        Json data{{"direction", "incoming"}, {"state", "receiving"}, {"transferId", id},
                  {"name", row.name},        {"size", 2},             {"received", 1},
                  {"speed", 1.0}};
        panel.handleStatus(data);
        data["state"] = "complete";
        data["path"] = path.string();
        panel.handleStatus(data);
        // Cleared before the click, so that the count of one below covers this row's click and
        // nothing earlier.
        recorder.urls.clear();
        panel.item(QString::fromStdString(id))->mainButton()->click();
        ASSERT_EQ(recorder.urls.size(), 1);
        // Both outcomes arrive as file URLs, so one comparison serves them: clip.mp4 expects its
        // own path, setup.exe the folder.
        const std::string opened = recorder.urls[0].toLocalFile().toStdString();
        EXPECT_EQ(opened, row.direct ? path.string() : folder.string());
    }
    // One host serves all rows, so this also says that falling back to the folder shows the user
    // no error.
    EXPECT_TRUE(host.toasts.isEmpty());
}

}  // namespace
